#pragma once
// Finds listed spam words of "obfuscated.data" written with look-alike characters.
//
// One shared checker loads the list (Shared()/Reload()); every user works on a copy that
// shares the list, the connection and the lock with its source. The list with its compiled
// expressions is an immutable snapshot: Clear, LoadWords, AddWord and DeleteWord build a
// new one and swap it in under a mutex, so a test running on another thread goes on with
// the list it started with. Searches use per-call match data.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Database.h"
#include "platform/Regex.h"

class clsObfuscationPair {
 public:
  clsObfuscationPair(std::string word, std::string expression);
  const std::string& Word() const { return m_strWord; }
  const std::string& Expression() const { return m_strExpression; }
  const platform::Regex& Matcher() const { return m_regEx; }

 private:
  std::string m_strWord;
  std::string m_strExpression;
  platform::Regex m_regEx;  // compiled once, when the pair is made
};

class clsObfuscationChecker {
 public:
  clsObfuscationChecker();  // opens "obfuscated.data" and loads its words
  clsObfuscationChecker(const clsObfuscationChecker& source);
  clsObfuscationChecker& operator=(const clsObfuscationChecker&) = delete;
  ~clsObfuscationChecker();

  // The checker every rating and training copies; built on first use.
  static std::shared_ptr<const clsObfuscationChecker> Shared();
  // Builds a new shared checker from the file and puts it in place of the old one.
  static std::shared_ptr<const clsObfuscationChecker> Reload();

  void LoadWords() const;  // appends the table's words to the shared list
  std::string GetLastError() const { return m_strLastError; }
  platform::Database* DB() const;
  // True when the text holds a listed word in a look-alike form; `word` is then that
  // listed word, and untouched otherwise.
  bool IsObfuscated(std::string_view text, std::string& word) const;
  // False when no listed word can stand in the text, as IsObfuscated screens it before any
  // search: a text for which IsObfuscated would search nothing.
  bool MayBeObfuscated(std::string_view text) const;
  bool AddWord(const std::string& word);
  bool DeleteWord(const std::string& word);
  void Clear();  // empties the shared list (for every copy) and the last-error text
  void Unlock();
  void Lock();

  struct PairList;

 private:
  struct SharedState;

  bool OpenDictionary();
  std::shared_ptr<const PairList> Pairs() const;

  std::string m_strLastError;
  std::shared_ptr<SharedState> m_state;
};
