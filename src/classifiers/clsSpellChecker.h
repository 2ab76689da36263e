#pragma once
// Sorts the words of a text into known and unknown words with the word list of
// "dictionary.data", and names articles, conjunctions, prepositions, pronouns and verbs.
//
// One shared checker loads the lists once (Shared()/Reload()). Every user works on a copy,
// which shares the loaded lists, the connection and the lock with its source. The lists
// are an immutable snapshot: AddWord and DeleteWord build a new one and swap it in under
// a mutex, so readers on other threads never see a list being changed.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "classifiers/clsSpellCheckResult.h"
#include "platform/Database.h"
#include "platform/Text.h"

class clsSpellChecker {
 public:
  clsSpellChecker();  // opens "dictionary.data" and loads its lists
  clsSpellChecker(const clsSpellChecker& source);
  clsSpellChecker& operator=(const clsSpellChecker&) = delete;
  ~clsSpellChecker();

  // The checker every rating and training copies; built on first use.
  static std::shared_ptr<const clsSpellChecker> Shared();
  // Builds a new shared checker from the file and puts it in place of the old one.
  static std::shared_ptr<const clsSpellChecker> Reload();

  void Content(std::string text) { m_strContent = std::move(text); }
  void Run(clsSpellCheckResult& result);
  // The words of the content that Run would call unknown, of those that `asked` selects
  // before a look-up (the others cost no look-up), each handed to `unknown` until it returns
  // true.
  void RunUnknown(const std::function<bool(std::string_view)>& asked,
                  const std::function<bool(std::string_view)>& unknown);
  platform::Database* DB() const;
  void Clear();
  bool AddWord(const std::string& word);
  bool DeleteWord(const std::string& word);
  std::string GetLastError() const { return m_strLastError; }
  void Assert(bool condition, const std::string& message);
  void Lock();
  void Unlock();

  int32_t IsArticle(const std::string& word) const;
  int32_t IsConjunction(const std::string& word) const;
  int32_t IsPreposition(const std::string& word) const;
  int32_t IsPronoun(const std::string& word) const;
  int32_t IsVerb(const std::string& word) const;
  // One lookup for all five: whether any of the tests above gives 1 or more.
  bool IsPartOfSpeech(const std::string& word) const;

  struct Dictionaries {
    text::CIDict<int32_t> m_dictWords;
    text::CIDict<int32_t> m_dictArticles;
    text::CIDict<int32_t> m_dictConjunctions;
    text::CIDict<int32_t> m_dictPrepositions;
    text::CIDict<int32_t> m_dictPronouns;
    text::CIDict<int32_t> m_dictVerbs;
    text::CIDict<int32_t> m_dictPartsOfSpeech;  // the five above in one

    // The bytes (in lower case) of the words of m_dictWords and the length of the longest:
    // a word with another byte or a longer one is unknown without a look-up. Words deleted
    // leave their bytes, which only makes the screen let more words through.
    std::array<bool, 256> m_bWordBytes{};
    size_t m_nLongestWord = 0;
    void NoteWord(std::string_view word);
    bool MayBeWord(std::string_view word) const;
  };

 private:
  struct SharedState;

  template <typename Asked, typename Seen>
  void EachWord(const Asked& asked, const Seen& seen);

  bool CreateDictionary();
  void LoadWords();
  static std::string CleanWord(const std::string& word);
  int32_t FindWord(const std::string& word) const;
  void Refresh();  // takes the current lists of the shared state

  std::string m_strContent;
  std::string m_strLastError;
  std::shared_ptr<SharedState> m_state;
  std::shared_ptr<const Dictionaries> m_dicts;
};
