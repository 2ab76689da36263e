// The settings the rating reads come from snapshots that follow their files: a change by
// another connection, a file put in place by a rename, and the countries' filter all apply
// from the next question, also while other threads keep reading.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "ClassifierFixtures.h"
#include "classifiers/clsCountry.h"
#include "classifiers/modCountryFilter.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "core/modGeneralSettings.h"
#include "core/modSettings.h"
#include "platform/Database.h"
#include "support/Rows.h"
#include "support/WordRows.h"
#include "support/TestEnv.h"

namespace {

namespace general = modGeneralSettings;

bool ObfuscatedWordIsSpam() { return general::Current()->On(general::kObfuscatedWordsAreSpam); }
int32_t HTTPPort() { return general::Current()->Number(general::kHTTPPort); }

void SetSwitch(int on) {
  ASSERT_TRUE(rows::SaveSettings([&](auto& v) { v.SetOn(general::kObfuscatedWordsAreSpam, on == 1); }));
}

TEST(SettingsSnapshot, ChangesApplyFromTheNextQuestion) {
  TestEnv env;
  for (int i = 0; i < 40; ++i) {
    SetSwitch(i % 2);
    ASSERT_EQ(ObfuscatedWordIsSpam(), i % 2 == 1) << i;
  }
  ASSERT_TRUE(rows::AddToList(modFilterLists::List::Blacklist, {"x+"}));
  EXPECT_EQ(modSettings::MakeLists()->black.expressions, std::vector<std::string>{"x+"});
  ASSERT_TRUE(rows::SetThreshold(75));
  EXPECT_EQ(modDatabase::RatingThreshold(), std::optional<double>(0.75));

  // A whole file put in place by a rename is read at the next question.
  const auto file = env.BriskoFolder() / "preferences.data";
  std::filesystem::copy_file(file, env.Root() / "copy.data");
  {
    platform::Database copy(env.Root() / "copy.data");
    ASSERT_TRUE(copy.Connect());
    copy.Execute("UPDATE HTTPport SET port = 8080");
  }
  EXPECT_EQ(HTTPPort(), 80);
  std::filesystem::rename(env.Root() / "copy.data", file);
  EXPECT_EQ(HTTPPort(), 8080);
}

TEST(SettingsSnapshot, TheDNSBudgetOfOneRating) {
  TestEnv env;
  EXPECT_DOUBLE_EQ(general::Current()->Seconds(general::kDNSBudget), 3.0);
  // The table is made by the first save: a file without it reads the default.
  for (const auto& [stored, read] : std::vector<std::pair<double, double>>{
           {1.5, 1.5}, {1e9, 60.0}, {0.01, 0.1}, {-2, 3.0}, {std::nan(""), 3.0}}) {
    general::Values budget;
    budget.SetSeconds(general::kDNSBudget, stored);
    ASSERT_TRUE(general::Save(budget)) << stored;
    EXPECT_DOUBLE_EQ(general::Current()->Seconds(general::kDNSBudget), read) << stored;
  }
}

TEST(SettingsSnapshot, CountriesAndFriendsFollowTheirFiles) {
  TestEnv env;
  fixtures::WriteCountries(env.AppFolder(), {{"CN", 1}, {"US", 0}});
  clsCountry country;
  EXPECT_TRUE(country.IsCountryFault("CN"));
  EXPECT_FALSE(country.IsCountryFault("US"));
  ASSERT_TRUE(modCountryFilter::SetExcluded("US", true));
  EXPECT_TRUE(country.IsCountryFault("US"));

  modDatabase::AddFriend("ann@example.com");
  App::LoadFriends();
  EXPECT_TRUE(App::IsFriend("ANN@example.com"));
  EXPECT_FALSE(App::IsFriend("bob@example.com"));
}

TEST(SettingsSnapshot, ReadersOnManyThreadsSeeEveryWrite) {
  TestEnv env;
  SetSwitch(0);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        (void)ObfuscatedWordIsSpam();
        (void)modSettings::CurrentCountries();
        ++reads;
      }
    });
  }
  for (int i = 1; i <= 30; ++i) {
    SetSwitch(i % 2);
    ASSERT_EQ(ObfuscatedWordIsSpam(), i % 2 == 1) << i;
  }
  stop = true;
  readers.clear();
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
