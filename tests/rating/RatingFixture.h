#pragma once
// The world a rating test runs in: a private folder tree with small reference files, the
// user's settings (friends, lists, accounts, switches), a trained word store, and dnsmasq on
// loopback answering for the hosts of the fixture messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "classifiers/ClassifierFixtures.h"
#include "classifiers/clsCorvian.h"
#include "classifiers/clsObfuscationChecker.h"
#include "classifiers/clsSpellChecker.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "core/modGeneralSettings.h"
#include "core/modPreferences.h"
#include "core/modSettings.h"
#include "support/DnsServers.h"
#include "support/ListMakes.h"
#include "support/Patience.h"
#include "platform/Folders.h"
#include "platform/RegexSet.h"
#include "rating/modRatingHelper.h"
#include "support/Rows.h"
#include "support/TestEnv.h"
#include "support/WordRows.h"

namespace ratingtest {

inline std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(BRISKO_TEST_FIXTURES) + "/rating/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The decimal form of a dotted address, zero-padded as the country lookup writes it.
inline std::string IPNumber(unsigned a, unsigned b, unsigned c, unsigned d) {
  std::string n = std::to_string(((uint64_t(a) * 256 + b) * 256 + c) * 256 + d);
  return std::string(10 - n.size(), '0') + n;
}

// dnsmasq for the whole test program; every name it does not know is answered as missing.
class LoopbackDns {
 public:
  static void Start() {
    if (m_server) return;
    m_server = std::make_unique<dnstest::LoopbackDns>(
        "198.51.100.7 mail.sender.net\n"
        "203.0.113.9 smtp.far.net\n"
        "198.51.100.20 relay.isp.net\n"
        "198.51.100.30 mx.isp.net\n"
        "203.0.113.40 smtp.origin.net\n"
        "198.51.100.50 out.other.org\n",
        std::vector<std::string>{"--local=/#/", "--host-record=spamhost.net,203.0.113.50",
                                 "--host-record=mx1.probe.org,127.0.0.2", "--host-record=mx2.probe.org,127.0.0.1",
                                 "--host-record=mx.private.org,10.1.2.3", "--mx-host=probe.org,mx1.probe.org,10",
                                 "--mx-host=probe.org,mx2.probe.org,20", "--mx-host=private.org,mx.private.org,10"});
  }
  static void Stop() { m_server.reset(); }
  static bool Ready() { return m_server && m_server->Ready(); }

 private:
  static inline std::unique_ptr<dnstest::LoopbackDns> m_server;
};

struct Settings {
  std::vector<std::string> friends = {"friend@pals.org", "buddies.org"};
  std::vector<std::string> whitelist = {"newsletter@goodnews\\.org"};
  std::vector<std::string> ignorelist = {"\\[ignore-me\\]"};
  std::vector<std::string> blacklist = {"p[il]+s", "casino-\\w+", "promo-list@"};
  struct Account {
    std::string address, propernames, designates;
  };
  std::vector<Account> accounts = {{"me@home.org", "Robert, Bob Smith", "alias@home.org , other@home.org"}};
  bool picturesMustBeFriend = true;
  bool massMailerIsSpam = true;
  bool countryFilterForURLs = false;
  bool obfuscatedWordIsSpam = false;
  bool training = false;
  int threshold = 90;
};

class RatingWorld {
 public:
  RatingWorld() {
    const auto app = m_env.AppFolder();
    fixtures::WriteCountries(app, {{"CN", 1}, {"RU", 1}, {"FR", 0}, {"KR", 0}});
    auto geo = fixtures::CreateFile(app / "geoip.data");
    geo.Execute("CREATE TABLE CountryIP (begin_ip text, end_ip text, country text, name text)");
    geo.Execute("INSERT INTO CountryIP VALUES (?, ?, 'FR', 'France')", {IPNumber(198, 51, 100, 0), IPNumber(198, 51, 100, 255)});
    geo.Execute("INSERT INTO CountryIP VALUES (?, ?, 'CN', 'China')", {IPNumber(203, 0, 113, 0), IPNumber(203, 0, 113, 255)});
    geo.Close();
    fixtures::WriteDictionary(app, {.words = {"we", "meet", "tomorrow", "for", "the", "agenda", "and", "report", "at",
                                              "our", "meeting", "cheap", "offer", "now", "best", "viagra", "pills",
                                              "quarterly", "today", "play", "hall", "is"},
                                    .articles = {"the"},
                                    .conjunctions = {"and"},
                                    .prepositions = {"for", "at"},
                                    .pronouns = {"we", "our"},
                                    .verbs = {"is"}});
    fixtures::WriteObfuscated(app, {"viagra"});
    clsSpellChecker::Reload();
    clsObfuscationChecker::Reload();
    // A rating here is judged by what it finds: the machine's load never spends its time. Tests
    // of the time itself set their own.
    modRatingHelper::SetRatingBudget(testsupport::kPatience);
  }
  // The lists' make a save started reads this world's folders: it ends before they go.
  ~RatingWorld() {
    modRatingHelper::SetRatingBudget(m_budgetBefore);
    EXPECT_TRUE(testsupport::EndListMakes()) << "the lists' make never ended";
  }
  RatingWorld(const RatingWorld&) = delete;
  RatingWorld& operator=(const RatingWorld&) = delete;

  void Apply(const Settings& s) {
    using modFilterLists::List;
    ASSERT_TRUE(rows::ReplaceList(List::Friends, s.friends, rows::Sets::kEnded));
    ASSERT_TRUE(rows::ReplaceList(List::Whitelist, s.whitelist, rows::Sets::kEnded));
    ASSERT_TRUE(rows::ReplaceList(List::Ignorelist, s.ignorelist, rows::Sets::kEnded));
    ASSERT_TRUE(rows::ReplaceList(List::Blacklist, s.blacklist, rows::Sets::kEnded));
    ASSERT_TRUE(rows::RemoveAccounts());
    for (const auto& a : s.accounts) {
      ASSERT_TRUE(rows::AddAccount({.emailAddress = a.address, .properNames = a.propernames, .emailDesignates = a.designates}));
    }
    ASSERT_TRUE(rows::SaveSettings([&](auto& v) {
      namespace general = modGeneralSettings;
      v.SetOn(general::kEmailWithImagesMustBeFriend, s.picturesMustBeFriend);
      v.SetOn(general::kMarkTheBatAsSpam, s.massMailerIsSpam);
      v.SetOn(general::kEnforceCountryFilterForURLs, s.countryFilterForURLs);
      v.SetOn(general::kObfuscatedWordsAreSpam, s.obfuscatedWordIsSpam);
      v.SetOn(general::kTraining, s.training);
      v.SetOn(general::kForwardEmail, false);
    }));
    ASSERT_TRUE(rows::SetThreshold(s.threshold));
    App::LoadFriends();
    // As a save of a list does: the ratings take the new lists once they are made.
    modSettings::MakeLists();
  }

  // Keeps the compiled pieces of the sets of `lists` in the data folder beside those kept there,
  // as a make apart that ran through leaves them: lists that hold these expressions are made
  // whole at once, and no make apart starts for them.
  void KeepPieces(const std::vector<std::vector<std::string>>& lists) {
    // A make apart still running would write the file after these, without them.
    ASSERT_TRUE(testsupport::EndListMakes());
    auto kept = platform::RegexSet::LoadPieces(PiecesFile());
    for (const auto& patterns : lists) {
      size_t compiled = 0;
      const auto set = platform::RegexSet::Make(patterns, kept, [] { return false; }, compiled);
      ASSERT_NE(set, nullptr);
      set->AddPieces(kept);
    }
    ASSERT_TRUE(platform::RegexSet::SavePieces(PiecesFile(), kept));
  }
  static std::filesystem::path PiecesFile() { return *modPreferences::PreferencesFolderItemPath("lists.compiled"); }

  // Spam talks of cheap offers; ham of meetings.
  void Train() {
    clsCorvian filter;
    for (int i = 0; i < 3; ++i) {
      filter.AddToFilter(Message("Best offer", "cheap offer now, best cheap pills, cheap offer today"),
                         modDatabase::TrainingStatus::kBad, false);
      filter.AddToFilter(Message("Quarterly report", "we meet tomorrow for the meeting agenda and the report"),
                         modDatabase::TrainingStatus::kGood, false);
    }
  }

  static std::string Message(const std::string& subject, const std::string& body) {
    return "From: someone@sender.net\r\nTo: me@home.org\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject + "@x>\r\n\r\n" + body + "\r\n";
  }

  TestEnv& Env() { return m_env; }
  std::string Log() const { return platform::ReadFile(m_env.LogFile()).value_or(""); }
  // The rating's time as it was before this world gave its ratings all the time they need.
  std::chrono::milliseconds BudgetBefore() const { return m_budgetBefore; }

 private:
  const std::chrono::milliseconds m_budgetBefore = modRatingHelper::RatingBudget();
  TestEnv m_env;
};

// A test in a world trained under the default settings, with dnsmasq up for the whole suite.
class TrainedWorldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LoopbackDns::Start(); }
  static void TearDownTestSuite() { LoopbackDns::Stop(); }
  void SetUp() override {
    ASSERT_TRUE(LoopbackDns::Ready());
    m_world = std::make_unique<RatingWorld>();
    m_world->Apply(Settings{});
    m_world->Train();
  }

  std::unique_ptr<RatingWorld> m_world;
};

}  // namespace ratingtest
