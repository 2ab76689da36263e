/*
 * Holds word lists loaded from a database and checks a text against them. The text set by Content
 * is normalised, cut at blanks and cleaned word by word in EachWord, which feeds both Run and
 * RunUnknown. Copies of a checker share one SharedState, but each reads through its own m_dicts, a
 * snapshot that Refresh takes from that state. AddWord and DeleteWord change the table, then
 * publish a changed copy of the lists; other checkers see it after their next Refresh.
 */
#include "classifiers/clsSpellChecker.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include "core/SharedValue.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "platform/NamedLock.h"

struct clsSpellChecker::SharedState {
  std::mutex mutex;  // guards the changes of dicts, db and lock; dicts is read without it
  // Starts as an empty snapshot, not null: when the database does not open, lookups still have
  // lists to read and find nothing.
  core::SharedValue<const Dictionaries> dicts{std::make_shared<const Dictionaries>()};
  std::unique_ptr<platform::Database> db;
  std::unique_ptr<platform::NamedLock> lock;
};

namespace {
constexpr std::string_view kStripCharacters = ".,?:;'`!()[]{}\"";

std::mutex g_sharedMutex;  // one loader at a time
core::SharedValue<const clsSpellChecker> g_shared;  // read without the loaders' lock

// 0 can stand for "not in the list" because stored numbers start at 1.
int32_t Lookup(const text::CIDict<int32_t>& dict, const std::string& word) {
  auto it = dict.find(word);
  return it == dict.end() ? 0 : it->second;
}

// Replaces every "(s)", then every "'s", ignoring case, by a small "s", and every line end
// (CR LF, CR or LF) by one blank: the result of one pass for each, as text::ReplaceAll would
// do them, made in one pass that reads the first replacement's output as it goes.
std::string Normalise(const std::string& content) {
  auto isS = [](char c) { return c == 's' || c == 'S'; };
  const size_t n = content.size();
  // The character that the first replacement makes at i, and where the next one starts.
  auto unit = [&](size_t i, size_t& after) {
    if (content[i] == '(' && i + 2 < n && isS(content[i + 1]) && content[i + 2] == ')') {
      after = i + 3;
      return 's';
    }
    after = i + 1;
    return content[i];
  };
  auto plain = [](char c) { return c != '(' && c != '\'' && c != '\r' && c != '\n'; };
  std::string out;
  // No replacement is longer than what it replaces, so n characters are enough.
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n && plain(content[run])) ++run;  // characters that neither replacement touches
    out.append(content, i, run - i);
    i = run;
    if (i >= n) break;
    size_t after = 0;
    const char c = unit(i, after);
    // The second character is also read through unit, so a mark made by the first replacement can
    // complete the second: in "dog'(s)" the apostrophe is followed by "(s)", read as "s", and the
    // pair becomes one "s", giving "dogs". CR LF is taken as a pair here too, or it would give two
    // blanks.
    if ((c == '\'' || c == '\r') && after < n) {
      size_t next = 0;
      const char d = unit(after, next);
      if ((c == '\'' && isS(d)) || (c == '\r' && d == '\n')) {
        out.push_back(c == '\'' ? 's' : ' ');
        i = next;
        continue;
      }
    }
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    i = after;
  }
  return out;
}

// What CleanView removes: 1 white space from both ends, then 2 strip characters from the
// end and then from the front.
constexpr std::array<uint8_t, 256> kCleaned = [] {
  std::array<uint8_t, 256> t{};
  for (char c : {' ', '\t', '\v', '\f'}) t[static_cast<unsigned char>(c)] = 1;
  for (char c : kStripCharacters) t[static_cast<unsigned char>(c)] = 2;
  return t;
}();

// The result points into the caller's text and is empty when nothing but removable characters was
// there. White space goes first, so a tab before a quoted word does not shield the quote: tab,
// "word", comma ends as word. White space uncovered by the later stripping stays.
std::string_view CleanView(std::string_view w) {
  auto is = [](char c, uint8_t kind) { return kCleaned[static_cast<unsigned char>(c)] == kind; };
  while (!w.empty() && is(w.front(), 1)) w.remove_prefix(1);
  while (!w.empty() && is(w.back(), 1)) w.remove_suffix(1);
  while (!w.empty() && is(w.back(), 2)) w.remove_suffix(1);
  while (!w.empty() && is(w.front(), 2)) w.remove_prefix(1);
  return w;
}
}  // namespace

clsSpellChecker::clsSpellChecker() : m_state(std::make_shared<SharedState>()) {
  if (CreateDictionary()) LoadWords();
  Refresh();
}

// Takes the state's current lists instead of the source's m_dicts, so a copy of a long-lived
// checker also knows words added since that one last refreshed.
clsSpellChecker::clsSpellChecker(const clsSpellChecker& source)
    : m_strContent(source.m_strContent), m_strLastError(source.m_strLastError), m_state(source.m_state) {
  Refresh();
}

clsSpellChecker::~clsSpellChecker() = default;  // the connection closes with its last holder

std::shared_ptr<const clsSpellChecker> clsSpellChecker::Shared() {
  if (auto shared = g_shared.load()) return shared;
  return Reload();
}

// The new checker has a SharedState of its own. Copies of the previous one keep their old lists,
// connection and lock; only copies made from the new one use the reloaded lists.
std::shared_ptr<const clsSpellChecker> clsSpellChecker::Reload() {
  auto fresh = std::make_shared<const clsSpellChecker>();
  std::lock_guard<std::mutex> lock(g_sharedMutex);
  g_shared.store(fresh);
  return fresh;
}

void clsSpellChecker::Refresh() { m_dicts = m_state->dicts.load(); }

bool clsSpellChecker::CreateDictionary() {
  auto db = modDatabase::OpenDictionary();
  if (!db) return false;
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->db = std::move(db);
  return true;
}

void clsSpellChecker::LoadWords() {
  auto dicts = std::make_shared<Dictionaries>();
  struct Table {
    const char* sql;
    text::CIDict<int32_t>* dict;
  };
  const Table tables[] = {
      {"SELECT word FROM words", &dicts->m_dictWords},
      {"SELECT word FROM articles", &dicts->m_dictArticles},
      {"SELECT word FROM conjunctions", &dicts->m_dictConjunctions},
      {"SELECT word FROM prepositions", &dicts->m_dictPrepositions},
      {"SELECT word FROM pronouns", &dicts->m_dictPronouns},
      {"SELECT word FROM verbs", &dicts->m_dictVerbs},
  };
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->db) {
    for (const auto& t : tables) {
      // Counts from 1 in each table. The rows "the", "a", "The" leave two keys: "the" with 3 and
      // "a" with 2.
      int32_t number = 0;
      // A later row with the same word (any letter case) gives the key its number.
      m_state->db->ForEach(t.sql, {}, [&](const std::vector<platform::DbValue>& row) {
        (*t.dict)[row.empty() ? std::string() : row[0].StringValue()] = ++number;
      });
    }
  }
  // Only the word list feeds the screen, as MayBeWord guards lookups in that list alone.
  for (const auto& [word, number] : dicts->m_dictWords) dicts->NoteWord(word);
  for (const auto* d : {&dicts->m_dictArticles, &dicts->m_dictConjunctions, &dicts->m_dictPrepositions,
                        &dicts->m_dictPronouns, &dicts->m_dictVerbs}) {
    // A word found in several lists keeps the number of the first; IsPartOfSpeech only asks
    // whether it is above 0.
    for (const auto& [word, number] : *d) dicts->m_dictPartsOfSpeech.emplace(word, number);
  }
  m_state->dicts.store(std::move(dicts));
}

std::string clsSpellChecker::CleanWord(const std::string& word) { return std::string(CleanView(word)); }

// Each word of the content, cleaned, that `asked` selects, handed to `seen` with whether the
// dictionary knows it, until `seen` returns true.
template <typename Asked, typename Seen>
void clsSpellChecker::EachWord(const Asked& asked, const Seen& seen) {
  if (m_strContent.empty()) return;
  m_strContent = Normalise(m_strContent);
  // Taken once before the loop, so one run judges all its words by the same lists even if another
  // thread adds a word meanwhile.
  Refresh();
  std::string_view rest = m_strContent;
  std::string word;  // one buffer for the lookups
  while (true) {
    const size_t blank = rest.find(' ');
    const std::string_view cleaned = CleanView(rest.substr(0, blank));
    // Two blanks in a row, or a piece of punctuation only, give an empty word, which is skipped.
    if (!cleaned.empty() && asked(cleaned)) {
      bool known = false;
      if (m_dicts->MayBeWord(cleaned)) {
        word.assign(cleaned);
        known = Lookup(m_dicts->m_dictWords, word) != 0;
      }
      if (seen(cleaned, known)) return;
    }
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
}

// Appends to the result without clearing it; a repeated word is added each time it occurs.
void clsSpellChecker::Run(clsSpellCheckResult& result) {
  EachWord([](std::string_view) { return true; },
           [&result](std::string_view cleaned, bool known) {
             if (known) {
               result.AddGood(cleaned);
             } else {
               result.AddBad(cleaned);
             }
             return false;
           });
}

void clsSpellChecker::RunUnknown(const std::function<bool(std::string_view)>& asked,
                                 const std::function<bool(std::string_view)>& unknown) {
  // A known word returns false without calling `unknown`, so the walk goes on.
  EachWord(asked, [&unknown](std::string_view cleaned, bool known) { return !known && unknown(cleaned); });
}

platform::Database* clsSpellChecker::DB() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->db.get();
}

void clsSpellChecker::Clear() {
  m_strContent.clear();
  m_strLastError.clear();
}

// A false condition does not stop the caller; it is logged and kept as the last error. A true one
// overwrites the earlier error with "success".
void clsSpellChecker::Assert(bool condition, const std::string& message) {
  if (condition) {
    m_strLastError = "success";
    return;
  }
  modLog::Log("Warning, assertion fails - " + message);
  m_strLastError = message;
}

bool clsSpellChecker::AddWord(const std::string& word) {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  platform::Database* db = m_state->db.get();
  if (db == nullptr || !db->Connected()) return false;
  // Assert may write to the log, so the mutex is not held across it. The db pointer stays good, as
  // the connection is set only during construction.
  lock.unlock();
  Assert(!word.empty(), "word zero length");
  lock.lock();

  auto rs = db->Query("SELECT word FROM words WHERE word = ?", {word});
  if (rs && !rs->AtEnd()) {
    m_strLastError = word + " already exists";
    return false;
  }
  db->Execute("INSERT INTO words VALUES(?)", {word});
  bool failed = db->Error();
  // The error is read before Commit, so that it is the one left by the INSERT.
  std::string failure = "error adding word, (" + std::to_string(db->ErrorCode()) + ") " + db->ErrorMessage();
  db->Commit();
  // The published lists may be in use by readers and are never edited. Copying them under the
  // mutex keeps two writers from losing each other's words.
  auto dicts = std::make_shared<Dictionaries>(*m_state->dicts.load());
  dicts->m_dictWords[word] = static_cast<int32_t>(dicts->m_dictWords.bucket_count()) + 1;
  // Without this the screen could reject the new word before any lookup: with a longest word of 5
  // letters, "banana" would stay unknown until the limit rises to 6.
  dicts->NoteWord(word);
  m_state->dicts.store(dicts);
  m_dicts = std::move(dicts);
  lock.unlock();
  Assert(!failed, failure);
  m_strLastError = word + " added";
  return true;
}

bool clsSpellChecker::DeleteWord(const std::string& word) {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  platform::Database* db = m_state->db.get();
  if (db == nullptr || !db->Connected()) return false;
  lock.unlock();
  Assert(!word.empty(), "word zero length");
  lock.lock();

  auto rs = db->Query("SELECT word FROM words WHERE word = ?", {word});
  if (rs && rs->AtEnd()) {
    m_strLastError = word + " does not exist";
    return false;
  }
  db->Execute("DELETE FROM words WHERE word = ?", {word});
  bool failed = db->Error();
  std::string failure = "error deleting word, (" + std::to_string(db->ErrorCode()) + ") " + db->ErrorMessage();
  db->Commit();
  auto dicts = std::make_shared<Dictionaries>(*m_state->dicts.load());
  // Only the word list loses the entry; the part-of-speech lists come from their own tables and
  // answer as before.
  dicts->m_dictWords.erase(word);
  m_state->dicts.store(dicts);
  m_dicts = std::move(dicts);
  lock.unlock();
  Assert(!failed, failure);
  m_strLastError = word + " deleted";
  return true;
}

void clsSpellChecker::Lock() {
  platform::NamedLock* named;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (!m_state->lock) m_state->lock = std::make_unique<platform::NamedLock>("protectspellchecker");
    named = m_state->lock.get();
  }
  // Entered after the mutex is released: a wait here while holding it would block Unlock, which
  // needs the same mutex, and so the holder could not let go.
  named->Enter();
}

void clsSpellChecker::Unlock() {
  platform::NamedLock* named;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    named = m_state->lock.get();
  }
  // Does nothing when no checker sharing this state has called Lock yet, or when the lock is not
  // held.
  if (named != nullptr && named->Held()) named->Leave();
}

void clsSpellChecker::Dictionaries::NoteWord(std::string_view word) {
  for (char c : word) m_bWordBytes[static_cast<unsigned char>(text::LowerChar(c))] = true;
  m_nLongestWord = std::max(m_nLongestWord, word.size());
}

// False is final, true only means that a lookup must decide. With "cat" and "dog" noted, "cats"
// fails by length and "cab" by its b, while "cog" passes and is rejected by the lookup.
bool clsSpellChecker::Dictionaries::MayBeWord(std::string_view word) const {
  if (word.size() > m_nLongestWord) return false;
  for (char c : word) {
    if (!m_bWordBytes[static_cast<unsigned char>(text::LowerChar(c))]) return false;
  }
  return true;
}

// The word is looked up as given, without the cleaning EachWord does, so a trailing comma makes it
// unknown. The part-of-speech tests below do the same.
int32_t clsSpellChecker::FindWord(const std::string& word) const {
  return m_dicts->MayBeWord(word) ? Lookup(m_dicts->m_dictWords, word) : 0;
}
int32_t clsSpellChecker::IsArticle(const std::string& word) const { return Lookup(m_dicts->m_dictArticles, word); }
int32_t clsSpellChecker::IsConjunction(const std::string& word) const {
  return Lookup(m_dicts->m_dictConjunctions, word);
}
int32_t clsSpellChecker::IsPreposition(const std::string& word) const {
  return Lookup(m_dicts->m_dictPrepositions, word);
}
int32_t clsSpellChecker::IsPronoun(const std::string& word) const { return Lookup(m_dicts->m_dictPronouns, word); }
int32_t clsSpellChecker::IsVerb(const std::string& word) const { return Lookup(m_dicts->m_dictVerbs, word); }
bool clsSpellChecker::IsPartOfSpeech(const std::string& word) const {
  return Lookup(m_dicts->m_dictPartsOfSpeech, word) > 0;
}
