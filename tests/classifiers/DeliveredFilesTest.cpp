/*
 * Builds each classifier from the files of the build and asks it a few simple questions. SetUp
 * first puts the files into the folder where the classifiers look for them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "classifiers/clsCountry.h"
#include "classifiers/clsObfuscationChecker.h"
#include "classifiers/clsSpellChecker.h"
#include "support/TestEnv.h"

namespace {
namespace fs = std::filesystem;

// The classifiers on the reference files the build delivers beside the program.
class DeliveredFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"dictionary.data", "obfuscated.data", "geoip.data", "countries.data"}) {
      // A skip in SetUp also keeps the test body from running, so a build without these files
      // reports a skip and not a failure.
      if (!fs::exists(fs::path(BRISKO_BIN_DIR) / file)) GTEST_SKIP() << file << " not built";
      fs::copy_file(fs::path(BRISKO_BIN_DIR) / file, env.AppFolder() / file);
    }
    // The data files are copied, so changing them in a test leaves the build folder alone. The
    // flags are only linked, so writing into that folder would reach the build's own pictures.
    fs::create_directory_symlink(fs::path(BRISKO_BIN_DIR) / "flags", env.AppFolder() / "flags");
  }
  TestEnv env;
};

TEST_F(DeliveredFiles, AnswerTheClassifiersQuestions) {
  clsSpellChecker spell(*clsSpellChecker::Reload());
  clsSpellCheckResult r;
  spell.Content("The meeting is tomorrow, xqzvbw.");
  spell.Run(r);
  EXPECT_EQ(r.GoodWords(), 3);
  EXPECT_EQ(r.BadWord(0), "xqzvbw");
  EXPECT_GT(spell.IsArticle("the"), 0);
  EXPECT_GT(spell.IsPartOfSpeech("is"), 0);

  clsObfuscationChecker obfuscation(*clsObfuscationChecker::Reload());
  std::string word;
  EXPECT_TRUE(obfuscation.IsObfuscated("V1agr@", word));
  EXPECT_FALSE(obfuscation.IsObfuscated("a plain note about the garden", word));

  clsCountry country;
  country.LookupCountry("8.8.8.8");
  EXPECT_EQ(country.ErrorAsNumber(), 0);
  EXPECT_EQ(country.GetCountryCode(), "US");
  EXPECT_FALSE(country.GetPicture().isNull());
  EXPECT_FALSE(country.IsCountryFault("US"));  // nothing is excluded until the user says so
  EXPECT_FALSE(country.ConvertCountryCodeToResource("de").isNull());
}

}  // namespace
