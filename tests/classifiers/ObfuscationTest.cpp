#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "classifiers/ClassifierFixtures.h"
#include "classifiers/clsObfuscationChecker.h"
#include "classifiers/modObfuscated.h"
#include "support/TestEnv.h"

namespace {

TEST(GenerateRegEx, BuildsLookAlikeExpressions) {
  struct Case {
    std::string word, expression;
  } cases[] = {
      {"Hello", R"(\bhe[l|1|!|\|][l|1|!|\|][o|0]\b)"},
      {"  hello ", R"(\bhe[l|1|!|\|][l|1|!|\|][o|0]\b)"},
      {"add", "[a|@|4][d|>][d|>]"},
      {"big sale", R"(\bb[i|1|!|\|]g\s+[s|$|5][a|@|4][l|1|!|\|]e\b)"},
      {"wax", R"([w|\\\/\\\/]+[a|@|4][\(\)]+\b)"},
      {"viagra", R"([v|\\\/]+[i|1|!|\|][a|@|4]gr[a|@|4])"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(modObfuscated::GenerateRegEx(c.word), c.expression) << c.word;
}

TEST(IsObfuscatedPhrase, SplitsRunTogetherCapitalisedWords) {
  struct Case {
    std::string text;
    bool result;
    std::string phrase;
  } cases[] = {
      {"GoodMorningWorld", true, "Good Morning World"},
      {"goodMorningWorld", true, "good Morning World"},
      {"AbCdEf", true, "Ab Cd Ef"},
      {"AbCDe", true, "Ab C De"},
      {"GoodMorning", false, "Good Morning"},
      {"GOOD", false, "G O O D"},
      {"Good Morning World", false, "Good"},
      {"A", false, "untouched"},
  };
  for (const auto& c : cases) {
    std::string phrase = "untouched";
    EXPECT_EQ(modObfuscated::IsObfuscatedPhrase(c.text, phrase), c.result) << c.text;
    if (c.result) {
      EXPECT_EQ(phrase, c.phrase) << c.text;
    }
  }
  std::string phrase = "untouched";
  modObfuscated::IsObfuscatedPhrase("A", phrase);
  EXPECT_EQ(phrase, "untouched");
}

TEST(LetterTests, OnlyPlainLettersCount) {
  EXPECT_TRUE(modObfuscated::IsUppercaseLetter("Zed"));
  EXPECT_FALSE(modObfuscated::IsUppercaseLetter(""));
  EXPECT_FALSE(modObfuscated::IsUppercaseLetter("\xC3\x89"));  // accented capital
  EXPECT_TRUE(modObfuscated::IsLowercaseLetter("a"));
  EXPECT_FALSE(modObfuscated::IsLowercaseLetter("A"));
  EXPECT_TRUE(modObfuscated::IsBoundaryCharacter("x"));
  EXPECT_FALSE(modObfuscated::IsBoundaryCharacter("w"));
  EXPECT_FALSE(modObfuscated::IsBoundaryCharacter(""));
}

class Obfuscation : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::WriteObfuscated(env.AppFolder(), {"hello", "viagra", "cialis", "wo(rd", ""});
    shared = clsObfuscationChecker::Reload();
  }
  TestEnv env;
  std::shared_ptr<const clsObfuscationChecker> shared;
};

TEST_F(Obfuscation, FindsListedWordsInLookAlikeForms) {
  clsObfuscationChecker copy(*shared);
  struct Case {
    std::string text;
    const char* word;  // nullptr: not found
  } cases[] = {
      {"say HELLO there", "hello"},
      {"he11o", "hello"},
      {"he||0", "hello"},
      {"hello!", "hello"},
      {"h3llo", nullptr},
      {"shello", nullptr},
      {"V1agr@", "viagra"},
      {"\\/iagra", "viagra"},
      {"c1alis", "cialis"},
      {"C!@L1$ today", "cialis"},
      {"cialis hello", "hello"},  // the word listed first wins
      {"a plain sentence about gardening", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const auto& c : cases) {
    std::string word = "untouched";
    EXPECT_EQ(copy.IsObfuscated(c.text, word), c.word != nullptr) << c.text;
    EXPECT_EQ(word, c.word ? c.word : "untouched") << c.text;
  }
}

TEST_F(Obfuscation, ClearAndLoadReachEveryCopy) {
  clsObfuscationChecker a(*shared);
  clsObfuscationChecker b(*shared);
  std::string word;
  b.Clear();
  EXPECT_FALSE(a.IsObfuscated("viagra", word));
  b.LoadWords();
  EXPECT_TRUE(a.IsObfuscated("viagra", word));
  b.LoadWords();  // every word twice: same answers
  word.clear();
  EXPECT_TRUE(shared->IsObfuscated("c1alis", word));
  EXPECT_EQ(word, "cialis");
}

TEST_F(Obfuscation, AddAndDeleteWords) {
  clsObfuscationChecker a(*shared);
  clsObfuscationChecker b(*shared);
  std::string word;
  EXPECT_FALSE(a.AddWord("viagra"));
  EXPECT_EQ(a.GetLastError(), "viagra already exists");
  EXPECT_FALSE(a.DeleteWord("lottery"));
  EXPECT_EQ(a.GetLastError(), "lottery does not exist");
  EXPECT_TRUE(a.AddWord("lottery"));
  EXPECT_EQ(a.GetLastError(), "lottery added");
  EXPECT_TRUE(b.IsObfuscated("L0ttery", word));
  EXPECT_TRUE(b.DeleteWord("viagra"));
  EXPECT_EQ(b.GetLastError(), "viagra deleted");
  EXPECT_FALSE(a.IsObfuscated("v1agra", word));
  EXPECT_FALSE(shared->IsObfuscated("v1agra", word));
  // The table changed too: a checker built afresh agrees.
  auto rebuilt = clsObfuscationChecker::Reload();
  EXPECT_FALSE(rebuilt->IsObfuscated("v1agra", word));
  EXPECT_TRUE(rebuilt->IsObfuscated("lottery", word));
}

TEST_F(Obfuscation, ReloadWhileOtherThreadsTest) {
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      clsObfuscationChecker copy(*shared);
      for (int i = 0; i < 300; ++i) {
        std::string word;
        if (copy.IsObfuscated("plain words only", word)) wrong++;
        copy.IsObfuscated("v1agra", word);
      }
    });
  }
  clsObfuscationChecker writer(*shared);
  for (int i = 0; i < 30; ++i) {
    writer.Clear();
    writer.LoadWords();
  }
  threads.clear();
  EXPECT_EQ(wrong, 0);
}

TEST(ObfuscationFile, WithoutTheFileNothingIsListed) {
  TestEnv env;
  auto shared = clsObfuscationChecker::Reload();
  std::string word;
  EXPECT_FALSE(shared->IsObfuscated("viagra", word));
}

}  // namespace
