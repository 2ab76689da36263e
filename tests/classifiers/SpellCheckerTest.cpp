/*
 * Runs message texts through the spell checker against a small dictionary written for each test,
 * and checks which pieces come out as known and which as unknown words. The fixture writes the
 * dictionary, loads it with Reload and keeps the result; a test then copies that checker, gives
 * the copy a text with Content and collects the words with Run. Copies share the word list, so a
 * word added or deleted through one shows in the others. The last test loads without writing a
 * dictionary first.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "classifiers/clsSpellChecker.h"
#include "core/App.h"
#include "platform/Folders.h"
#include "support/TestEnv.h"
#include "classifiers/ClassifierFixtures.h"

namespace {

// GoodWords() gives the last index, not a count: -1 for an empty result, hence the <= and no pass
// at all when there are no words.
std::vector<std::string> Good(const clsSpellCheckResult& r) {
  std::vector<std::string> v;
  for (int32_t i = 0; i <= r.GoodWords(); ++i) v.push_back(r.GoodWord(i));
  return v;
}
std::vector<std::string> Bad(const clsSpellCheckResult& r) {
  std::vector<std::string> v;
  for (int32_t i = 0; i <= r.BadWords(); ++i) v.push_back(r.BadWord(i));
  return v;
}

class SpellChecker : public ::testing::Test {
 protected:
  // The dictionary has to be written before Reload, which reads it. Each list's order matters too,
  // since the part-of-speech lookups answer with a word's position in it.
  void SetUp() override {
    fixtures::WriteDictionary(env.AppFolder(), {.words = {"hello", "items", "Johns", "quoted", "spam", "e-mail",
                                                          "don't", "3.5", "the", "run", "running"},
                                                .articles = {"the", "a"},
                                                .conjunctions = {"and"},
                                                .prepositions = {"in", "on"},
                                                .pronouns = {"he", "She"},
                                                .verbs = {"run", "go", "RUN"}});
    shared = clsSpellChecker::Reload();
  }
  // A new copy and a new result on each call, as Run appends to the result it is given.
  std::pair<std::vector<std::string>, std::vector<std::string>> Check(const std::string& content) {
    clsSpellChecker copy(*shared);
    clsSpellCheckResult r;
    copy.Content(content);
    copy.Run(r);
    return {Good(r), Bad(r)};
  }
  TestEnv env;
  std::shared_ptr<const clsSpellChecker> shared;
};

using Words = std::vector<std::string>;

// In "item'(s)" the "(s)" becomes "s", giving "item's", and then "'s" becomes "s", giving "items".
// "JOHN'S" ends as "JOHNs": the match ignores case, but the "s" put in is lower case. Pieces such
// as "..." and "()" have nothing left after cleaning and land in neither list.
TEST_F(SpellChecker, DividesAndCleansWords) {
  struct Case {
    std::string content;
    Words good, bad;
  } cases[] = {
      {"", {}, {}},
      {"item(s) John's JOHN'S", {"items", "Johns", "JOHNs"}, {}},
      {"item'(s) hello\r\r\nspam item(s\r\n", {"items", "hello", "spam"}, {"item(s"}},  // "(s)" first, then "'s"
      {"hello  spam", {"hello", "spam"}, {}},             // two blanks: an empty piece, skipped
      {"hello\r\nspam\rspam\nhello", {"hello", "spam", "spam", "hello"}, {}},
      {"hello\tspam", {}, {"hello\tspam"}},               // a tab does not divide
      {"(quoted) 'quoted' quoted. ... ()", {"quoted", "quoted", "quoted"}, {}},
      {"-- e-mail don't 3.5", {"e-mail", "don't", "3.5"}, {"--"}},
      {"HELLO", {"HELLO"}, {}},
      {"John\xE2\x80\x99s", {}, {"John\xE2\x80\x99s"}},  // a typographic apostrophe stays
      {"'sure", {}, {"sure"}},
      {"spam spam", {"spam", "spam"}, {}},
  };
  for (const auto& c : cases) {
    auto [good, bad] = Check(c.content);
    EXPECT_EQ(good, c.good) << c.content;
    EXPECT_EQ(bad, c.bad) << c.content;
  }
}

TEST_F(SpellChecker, RunsAppendToTheResultUntilCleared) {
  clsSpellChecker copy(*shared);
  clsSpellCheckResult r;
  EXPECT_EQ(r.GoodWords(), -1);
  EXPECT_EQ(r.GoodWord(0), "");
  copy.Content("hello xyz");
  copy.Run(r);
  // Content replaces the earlier text: were it appended, "hello" and "xyz" would be listed twice.
  copy.Content("spam");
  copy.Run(r);
  EXPECT_EQ(Good(r), (Words{"hello", "spam"}));
  EXPECT_EQ(Bad(r), (Words{"xyz"}));
  EXPECT_EQ(r.BadWord(-1), "");
  r.Clear();
  EXPECT_EQ(r.GoodWords(), -1);
  EXPECT_EQ(r.BadWords(), -1);
}

// The lookups ignore case and return the word's position counted from 1, with 0 for a word not in
// the list. "RUN" is the third verb, so "run" gives 3 rather than 1.
TEST_F(SpellChecker, PartsOfSpeech) {
  clsSpellChecker copy(*shared);
  EXPECT_EQ(copy.IsArticle("THE"), 1);
  EXPECT_EQ(copy.IsArticle("a"), 2);
  EXPECT_EQ(copy.IsConjunction("and"), 1);
  EXPECT_EQ(copy.IsPreposition("on"), 2);
  EXPECT_EQ(copy.IsPronoun("she"), 2);
  EXPECT_EQ(copy.IsVerb("run"), 3);  // a later row of the same word renumbers it
  EXPECT_EQ(copy.IsVerb("hello"), 0);
  auto [good, bad] = Check("run");
  EXPECT_EQ(good, (Words{"run"}));  // also a verb, still a known word
}

TEST_F(SpellChecker, WordsLongerOrWithOtherBytesThanAnyKnownWordAreUnknownUntilAdded) {
  // "running" is the longest word; "/" and ":" stand in none, "3" and "." only in "3.5".
  auto [good, bad] = Check("RUNNING Running runnings http://x.com/a 5.3 5:3");
  EXPECT_EQ(good, (Words{"RUNNING", "Running"}));
  EXPECT_EQ(bad, (Words{"runnings", "http://x.com/a", "5.3", "5:3"}));

  clsSpellChecker copy(*shared);
  EXPECT_TRUE(copy.AddWord("http://x.com/a-long-one"));
  std::tie(good, bad) = Check("HTTP://X.COM/A-LONG-ONE http://x.com/a");
  EXPECT_EQ(good, (Words{"HTTP://X.COM/A-LONG-ONE"}));
  EXPECT_EQ(bad, (Words{"http://x.com/a"}));
}

TEST_F(SpellChecker, AddAndDeleteReachEveryCopy) {
  clsSpellChecker first(*shared);
  clsSpellChecker second(*shared);
  EXPECT_FALSE(first.AddWord("hello"));
  EXPECT_EQ(first.GetLastError(), "hello already exists");
  EXPECT_TRUE(first.AddWord("zebra's"));
  EXPECT_EQ(first.GetLastError(), "zebra's added");
  EXPECT_TRUE(second.DeleteWord("hello"));
  EXPECT_EQ(second.GetLastError(), "hello deleted");
  EXPECT_FALSE(second.DeleteWord("hello"));
  EXPECT_EQ(second.GetLastError(), "hello does not exist");

  clsSpellCheckResult r;
  // "hello" was deleted through the other copy, so it is unknown here as well. The row keeps its
  // apostrophe, so the cleaned "zebras" does not match it.
  first.Content("hello zebra's");
  first.Run(r);  // the "'s" normalisation makes zebra's into zebras
  EXPECT_EQ(Bad(r), (Words{"hello", "zebras"}));
  auto rs = first.DB()->Query("SELECT word FROM words WHERE word = ?", {"zebra's"});
  ASSERT_TRUE(rs);
  EXPECT_FALSE(rs->AtEnd());
}

TEST(SpellCheckerFile, WithoutADictionaryEveryWordIsBad) {
  TestEnv env;
  App::Debug(true);
  auto shared = clsSpellChecker::Reload();
  clsSpellChecker copy(*shared);
  clsSpellCheckResult r;
  copy.Content("hello the");
  copy.Run(r);
  EXPECT_EQ(r.GoodWords(), -1);
  // Last index 1 means two unknown words, "hello" and "the".
  EXPECT_EQ(r.BadWords(), 1);
  EXPECT_EQ(copy.IsArticle("the"), 0);
  EXPECT_FALSE(copy.AddWord("new"));
  copy.Unlock();  // without Lock: nothing
}

}  // namespace
