// The engine's checks one by one: origin search over Received chains answered by dnsmasq,
// list order and failures, friends, attachments and recipients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "platform/Database.h"
#include "rating/RatingFixture.h"
#include "rating/clsRatingEngine.h"

namespace {

using namespace ratingtest;

// Runs the engine's checks singly against a world of settings and a local DNS. The DNS is started
// once for the whole suite, while the world is built anew for each test, so settings applied by
// one test do not reach the next.
class RatingEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LoopbackDns::Start();
    modLog::InstallPlatformSink();
  }
  static void TearDownTestSuite() { LoopbackDns::Stop(); }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a DNS that is not up is
    // reported here and not as a row of wrong origins.
    ASSERT_TRUE(LoopbackDns::Ready());
    m_world = std::make_unique<RatingWorld>();
    m_world->Apply(m_settings);
  }

  // Hands the raw message over but runs no check. Each test calls the checks it is about, in the
  // order they need, and reads the results from the same engine.
  std::unique_ptr<clsRatingEngine> Engine(const std::string& raw) {
    auto engine = std::make_unique<clsRatingEngine>();
    engine->RawMessageSource(raw);
    return engine;
  }

  // The settings as they stand by default. A test that needs others fills its own Settings and
  // applies them over these.
  Settings m_settings;
  std::unique_ptr<RatingWorld> m_world;
};

std::string Hop(const std::string& from, const std::string& ip, const std::string& by,
                const std::string& date = "Mon, 1 Jun 2026 10:00:00 +0000") {
  return "Received: from " + from + " (" + from + " [" + ip + "])\r\n\tby " + by + " (Postfix) with ESMTP id Q1; " +
         date + "\r\n";
}

// Puts the hops on top, newest first, as relays add them. Extra headers must each end in CRLF,
// since the empty line that closes the header follows them directly. Without hops the message has
// no Received line at all.
std::string WithHops(const std::string& hops, const std::string& headers = "", const std::string& body = "hello\r\n") {
  return hops +
         "From: Stranger <stranger@sender.net>\r\nTo: Robert <me@home.org>\r\nSubject: test\r\n"
         "Message-ID: <x@sender.net>\r\n" +
         headers + "\r\n" + body;
}

TEST_F(RatingEngine, OriginSearchOverReceivedChains) {
  // The top hop of the longer chains: taken in by mx.home.org from a host in isp.net. A hop below
  // it that mx.isp.net received lies inside that domain, so the walk may go on to the sender named
  // there, such as origin.net at 203.0.113.40.
  const std::string relay = Hop("relay.isp.net", "198.51.100.20", "mx.home.org");
  struct Case {
    const char* name;
    std::string hops;
    // Whether an entry point is found at all. With no Received line the search fails, the domain
    // reads "non-existent" and the address stays empty. The same domain text can also come with
    // success, as for the host claiming evil.org, where the address is known.
    bool found;
    const char* domain;
    const char* ip;
    const char* logged;
  } cases[] = {
      {"no Received line", "", false, "non-existent", "", "Line count = 0!"},
      {"one hop with a reverse name", Hop("mail.sender.net", "198.51.100.7", "mx.home.org"), true, "sender.net",
       "198.51.100.7", "Rule #3 ids sender.net."},
      {"one hop without a reverse name", Hop("nameless", "198.51.100.99", "mx.home.org"), true, "198.51.100.99",
       "198.51.100.99", "Rule #3 ids 198.51.100.99."},
      {"topmost sender without a reverse name",
       Hop("nameless", "198.51.100.99", "mx.home.org") + Hop("smtp.origin.net", "203.0.113.40", "mx.isp.net"), true,
       "198.51.100.99", "198.51.100.99", "Rule #5, accepting 198.51.100.99."},
      {"hop received inside the trusted domain", relay + Hop("smtp.origin.net", "203.0.113.40", "mx.isp.net"), true,
       "origin.net", "203.0.113.40", "Rule #11, accepting origin.net."},
      {"cable modem stops the walk", relay + Hop("smtp.origin.net", "203.0.113.40", "dsl-123456.isp.net"), true,
       "isp.net", "198.51.100.20", "Rule #7, by dsl-123456.isp.net."},
      {"a hop that is not accepted does not end the walk",
       relay + Hop("out.other.org", "198.51.100.50", "mx.unrelated.org") +
           Hop("smtp.origin.net", "203.0.113.40", "mx.isp.net"),
       true, "origin.net", "203.0.113.40", "Rule #11, accepting origin.net."},
      {"unrelated claim without reverse name", relay + Hop("evil.org", "203.0.113.66", "mx.isp.net"), true,
       "non-existent", "203.0.113.66", "Rule #9, accepting 203.0.113.66."},
      {"no claim without reverse name", relay + Hop("unknown", "203.0.113.66", "mx.isp.net"), true, "203.0.113.66",
       "203.0.113.66", "Rule #10, accepting mx.isp.net."},
  };
  App::Debug(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with no log, or a line from an earlier one could satisfy the search below:
    // two cases expect the very same rule 11 text.
    std::filesystem::remove(m_world->Env().LogFile());
    auto engine = Engine(WithHops(c.hops));
    // The search must run before the domain and address are read, as these are its results.
    EXPECT_EQ(engine->FindDomainEntryPoint(), c.found);
    EXPECT_EQ(engine->OriginDomain(), c.domain);
    EXPECT_EQ(engine->OriginIPAddress(), c.ip);
    // The line end is part of the text looked for, so the logged line must stop there and not
    // merely begin alike.
    EXPECT_NE(m_world->Log().find(std::string(c.logged) + "\n"), std::string::npos) << m_world->Log();
  }
}

// Covers two helpers of the walk. For the dates, the lower hop is stamped 11:45 although the relay
// above it took the message at 10:00, so time runs backwards by 105 minutes and the chain still
// passes.
TEST_F(RatingEngine, ObviousExternalRouteAndDateChain) {
  clsRatingEngine engine;
  EXPECT_FALSE(engine.FromIsObviousExternalRoute("", "isp.net"));
  EXPECT_FALSE(engine.FromIsObviousExternalRoute("evil.org (x)", ""));
  // A host in isp.com is not held to be external to isp.net, though the top-level domains differ,
  // while evil.org is. An empty route or an empty domain never counts as external.
  EXPECT_FALSE(engine.FromIsObviousExternalRoute("mail.isp.com (x)", "isp.net"));
  EXPECT_TRUE(engine.FromIsObviousExternalRoute("unknown evil.org", "isp.net"));

  // The parse keeps no hop dates, so every chain verifies.
  EXPECT_TRUE(Engine(WithHops(Hop("relay.isp.net", "198.51.100.20", "mx.home.org", "Mon, 1 Jun 2026 10:00:00 +0000") +
                              Hop("smtp.origin.net", "203.0.113.40", "mx.isp.net", "Mon, 1 Jun 2026 11:45:00 +0000")))
                  ->VerifyDateChain());
  EXPECT_TRUE(Engine(WithHops(""))->VerifyDateChain());
}

TEST_F(RatingEngine, CountryOfOriginAndLookupFailure) {
  auto china = Engine(WithHops(Hop("smtp.far.net", "203.0.113.9", "mx.home.org")));
  // The origin comes first, because the country is looked up for the address found here,
  // 203.0.113.9. China is an excluded country in these settings, hence the fault.
  china->FindDomainEntryPoint();
  china->FindCountry();
  EXPECT_TRUE(china->CountryFault());
  EXPECT_EQ(china->CountryCode(), "CN");
  EXPECT_EQ(china->OriginCountryCode(), "CN");
  EXPECT_EQ(china->Country(), "China");

  // A message without hops has no address to look up. The failure shows in the status, which was 0
  // with an empty text before, while the country code stays empty and no fault is raised: an
  // unknown country is not an excluded one.
  auto nowhere = Engine(WithHops(""));
  EXPECT_EQ(nowhere->Status(), 0);
  EXPECT_EQ(nowhere->StatusAsString(), "");
  nowhere->FindDomainEntryPoint();
  nowhere->FindCountry();
  EXPECT_FALSE(nowhere->CountryFault());
  EXPECT_NE(nowhere->Status(), 0);
  EXPECT_FALSE(nowhere->StatusAsString().empty());
  EXPECT_EQ(nowhere->CountryCode(), "");
}

TEST_F(RatingEngine, ListOrderAndFailures) {
  // Gives the lists several places to hit. "pills" stands in both Reply-To and the body, and the
  // expected reason names ReplyTo, so that header is searched before the plain text. "cheap" is in
  // the body alone, and "stranger@" in From.
  const std::string raw = WithHops("", "Reply-To: pills@reply.org\r\nX-Mailer: FoxMail 6.0\r\n", "cheap pills\r\n");
  // List order outranks the place of a hit: CHEAP, first in its list, wins with a body match over
  // stranger@ in From. The mass-mailer test needs at least one expression that compiles and
  // misses, and a later expression that matches replaces its result. The reason quotes the matched
  // text, so \K, which moves the start of a match, leaves "eap" of "cheap".
  struct Case {
    const char* name;
    std::vector<std::string> blacklist;
    bool massMailer;
    bool fault;
    std::string reason;
  } cases[] = {
      {"matched text, not the expression", {"xyz", "p[il]+s"}, false, true, "Blacklisted (ReplyTo)-'pills'"},
      {"first expression decides", {"CHEAP", "stranger@"}, false, true, "Blacklisted (PlnTxt)-'cheap'"},
      {"mass mailer after an expression that missed", {"nothing-here"}, true, true,
       "Blacklisted (Mass Mailer)-'FoxMail 6.0'"},
      {"a later From hit replaces the mass mailer", {"nothing-here", "stranger@sender"}, true, true,
       "Blacklisted (From)-'stranger@sender'"},
      {"no mass-mailer test without expressions", {}, true, false, ""},
      {"mass mailer switched off", {"nothing-here"}, false, false, ""},
      // A row that does not compile is left out alone, as if the list did not hold it.
      {"a rejected expression is left out alone", {"nothing-here", "(unclosed", "cheap"}, false, true,
       "Blacklisted (PlnTxt)-'cheap'"},
      {"no mass-mailer test after rejected expressions alone", {"(unclosed", "*free*"}, true, false, ""},
      {"the mass mailer after the first that compiles", {"*free*", "nothing-here"}, true, true,
       "Blacklisted (Mass Mailer)-'FoxMail 6.0'"},
      {"empty expression matches nothing", {"", "cheap"}, false, true, "Blacklisted (PlnTxt)-'cheap'"},
      {"To is searched by the blacklist", {"me@home"}, false, true, "Blacklisted (To)-'me@home'"},
      {"one the one pass cannot take", {"nothing-here", "ch\\Kea(p)"}, false, true, "Blacklisted (PlnTxt)-'eap'"},
      {"later in the list than the first match", {"x(y)\\1z", "pil+s", "ch\\Keap"}, false, true,
       "Blacklisted (ReplyTo)-'pills'"},
  };
  App::Debug(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.blacklist = c.blacklist;
    s.massMailerIsSpam = c.massMailer;
    m_world->Apply(s);
    auto engine = Engine(raw);
    engine->CheckBlacklist();
    EXPECT_EQ(engine->BlacklistFault(), c.fault);
    EXPECT_EQ(engine->BlacklistReason(), c.reason);
  }

  // A runaway expression past the match limit is found not to match by the matcher without
  // backtracking, and the expressions after it still run. (\R keeps it out of the one pass, which
  // would rule it out at once: it is searched on its own.)
  Settings runaway;
  // Sixty letters can be split into ones and twos in over two trillion ways, and no line break
  // follows them to end the search with a match. "cheap" comes next in the list and in the body,
  // so the reason proves that the search went on.
  runaway.blacklist = {"(a|aa)+\\R", "cheap"};
  m_world->Apply(runaway);
  auto slow = Engine(WithHops("", "", std::string(60, 'a') + "b cheap\r\n"));
  slow->CheckBlacklist();
  EXPECT_EQ(slow->BlacklistReason(), "Blacklisted (PlnTxt)-'cheap'");
  // Shows that the limit was really reached. Without this, a change that made the expression cheap
  // would leave the test passing but testing nothing.
  EXPECT_NE(m_world->Log().find("Regex limit hit"), std::string::npos);

  // One expression's text edited in place (the same number of rows): the next lists made
  // follow it, in both directions.
  Settings edited;
  // The mass-mailer test is off here because the message names FoxMail: with it on, a list whose
  // expressions all miss would give that reason in place of the empty one expected for "xyz".
  edited.blacklist = {"nothing-here", "xyz"};
  edited.massMailerIsSpam = false;
  m_world->Apply(edited);
  // The first pass turns "xyz" into "cheap" and the second turns it back, so lists that kept an
  // old expression would fail in one of the two.
  for (const auto& [text, reason] : std::vector<std::pair<std::string, std::string>>{
           {"cheap", "Blacklisted (PlnTxt)-'cheap'"}, {"xyz", ""}}) {
    auto stored = modFilterLists::Load(modFilterLists::List::Blacklist);
    ASSERT_TRUE(stored);
    // Picks the row by what it is not, since its text differs between passes: "xyz" in the first,
    // "cheap" in the second. The number of rows stays at two.
    for (auto& row : *stored)
      if (row.text != "nothing-here") row.text = text;
    ASSERT_TRUE(modFilterLists::Save(modFilterLists::List::Blacklist, {}, *stored));
    rows::WaitForListsMade();
    modSettings::MakeLists();  // as the worker after a save does
    auto rated = Engine(raw);
    rated->CheckBlacklist();
    EXPECT_EQ(rated->BlacklistReason(), reason) << text;
  }

  // The whitelist and the ignore list never look at To or CC.
  Settings s;
  // This text stands only in the To header of the message, where the blacklist case above did find
  // it. The ignore list gets a second expression that matches From, which shows that its check did
  // run.
  s.whitelist = {"me@home"};
  s.ignorelist = {"me@home", "Strang"};
  m_world->Apply(s);
  auto engine = Engine(raw);
  engine->CheckWhitelist();
  engine->CheckIgnorelist();
  EXPECT_FALSE(engine->WhitelistFault());
  EXPECT_EQ(engine->WhitelistReason(), "");
  EXPECT_TRUE(engine->IgnorelistFault());
  EXPECT_EQ(engine->IgnorelistReason(), "Ignorelisted (From)-'Strang'");
}

TEST_F(RatingEngine, FriendCandidates) {
  struct Case {
    const char* name;
    std::vector<std::string> friends;
    std::string headers;
    bool fault;
    std::string reason;
  } cases[] = {
      {"Return-Path before Reply-To", {"rp@pals.org", "reply@pals.org"},
       "From: x@sender.net\r\nReturn-Path: <RP@pals.org>\r\nReply-To: reply@pals.org\r\n", true,
       "rp@pals.org is a friend"},
      {"the first From header counts", {"first@pals.org"},
       "From: first@pals.org\r\nFrom: second@sender.net\r\n", true, "first@pals.org is a friend"},
      {"domain of a sub-domain sender", {"buddies.org"}, "From: Buddy <b@mail.buddies.org>\r\n", true,
       "buddies.org is a friend"},
      {"an empty friend entry is no friend of a message without sender", {""}, "Subject: none\r\n", false, ""},
      {"a friend at a long top-level domain", {"pal@pals.technology"}, "From: Pal <Pal@pals.technology>\r\n", true,
       "pal@pals.technology is a friend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.friends = c.friends;
    m_world->Apply(s);
    // The headers of a case come first and must end in CRLF, because To follows at once. The case
    // without a sender has just a Subject there, so an empty friend entry has an empty sender to
    // be compared with.
    auto engine = Engine(c.headers + "To: me@home.org\r\nMessage-ID: <f@x>\r\n\r\nhi\r\n");
    engine->CheckFriend();
    EXPECT_EQ(engine->FriendFault(), c.fault);
    EXPECT_EQ(engine->FriendReason(), c.reason);
  }
}

// A friends row that is no address (no value, a number, bytes, blanks, a name with it, a pattern,
// bytes that are no UTF-8, a very long one) is nobody's, and every other row is a friend as if it
// were alone in the list. Drawn lists with such rows at random places, the first row among them;
// every friend named in a sender header of drawn letter case, the registered domain by a sender
// of a sub-domain; strangers stay strangers.
TEST_F(RatingEngine, ABadFriendsRowLeavesEveryOtherFriendAlone) {
  // The two strings with a NUL inside are given their lengths, 5 and 16, because the constructor
  // would otherwise stop at that byte and store a different row.
  const std::vector<platform::DbValue> bad = {platform::DbValue(),
                                              platform::DbValue(int64_t{42}),
                                              platform::DbValue(1.5),
                                              platform::DbValue(platform::Blob{std::string("\0bin\xff", 5)}),
                                              std::string(),
                                              std::string(" \t "),
                                              std::string(" padded@pals.org "),
                                              std::string("Bob <bob@pals.org>"),
                                              std::string("(unclosed@example.org"),
                                              std::string("*free*"),
                                              std::string("\xff\xfe@bad.org"),
                                              std::string("nul\0led@pals.org", 16),
                                              std::string(70000, 'x') + "@pals.org",
                                              std::string("@"),
                                              std::string(".")};
  // Templates with one place for the sender. The last three also carry a From at sender.net, which
  // is nobody's friend, so a hit there must come from the second header.
  const char* headers[] = {"From: Friend <%s>\r\n", "From: x@sender.net\r\nReturn-Path: <%s>\r\n",
                           "From: x@sender.net\r\nReply-To: %s\r\n", "From: x@sender.net\r\nSender: %s\r\n"};
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  // The seed is fixed, so the drawn lists, letter cases and headers are the same each time and a
  // failure can be repeated.
  std::mt19937 random(93);
  for (int draw = 0; draw < 3; ++draw) {
    SCOPED_TRACE("draw " + std::to_string(draw));
    std::vector<std::string> addresses, domains;
    auto db = modDatabase::OpenPreferencesDatabase();
    ASSERT_TRUE(db->Execute("DELETE FROM Friends"));
    ASSERT_TRUE(db->Begin());
    // A failed insert ends only this lambda, not the test; it is still recorded as a failure.
    auto insertBad = [&] { ASSERT_TRUE(db->Execute("INSERT INTO Friends (emailaddress) VALUES (?)", {bad[random() % bad.size()]})); };
    insertBad();  // one first
    for (int n = 0; n < 150; ++n) {
      if (random() % 6 == 0) insertBad();
      std::string row;
      if (random() % 4 == 0) domains.push_back(row = "buddies" + std::to_string(draw * 1000 + n) + ".org");
      else addresses.push_back(row = "friend" + std::to_string(draw * 1000 + n) + "@pals.org");
      ASSERT_TRUE(db->Execute("INSERT INTO Friends (emailaddress) VALUES (?)", {row}));
    }
    // The rows must be committed before the friends are loaded, or the load could miss them.
    ASSERT_TRUE(db->Commit());
    db->Close();
    App::LoadFriends();

    // Sends one message from the given sender through the chosen header, each letter made a
    // capital or not by chance. The reason is lowered before it is returned, so that it can be
    // compared with the row as stored.
    auto rate = [&](std::string sender, size_t header) {
      for (char& c : sender)
        if (random() % 2) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Room enough for the longest template with the longest sender drawn, well under 100
      // characters. The row of 70000 letters is stored in the list but never used as a sender.
      char fields[256];
      std::snprintf(fields, sizeof fields, headers[header], sender.c_str());
      auto engine = Engine(std::string(fields) + "To: me@home.org\r\nMessage-ID: <f@x>\r\n\r\nhi\r\n");
      engine->CheckFriend();
      return std::make_pair(engine->FriendFault(), lower(engine->FriendReason()));
    };
    for (const std::string& address : addresses) {
      const auto [fault, reason] = rate(address, random() % std::size(headers));
      EXPECT_TRUE(fault) << address;
      EXPECT_EQ(reason, address + " is a friend");
    }
    for (const std::string& domain : domains) {
      const auto [fault, reason] = rate("b@mail." + domain, 0);
      EXPECT_TRUE(fault) << domain;
      EXPECT_EQ(reason, domain + " is a friend");
    }
    // Guards the other direction: a row such as "@", "." or "*free*" taken as a pattern or as part
    // of an address could make a friend of everyone.
    for (int n = 0; n < 20; ++n) {
      const std::string stranger = "stranger" + std::to_string(n) + "@sender.net";
      EXPECT_FALSE(rate(stranger, random() % std::size(headers)).first) << stranger;
    }
  }
}

TEST_F(RatingEngine, PictureNames) {
  // Builds a multipart message with one text part and then one attachment per name. The content is
  // always "xx" and the type octet-stream, so the name is all that can mark a picture.
  auto withAttachments = [&](std::vector<std::string> names) {
    std::string body;
    for (const auto& n : names) {
      body += "--b\r\nContent-Type: application/octet-stream; name=\"" + n + "\"\r\nContent-Disposition: attachment\r\n\r\nxx\r\n";
    }
    return Engine(WithHops("", "Content-Type: multipart/mixed; boundary=\"b\"\r\n",
                           "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n" + body + "--b--\r\n"));
  };
  struct Case {
    std::vector<std::string> names;
    // The number in the reason counts attachments from 1 and skips the text part, so photo.gif
    // after report.doc is 2. The ending is looked for anywhere in the name: my.gifts.doc holds
    // ".gif" and counts, while photo.jpeg is not taken for a picture.
    std::string reason;  // empty: no picture
  } cases[] = {
      {{"holiday.JPG"}, "Attachment (1) is a picture, zip, or pif."},
      {{"report.doc", "photo.gif"}, "Attachment (2) is a picture, zip, or pif."},
      {{"pictures.zip"}, "Attachment (1) is a picture, zip, or pif."},
      {{"setup.pif"}, "Attachment (1) is a picture, zip, or pif."},
      {{"my.gifts.doc"}, "Attachment (1) is a picture, zip, or pif."},
      {{"photo.jpeg", "notes.txt"}, ""},
  };
  for (const auto& c : cases) {
    auto engine = withAttachments(c.names);
    EXPECT_EQ(engine->Attachments().size(), c.names.size());
    EXPECT_EQ(engine->AttachmentsArePictures(), !c.reason.empty()) << c.names[0];
    EXPECT_EQ(engine->PicturesReason(), c.reason);
  }
  EXPECT_TRUE(Engine(WithHops(""))->Attachments().empty());

  // A name written as the mail standards encode it is judged as the plain one.
  for (const char* fields :
       {"Content-Type: application/octet-stream; name=\"=?utf-8?B?cGhvdG8uanBn?=\"",
        "Content-Type: application/octet-stream; name*=utf-8''photo.jpg",
        "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename*=utf-8''photo.jpg",
        "Content-Type: application/octet-stream; name*0=\"photo\"; name*1=\".jpg\""}) {
    // Only the third form has a Content-Disposition, so a part is taken as an attachment by its
    // name parameter as well. In the last form the name comes in two pieces, "photo" and ".jpg",
    // and neither would do before they are joined.
    auto engine = Engine(WithHops("", "Content-Type: multipart/mixed; boundary=\"b\"\r\n",
                                  "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\n" + std::string(fields) +
                                      "\r\n\r\nxx\r\n--b--\r\n"));
    EXPECT_TRUE(engine->AttachmentsArePictures()) << fields;
    EXPECT_EQ(engine->PicturesReason(), "Attachment (1) is a picture, zip, or pif.");
  }
}

TEST_F(RatingEngine, RecipientCheck) {
  using Account = Settings::Account;
  struct Case {
    const char* name;
    // Each account gives its address, then its proper names and then its designated addresses, the
    // last two as comma lists. Blanks around entries are dropped, and empty entries match nothing:
    // " , " asks for no name at all.
    std::vector<Account> accounts;
    std::string recipients;
    bool fault;
    // Name results are added to the finished sentence about the address, hence the full stop
    // before the comma. Every name that occurs is added, so "Bob, Smith" against Bob Smith yields
    // two. A name may match inside a longer word in either letter case, as rob does in ROBERTO.
    std::string reason;
  } cases[] = {
      {"no account", {}, "To: someone@else.org\r\n", false, "No account information."},
      {"only BCC recipients", {{"me@home.org", "", ""}}, "Bcc: me@home.org\r\n", true, "you are not a recipient"},
      {"address in other letter case, no names", {{"me@home.org", "", ""}}, "To: ME@Home.Org\r\n", false,
       "Email address match on me@home.org."},
      {"designated address with blanks around commas", {{"me@home.org", "", " a@home.org ,  b@home.org "}},
       "To: x@else.org\r\nCc: B@home.org\r\n", false, "Email address match on designate list b@home.org."},
      {"no designates accepts only the own address", {{"me@home.org", "", ""}}, "To: b@home.org\r\n", true,
       "you are not a recipient"},
      {"proper name in capitals inside a longer word", {{"me@home.org", "rob, Bob Smith", ""}},
       "To: \"ROBERTO\" <me@home.org>\r\n", false,
       "Email address match on me@home.org., proper name \"ROBERTO\" matches on rob"},
      {"several names occur", {{"me@home.org", "Bob, Smith", ""}}, "To: Bob Smith <me@home.org>\r\n", false,
       "Email address match on me@home.org., proper name Bob Smith matches on Bob, proper name Bob Smith matches on "
       "Smith"},
      {"first matching account decides", {{"me@home.org", "Alice", "x@home.org"}, {"me@home.org", "Bob", ""}},
       "To: Bob <me@home.org>\r\n", true, "Email address match on me@home.org., proper name Bob does not match."},
      {"a failed name keeps the fault", {{"me@home.org", "Bob", "alias@home.org"}},
       "To: Eve <me@home.org>\r\nCc: Bob <alias@home.org>\r\n", true,
       "Email address match on designate list alias@home.org., proper name Bob matches on Bob"},
      {"empty entries match no empty recipient address", {{"", ", ,", ",,"}}, "To: Me <me+tag@home.org>\r\n", true,
       "you are not a recipient"},
      {"an empty name entry is no name", {{"me@home.org", " , ", ""}}, "To: Someone <me@home.org>\r\n", false,
       "Email address match on me@home.org."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.accounts = c.accounts;
    m_world->Apply(s);
    auto engine = Engine("From: x@sender.net\r\n" + c.recipients + "Subject: r\r\nMessage-ID: <r@x>\r\n\r\nhi\r\n");
    engine->CheckRecipient();
    EXPECT_EQ(engine->RecipientFault(), c.fault);
    EXPECT_EQ(engine->RecipientReason(), c.reason);
  }
}

}  // namespace
