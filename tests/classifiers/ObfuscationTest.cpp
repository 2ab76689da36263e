/*
 * Tests the check that finds listed words in look-alike spelling, from the bottom up.
 * GenerateRegEx turns a word into an expression, Analyse reads from it what a text must hold, and
 * MayMatch or ListScreen uses this to leave out expressions that cannot match. The checker on top
 * must answer as if every expression were searched in list order. Small tables cover the rules,
 * and texts made from fixed seeds compare the quick screens with the full search.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "classifiers/ClassifierFixtures.h"
#include "classifiers/clsObfuscationChecker.h"
#include "classifiers/modLookAlikeFilter.h"
#include "classifiers/modObfuscated.h"
#include "platform/Regex.h"
#include "support/TestEnv.h"

namespace {

TEST(GenerateRegEx, BuildsLookAlikeExpressions) {
  // Letters with look-alikes become a class and the others stay; inside the brackets | is an
  // ordinary character, so it matches too. Outer blanks go, and a blank between words becomes \s+.
  // A \b stands only at an end whose letter is a boundary character: hello gets two, wax only the
  // last one, since x is such a letter and w is not.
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
      {" \tGoodMorningWorld\r\n", true, "Good Morning World"},  // blanks at the ends are trimmed
      {"Good-MorningWorld", false, ""},
      {"GoodMorningWorld2", false, ""},
      {"goodmorningworld", false, "goodmorningworld"},
  };
  for (const auto& c : cases) {
    std::string phrase = "untouched";
    EXPECT_EQ(modObfuscated::IsObfuscatedPhrase(c.text, phrase), c.result) << c.text;
    // The phrase is compared for true answers only, so the phrases listed beside false ones are
    // not checked. The lines after the loop check one false case, where phrase keeps its old
    // value.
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
    // The word wo(rd leaves a group open, and the empty word gives an empty expression, which
    // would match every text if it were searched. Neither may disturb the answers for the other
    // words.
    fixtures::WriteObfuscated(env.AppFolder(), {"hello", "viagra", "cialis", "wo(rd", ""});
    shared = clsObfuscationChecker::Reload();
  }
  TestEnv env;
  std::shared_ptr<const clsObfuscationChecker> shared;
};

TEST_F(Obfuscation, FindsListedWordsInLookAlikeForms) {
  clsObfuscationChecker copy(*shared);
  // he||0 is found because the class for l holds |. h3llo is not, since e has no look-alikes, and
  // shello fails at the leading \b. In hello! the closing \b fits between o and the exclamation
  // mark.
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
    // The word is written only on a match; otherwise the caller's text has to stay as it was.
    EXPECT_EQ(word, c.word ? c.word : "untouched") << c.text;
  }
}

TEST_F(Obfuscation, ClearAndLoadReachEveryCopy) {
  clsObfuscationChecker a(*shared);
  clsObfuscationChecker b(*shared);
  std::string word;
  // Copies share one word list, so clearing it through b empties it for a as well.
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
  // GetLastError holds a message after a success as well as after a failure, so only the return
  // value tells the two apart.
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
        // While the writer is between Clear and LoadWords a reader may not find v1agra, so that
        // answer is ignored below. A text that no listed word matches has the same right answer at
        // every moment.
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
  // Destroying the jthreads joins them, so the count is final before it is compared. The join is
  // also needed because wrong is declared after threads and would otherwise be destroyed while
  // they could still use it.
  threads.clear();
  EXPECT_EQ(wrong, 0);
}

// The delivered list, with words whose expressions hold other syntax (unbalanced, grouped,
// quantified, ranges, escapes, bytes above ASCII, blanks).
std::vector<std::string> ScreenedWords() {
  std::vector<std::string> words;
  std::ifstream in(std::string(BRISKO_SOURCE_DIR) + "/resources/refdata/obfuscated.txt");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') words.push_back(line);
  }
  // These words are added even when the source list cannot be opened, so the result is never
  // empty. ScreenTexts relies on that, since it takes a random number modulo the size.
  for (const char* odd : {"big sale", "wax", "c++", "a.b", "wo(rd", "a|b", "x{2}", "[^a]z", "[a-c]q", R"(d\d)",
                          "p?q", R"(\b)", "caf\xC3\xA9", "s.*x", "$5", "r]s", R"(n\m)", "ab+?c", R"(\)", "wow wow",
                          "[0-9]q", "[^0]"}) {
    words.push_back(odd);
  }
  return words;
}

// A listed word written with random look-alikes and random letter case.
std::string Disguise(const std::string& word, std::mt19937& random) {
  // The | is among the pieces because the generated classes contain it. Not every piece fits its
  // expression: vv is not in the class for w, so a disguised word may or may not match. viagra can
  // come out as \/1@Gr4.
  static const std::map<char, std::vector<std::string>> kLookAlikes = {
      {'a', {"a", "@", "4", "|"}},      {'d', {"d", ">"}},      {'i', {"i", "1", "!", "|"}},
      {'l', {"l", "1", "!", "|"}},      {'o', {"o", "0"}},      {'w', {"w", "\\//", "vv", "w|"}},
      {'v', {"v", "\\/", "/", "v|"}}, {'s', {"s", "$", "5"}}, {'x', {"(", ")(", "x"}},
      {' ', {" ", "\t", "  ", "\n"}}};
  std::string out;
  for (char c : word) {
    auto it = kLookAlikes.find(c);
    std::string piece = it == kLookAlikes.end() ? std::string(1, c) : it->second[random() % it->second.size()];
    for (char& p : piece) {
      if (p >= 'a' && p <= 'z' && random() % 2) p = static_cast<char>(p - 'a' + 'A');
    }
    out += piece;
  }
  return out;
}

std::vector<std::string> ScreenTexts(const std::vector<std::string>& words) {
  std::mt19937 random(11);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCRSTVW0123456789@!|$>()\\/ \t.-_:+*?[]{}^\xC3\xA9\x85\xA0";
  auto noise = [&](size_t most) {
    std::string s;
    for (size_t n = random() % (most + 1); n > 0; --n) s.push_back(alphabet[random() % alphabet.size()]);
    return s;
  };
  std::vector<std::string> texts = {"v1agra", "c1al1s", "vi@gra", "\\/iagra", "V!@GR4", "c!a|i$", "p0rn",
                                    "r0ulette", "b!g   5@1e", "big\tsale", "\\//\\//@)(", "()", "ca\xC3\xA9"};
  for (int i = 0; i < 3000; ++i) texts.push_back(noise(24));
  for (int i = 0; i < 3000; ++i) {
    const std::string& w = words[random() % words.size()];
    std::string d = Disguise(w, random);
    if (random() % 3 == 0 && !d.empty()) d.erase(random() % d.size(), 1);  // near misses too
    texts.push_back(noise(6) + d + noise(6));
  }
  return texts;
}

// The screen may err in one direction only. A text let through without need costs a search, while
// a matching text ruled out would be a listed word missed.
TEST(LookAlikeFilter, NeverRulesOutAMatchingText) {
  const auto words = ScreenedWords();
  const auto texts = ScreenTexts(words);
  int matched = 0;
  int ruledOut = 0;
  for (const auto& w : words) {
    const std::string expression = modObfuscated::GenerateRegEx(w);
    const platform::Regex regex(expression, {.greedy = false});
    const auto needs = modLookAlikeFilter::Analyse(expression);
    for (const auto& t : texts) {
      const bool may = modLookAlikeFilter::MayMatch(needs, modLookAlikeFilter::BytesOf(t), t);
      if (regex.Matches(t)) {
        ++matched;
        EXPECT_TRUE(may) << w << " in " << t;
      } else if (!may) {
        ++ruledOut;
      }
    }
  }
  // Without these lower bounds the test would also pass if no text matched at all or if the screen
  // let everything through.
  EXPECT_GT(matched, 1000);
  EXPECT_GT(ruledOut, 100000);  // the screen does its work
}

// A list screened together names every expression that matches a text, however many it holds,
// and tells whether there is any.
TEST(LookAlikeFilter, TheListScreenNamesEveryExpressionThatMatches) {
  std::mt19937 random(23);
  std::vector<std::string> words = ScreenedWords();
  for (int i = 0; i < 600; ++i) {
    std::string w;
    for (int k = 0, n = 3 + random() % 7; k < n; ++k) w += static_cast<char>('a' + random() % 26);
    words.push_back(w);
  }
  std::vector<platform::Regex> regexes;
  std::vector<modLookAlikeFilter::Needs> needs;
  for (const auto& w : words) {
    regexes.emplace_back(modObfuscated::GenerateRegEx(w), platform::RegexOptions{.greedy = false});
    needs.push_back(modLookAlikeFilter::Analyse(modObfuscated::GenerateRegEx(w)));
  }
  // Possible answers with positions in needs, so words, regexes and needs have to be filled in the
  // same order.
  const modLookAlikeFilter::ListScreen screen(std::move(needs));
  size_t matched = 0;
  const auto texts = ScreenTexts(words);
  for (const auto& t : texts) {
    const std::vector<size_t> possible = screen.Possible(t);
    for (size_t i = 0; i < words.size(); ++i) {
      if (!regexes[i].Matches(t)) continue;
      ++matched;
      // binary_search works only on ascending indexes, so the order of what Possible returns is
      // checked along with its content.
      EXPECT_TRUE(std::binary_search(possible.begin(), possible.end(), i)) << words[i] << " in " << t;
    }
    EXPECT_EQ(screen.Any(t), !possible.empty()) << t;
  }
  EXPECT_GT(matched, 3000u);
}

TEST(LookAlikeFilter, ReadsTheGeneratedExpressions) {
  auto viagra = modLookAlikeFilter::Analyse(modObfuscated::GenerateRegEx("viagra"));
  EXPECT_TRUE(viagra.understood);
  EXPECT_EQ(viagra.minLength, 6u);
  // The five are the classes for v, i, a, g and r, while minLength counts the a both times and
  // reaches 6.
  EXPECT_EQ(viagra.classes.size(), 5u);  // [a|@|4] twice
  auto spaced = modLookAlikeFilter::Analyse(modObfuscated::GenerateRegEx("big sale"));
  EXPECT_TRUE(spaced.understood);
  // 3 for big, 1 for \s+ and 4 for sale.
  EXPECT_EQ(spaced.minLength, 8u);
  for (const char* odd : {"wo(rd", "a|b", "x{2}", "d\\d", "p?q"}) {
    EXPECT_FALSE(modLookAlikeFilter::Analyse(modObfuscated::GenerateRegEx(odd)).understood) << odd;
  }
  // Any single character is read as the lists' expressions are: ".", a negated class, a range.
  for (const auto& [word, length] : std::vector<std::pair<const char*, size_t>>{{"a.b", 3}, {"[^a]z", 3}, {"[a-c]q", 5}}) {
    // [a-c]q has length 5 because the a inside the brackets is replaced as well, giving
    // [[a|@|4]-c]q: one class up to the first closing bracket, then -, c, ] and q. In the same way
    // [^a]z becomes one negated class, ] and z, which makes 3.
    const auto needs = modLookAlikeFilter::Analyse(modObfuscated::GenerateRegEx(word));
    EXPECT_TRUE(needs.understood) << word;
    EXPECT_EQ(needs.minLength, length) << word;
  }
  auto bytes = modLookAlikeFilter::BytesOf("xAGRIV");
  EXPECT_FALSE(modLookAlikeFilter::MayMatch(viagra, bytes, "xAGRIV"));  // every byte, wrong order
  // The class for v may repeat, so it takes all four leading characters, and letter case does not
  // count.
  EXPECT_TRUE(modLookAlikeFilter::MayMatch(viagra, modLookAlikeFilter::BytesOf("\\/\\/1@Gr4"), "\\/\\/1@Gr4"));
}

// The checker's answers against every listed expression searched on its own, in list order.
TEST(ObfuscationScreen, AnswersAsEveryExpressionSearchedInTurn) {
  TestEnv env;
  // Rarely met words first, so that the list spans more than 64 expressions.
  std::vector<std::string> words;
  // The words run from qua0 to qun39. Number 25 is quz25, which a text below holds together with
  // viagra, so the word listed earlier has to win.
  for (int i = 0; i < 40; ++i) {
    words.push_back("qu" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i));
  }
  for (const auto& w : ScreenedWords()) words.push_back(w);
  fixtures::WriteObfuscated(env.AppFolder(), words);
  auto shared = clsObfuscationChecker::Reload();
  std::vector<platform::Regex> regexes;
  for (const auto& w : words) {
    regexes.emplace_back(modObfuscated::GenerateRegEx(w), platform::RegexOptions{.greedy = false});
  }
  auto texts = ScreenTexts(words);
  texts.push_back(std::string(300, 'v') + "iagra");
  texts.push_back("quz25 and viagra");
  texts.push_back("  \t c1alis \r\n");
  for (const auto& t : texts) {
    const char* expected = nullptr;
    // The search stops at the first match, since that is the word the checker has to name.
    for (size_t i = 0; i < words.size() && expected == nullptr; ++i) {
      if (regexes[i].Matches(t)) expected = words[i].c_str();
    }
    std::string word = "untouched";
    EXPECT_EQ(shared->IsObfuscated(t, word), expected != nullptr) << t;
    EXPECT_EQ(word, expected ? expected : "untouched") << t;
  }
}

TEST(ObfuscationFile, WithoutTheFileNothingIsListed) {
  TestEnv env;
  // Reload must return a checker even without a list, as the pointer is used right away.
  auto shared = clsObfuscationChecker::Reload();
  std::string word;
  EXPECT_FALSE(shared->IsObfuscated("viagra", word));
}

}  // namespace
