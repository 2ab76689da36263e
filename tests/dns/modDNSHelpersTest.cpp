/*
 * Checks the text rules of modDNSHelpers and modEmailAddress, largely as tables of inputs and
 * expected results, with the input printed on a mismatch. Whether an ending is known can depend on
 * the countries file, so the tests that reach a country code first create a TestFolders object,
 * which writes one. GetDomain and OnlyEmailAddress are also compared with reference versions built
 * on regular expressions, over 20000 random texts each, so a change to either must keep the odd
 * cases too.
 */
#include "dns/modDNSHelpers.h"

#include <gtest/gtest.h>

#include <random>

#include "TestFolders.h"
#include "dns/modEmailAddress.h"
#include "platform/Regex.h"
#include "platform/Text.h"

using namespace modDNSHelpers;

namespace {

struct TextCase {
  const char* in;
  const char* out;
};

struct PairCase {
  const char* a;
  const char* b;
  bool expected;
};

struct BoolCase {
  const char* in;
  bool expected;
};

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(DomainRules, GetDomain) {
  dnstest::TestFolders folders;  // countries: UK, AU, FR, NL
  // A two-letter ending takes a third label when the one before it has two letters or is itself an
  // extension: mail.example.co.uk gives example.co.uk, and mail.ab.de stays whole for the same
  // reason. A one-letter label there gives nothing unless the name has just two labels, as x.de.
  // The underscore is not a name character, so foo_bar.com is cut to bar.com. A final dot leaves
  // an empty last label and so no result.
  const TextCase cases[] = {
      {"mail.example.com", "example.com"},     {"Mail.Example.COM", "example.com"},
      {"example.com", "example.com"},          {"localhost", ""},
      {"", ""},                                {"mail.example.co.uk", "example.co.uk"},
      {"mail.example.com.au", "example.com.au"}, {"mail.example.de", "example.de"},
      {"mail.ab.de", "mail.ab.de"},            {"co.uk", "co.uk"},
      {"mail.x.de", ""},                       {"x.de", "x.de"},
      {"mail.example.fr", "example.fr"},       {"mail.example.info", "example.info"},
      {"mail.example.mobi", ""},               {"mail.example.museum", ""},
      {"mail.example.com.", ""},               {"192.0.2.10", ""},
      {"10.0.0.100", ""},                      {"mail.example.zz", ""},
      {"foo_bar.com", "bar.com"},              {"mx.mail.example.net.uk", "example.net.uk"},
      {"mx.mail.shop.uk", "shop.uk"},          {"mail.example.x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDomain(c.in), c.out) << c.in;
}

// The registered domain as the three searches over the last labels find it.
std::string GetDomainByExpression(const std::string& hostName) {
  // Static, so the patterns are compiled once and not for each host of the random test.
  static const platform::Regex three(R"(([\-a-zA-Z0-9]+)\.([\-a-zA-Z0-9]+)\.([a-zA-Z]{2,3}))");
  static const platform::Regex two(R"(([\-a-zA-Z0-9]+)\.([a-zA-Z]{2,3}))");
  static const platform::Regex twoLong(R"(([\-a-zA-Z0-9]+)\.([a-zA-Z]{2,4}))");
  const std::vector<std::string> labels = text::Split(text::Lower(hostName), ".");
  const size_t n = labels.size();
  if (n < 2) return {};
  const std::string& last = labels[n - 1];
  const std::string& before = labels[n - 2];
  const size_t l1 = last.size(), l2 = before.size();
  // Joins the last count labels and takes the first hit anywhere in them, since the patterns are
  // not anchored. That is why a label can come back shortened.
  auto match = [&](const platform::Regex& pattern, size_t count) {
    std::string joined;
    for (size_t i = n - count; i < n; ++i) joined += (joined.empty() ? "" : ".") + labels[i];
    auto m = pattern.Search(joined);
    return m ? text::Trim(m->SubExpressionString(0)) : std::string();
  };
  // The order of these cases matters. The first two keep three labels, for endings such as co.uk
  // and com.au; what reaches the third has a longer or unlisted second label, so mx.mail.shop.uk
  // gives shop.uk.
  if (l1 == 2 && l2 == 2 && n >= 3 && IsDomainExtension(last)) return match(three, 3);
  if (l1 == 2 && l2 == 3 && IsDomainExtension(before) && n >= 3 && IsDomainExtension(last)) return match(three, 3);
  if (l1 == 2 && l2 >= 3 && n >= 3 && IsDomainExtension(last)) return match(two, 2);
  // A name of two labels has nothing further to its left, so even co.uk comes back as it is.
  if (l1 == 2 && n == 2 && IsDomainExtension(last)) return match(two, 2);
  // A three-letter ending need not be listed, so mail.example.xyz would give example.xyz, while
  // one of four must be, which lets info through and not mobi. A numeric ending such as 100 gets
  // here but fails in the pattern.
  if (l1 == 3 || (l1 == 4 && IsDomainExtension(last))) return match(twoLong, 2);
  return {};
}

TEST(DomainRules, GetDomainAsItsExpressions) {
  dnstest::TestFolders folders;  // countries: UK, AU, FR, NL
  // The pieces aim at the branches: listed and unlisted endings, one-letter and empty labels,
  // characters outside the pattern and line breaks. The dot is in twice so that hosts get more
  // labels.
  const std::vector<std::string> pieces = {".", ".", "uk", "UK", "com", "Co", "info", "x", "-", "_", "9", "é", " ",
                                           "http://", "/x", "\n", "\r", "www", "de", "ab", "net", ":"};
  // A fixed seed gives the same hosts on each run, so a mismatch can be repeated. Each host has 0
  // to 8 pieces.
  std::mt19937 random(29);
  for (int i = 0; i < 20000; ++i) {
    std::string host;
    const int count = static_cast<int>(random() % 9);
    for (int k = 0; k < count; ++k) host += pieces[random() % pieces.size()];
    ASSERT_EQ(GetDomain(host), GetDomainByExpression(host)) << host;
  }
}

TEST(DomainRules, ExtensionsConsultTheCountriesFileOnlyForShortUnlistedCodes) {
  // With UK alone in the file, de has to be known without it, and uk is found through it.
  dnstest::TestFolders folders({"UK"});
  for (const char* listed : {"de", "De", "DE", "com", "Info", "gov"}) EXPECT_TRUE(IsDomainExtension(listed)) << listed;
  EXPECT_TRUE(IsDomainExtension("uk"));
  EXPECT_FALSE(IsDomainExtension("xyz"));
  EXPECT_FALSE(IsDomainExtension(""));
  // Still empty: neither known endings nor an unlisted one of three letters or none logs a
  // warning. The one counted below therefore belongs to zz, a two-letter code the file lacks.
  EXPECT_EQ(folders.Log(), "");

  EXPECT_FALSE(IsDomainExtension("zz"));
  EXPECT_EQ(Count(folders.Log(), "Warning, no domain extension for ZZ"), 1u);
  // A quote in a label is a value, never SQL.
  EXPECT_FALSE(IsDomainExtension("'"));
}

TEST(DomainRules, WithoutCountriesFileTwoLetterCodesAreUnknown) {
  dnstest::TestFolders folders;
  // Removed after the constructor wrote it. uk is then unknown and example.co.uk is no longer
  // found, while de does not depend on the file.
  std::filesystem::remove(folders.Root() / "app" / "countries.data");
  EXPECT_FALSE(IsDomainExtension("uk"));
  EXPECT_EQ(GetDomain("mail.example.co.uk"), "");
  EXPECT_EQ(GetDomain("mail.example.de"), "example.de");
}

TEST(DomainRules, CompareTLDNames) {
  dnstest::TestFolders folders;
  // Compared is the first label of each registered domain, and it is enough that one contains the
  // other: a in bank, in either order, or example in mail-example. A name without a registered
  // domain, such as localhost, gives no match, and neither do two empty texts.
  const PairCase cases[] = {
      {"mail.example.com", "mx.example.net", true}, {"example.com", "example.org", true},
      {"mail.example.com", "mail.other.org", false}, {"localhost", "mail.example.com", false},
      {"mail.example.com", "localhost", false},      {"a.com", "bank.com", true},
      {"bank.com", "a.com", true},                   {"mail-example.net", "example.co.uk", true},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareTLDNames(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(DomainRules, GetFromDomain) {
  dnstest::TestFolders folders;
  EXPECT_EQ(GetFromDomain("mail.example.com (mail.example.com [192.0.2.1])", "example.com"), "example.com");
  // The text names two domains, and the result is the one whose first label agrees with
  // smtp.example.net, so other.org is passed over although it comes first. The endings may differ.
  EXPECT_EQ(GetFromDomain("helo=relay.other.org (mx.example.co.uk [192.0.2.1])", "smtp.example.net"),
            "example.co.uk");
  EXPECT_EQ(GetFromDomain("localhost [192.0.2.1]", "example.com"), "");
  EXPECT_EQ(GetFromDomain("mail.example.com", ""), "");
}

TEST(DomainRules, IsCableModem) {
  // Neither dsl alone nor hyphens alone are enough; numbers have to come with them. Six digits in
  // a row count by themselves, the four of mx1234 do not.
  const BoolCase cases[] = {
      {"adsl-192-0-2-1.example.net", true}, {"host123456.example.net", true}, {"mx1234.example.net", false},
      {"dsl.example.net", false},           {"a-b-c.example.net", false},     {"dsl-1234.example.net", true},
      {"DSL-1-2.example.net", true},        {"pool-12-34.example.net", true}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCableModem(c.in), c.expected) << c.in;
}

TEST(DomainRules, GetDomainFromEmailAddress) {
  dnstest::TestFolders folders;
  // The address is taken out of the brackets and its host cut to the registered domain, so mail is
  // dropped. An address without a host gives an empty result.
  EXPECT_EQ(GetDomainFromEmailAddress("Joe Bloggs <joe@mail.example.co.uk>"), "example.co.uk");
  EXPECT_EQ(GetDomainFromEmailAddress("<postmaster>"), "");
  EXPECT_EQ(GetDomainFromEmailAddress(""), "");
}

TEST(AddressTexts, OnlyEmailAddress) {
  // Commas go first, then letters are lowered and outer blanks trimmed. The first bracketed part
  // is returned as it stands, inner blanks included and unchecked, so even postmaster passes; a
  // bare text must be one complete address. Two bare addresses fail because a blank remains after
  // the comma is gone.
  const TextCase cases[] = {
      {"", ""},
      {"<>", ""},
      {"Joe < joe@example.com >", " joe@example.com "},
      {"<postmaster>", "postmaster"},
      {"joe@example.com,", "joe@example.com"},
      {"joe@example.abcde", "joe@example.abcde"},
      {"Support@Brisko.Example", "support@brisko.example"},
      {"joe@example.network1", ""},
      {"<joe@example.abcde>", "joe@example.abcde"},
      {"joe@example.c", ""},
      {"<joe@example.c>", "joe@example.c"},
      {"joe+list@example.com", ""},
      {"Joe <JOE@Example.COM>", "joe@example.com"},
      {"  Joe@Example.com  ", "joe@example.com"},
      {"Bloggs, Joe <joe@example.com>", "joe@example.com"},
      {"<a@example.com>, <b@example.com>", "a@example.com"},
      {"a@example.com, b@example.com", ""},
      {"Joe joe@example.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OnlyEmailAddress(c.in), c.out) << c.in;
}

// The address is found without expressions; on random texts made of the characters that
// matter it gives what the two expressions it replaces give.
TEST(AddressTexts, OnlyEmailAddressAgreesWithExpressions) {
  const platform::Regex bracketed("<(.*?)>");
  const platform::Regex bare(R"(^([a-zA-Z0-9_\-\.]+)@([a-zA-Z0-9_\-\.]+)\.([a-zA-Z]{2,63})$)");
  // The reference does the same clean-up, then tries brackets before the bare form. Group 1 leaves
  // the brackets out; group 0 is the whole match.
  auto expected = [&](const std::string& in) -> std::string {
    const std::string t = text::Trim(text::Lower(text::ReplaceAll(in, ",", "")));
    if (auto m = bracketed.Search(t)) return m->SubExpressionString(1);
    if (auto m = bare.Search(t)) return m->SubExpressionString(0);
    return {};
  };
  // Edges that random texts would seldom reach: line breaks inside brackets and at the end, nested
  // and unclosed brackets, bytes outside ASCII, and endings of 63 and 64 letters on both sides of
  // the pattern's limit.
  const std::string fixed[] = {"<a\nb>", "<a\n<b>", "<<<\n>", "<a\r\nb>x", "a@b.cd\n", "a@b.cd\r\n", "\na@b.cd",
                               "a@@b.cd",  "a@.cd",   "@b.cd",   "a@b..cd",   "a@b.c1",    "a@b.CD",    "A_B-C.D@E.F.GHIJ",
                               "\xc3\xa9@b.cd", "a@b.\xc3\xa9", "<\xc3\xa9>", "a@b.cd>", "<a@b.cd",
                               "a@b.online", "a@b." + std::string(63, 'z'), "a@b." + std::string(64, 'z')};
  for (const auto& in : fixed) EXPECT_EQ(OnlyEmailAddress(in), expected(in)) << in;
  // A small alphabet makes brackets, at signs and dots meet often. The last two entries are the
  // bytes of one UTF-8 letter and are drawn separately, so broken sequences can come up as well.
  const std::string alphabet = "<>@.,aZz09_-+ \t\r\n\xc3\xa9";
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string in(random() % 12, ' ');
    for (auto& c : in) c = alphabet[random() % alphabet.size()];
    ASSERT_EQ(OnlyEmailAddress(in), expected(in)) << in;
  }
}

TEST(AddressTexts, OnlyIPAddressAndMailExchange) {
  const TextCase ips[] = {{"from mail.example.com ([10.0.0.1]) by mx", "10.0.0.1"},
                          {"no digits here", ""},
                          {"999.1.1.1", "999.1.1.1"},
                          {"1234.5.6.7", "234.5.6.7"}};
  for (const auto& c : ips) EXPECT_EQ(OnlyIPAddress(c.in), c.out) << c.in;
  // The preference is dropped if there is one; a trailing blank leaves no name at the end of the
  // text and so an empty result.
  const TextCase exchanges[] = {
      {"10 mx.example.com", "mx.example.com"}, {"mx.example.com", "mx.example.com"}, {"10 mx.example.com ", ""}};
  for (const auto& c : exchanges) EXPECT_EQ(OnlyMailExchange(c.in), c.out) << c.in;
}

TEST(AddressTexts, FormatIPForLookup) {
  // The octets are reversed because a reverse DNS name runs from the specific to the general, and
  // the final dot marks it as complete. A fifth number is left off, but a fourth of four digits
  // gives an empty result.
  const TextCase cases[] = {
      {"10.1.2.3", "3.2.1.10.in-addr.arpa."}, {"192.0.2.7", "7.2.0.192.in-addr.arpa."},
      {"10.1.2", ""},                         {"mail.example.com", ""},
      {"1.2.3.4.5", "4.3.2.1.in-addr.arpa."}, {"1.2.3.1234", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatIPForLookup(c.in), c.out) << c.in;
}

TEST(AddressTexts, IsRoutableIPAddress) {
  // 172.15, 172.32 and 172.160 lie outside the private range 172.16 to 172.31; the last would be
  // caught by comparing just the leading characters 172.16. A text without an address counts as
  // routable, so a true result does not prove that there is one.
  const BoolCase cases[] = {
      {"10.0.0.1", false},      {"0.1.2.3", false},      {"127.0.0.1", false},    {"169.254.3.4", false},
      {"192.168.0.1", false},   {"172.16.0.1", false},   {"172.31.255.255", false}, {"172.15.0.1", true},
      {"172.32.0.1", true},     {"172.160.0.1", true},   {"127.1.0.1", true},     {"192.0.2.1", true},
      {"100.64.0.1", true},     {"no address", true},    {"", true},
      {"from host ([10.0.0.1]) by mx.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRoutableIPAddress(c.in), c.expected) << c.in;
}

TEST(AddressTexts, IsClassCAddressMatch) {
  // The address found in each text is compared by its first three octets as text, so 010 differs
  // from 10. If either side has no address there is no match, even for two empty texts.
  const PairCase cases[] = {
      {"192.0.2.1", "192.0.2.200", true},      {"192.0.2.1", "192.0.3.1", false},
      {"", "", false},                         {"[192.0.2.1]", "host 192.0.2.9 here", true},
      {"192.0.2.1", "no address", false},      {"10.0.2.1", "010.0.2.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsClassCAddressMatch(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(AddressTexts, IsOpenDNSIPAddress) {
  for (const char* address : kOpenDNSAddresses) {
    // The prefix has to cover each listed address; one outside it would be missed by code that
    // tests the prefix first.
    EXPECT_TRUE(std::string(address).starts_with(kOpenDNSAddressPrefix));
    EXPECT_TRUE(IsOpenDNSIPAddress(address));
  }
  EXPECT_FALSE(IsOpenDNSIPAddress("208.67.216.1"));
  // A listed address with one more digit must not match, so the comparison has to cover the whole
  // text.
  EXPECT_FALSE(IsOpenDNSIPAddress(std::string(kOpenDNSAddresses[0]) + "0"));
  EXPECT_FALSE(IsOpenDNSIPAddress(""));
}

TEST(AddressTexts, DefaultServerFollowsOverride) {
  dnstest::TestFolders folders;
  ::setenv("BRISKO_DNS_SERVERS", " 127.0.0.5 ,127.0.0.6", 1);
  // The first entry of the list is used, with the blanks around it removed.
  EXPECT_EQ(GetDefaultDNSServer(), "127.0.0.5");
  ::unsetenv("BRISKO_DNS_SERVERS");
  // What the default is depends on the machine, so the test asks just that there is one.
  EXPECT_FALSE(GetDefaultDNSServer().empty());
  EXPECT_NE(folders.Log().find("PowerPC DNS Helper"), std::string::npos);
}

TEST(EmailAddress, IsValidEmailAddress) {
  // Unlike OnlyEmailAddress, this trims nothing, so a blank at either end fails. The ending needs
  // at least two letters and no digit, and upper case is accepted.
  const BoolCase cases[] = {
      {"joe@example.com", true},
      {"joe#example.com", true},
      {"JOE@EXAMPLE.COM", true},
      {" joe@example.com", false},
      {"joe@example.com ", false},
      {"joe@example.c", false},
      {"joe@example.abcde", true},
      {"support@brisko.example", true},
      {"joe@example.technology", true},
      {"joe@example.network1", false},
      {"joe+list@example.com", false},
      {"joe@@example.com", false},
      {"joe@a@example.com", false},
      {"joe@example", false},
      {"first.last@mx-1.mail-2.example9.uk", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(modEmailAddress::IsValidEmailAddress(c.in), c.expected) << '"' << c.in << '"';
}
