/*
 * Keeps a list of compiled look-alike expressions and searches texts for them. Copies of a checker
 * share one state, so a change made through one is seen by all, while the last-error text belongs
 * to each object. A change copies the current list, edits the copy and stores it under the state's
 * mutex; a search takes the list once and reads it without that mutex. A cheap screen first picks
 * the words a text may hold, and only their expressions are run.
 */
#include "classifiers/clsObfuscationChecker.h"

#include <filesystem>
#include <mutex>

#include "classifiers/modLookAlikeFilter.h"
#include "classifiers/modObfuscated.h"
#include "core/SharedValue.h"
#include "core/modAssert.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "core/modPreferences.h"
#include "platform/Folders.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"

namespace {
const platform::RegexOptions kLookAlike{.greedy = false};

std::mutex g_sharedMutex;  // one loader at a time
core::SharedValue<const clsObfuscationChecker> g_shared;  // read without the loaders' lock
}  // namespace

// The expression is compiled from the member, as the parameter has been moved from by then;
// m_strExpression must therefore stay declared before m_regEx.
clsObfuscationPair::clsObfuscationPair(std::string word, std::string expression)
    : m_strWord(std::move(word)), m_strExpression(std::move(expression)), m_regEx(m_strExpression, kLookAlike) {}

// The listed words in order, with what a match of each needs, so that a text is searched only
// for the few it may hold, whatever the list's size.
struct clsObfuscationChecker::PairList {
  // Must stay declared before screen, whose initializer reads this member after the parameter was
  // moved into it.
  std::vector<std::shared_ptr<const clsObfuscationPair>> pairs;
  modLookAlikeFilter::ListScreen screen;

  explicit PairList(std::vector<std::shared_ptr<const clsObfuscationPair>> list)
      : pairs(std::move(list)), screen(Analysed(pairs)) {}

  static std::vector<modLookAlikeFilter::Needs> Analysed(
      const std::vector<std::shared_ptr<const clsObfuscationPair>>& pairs) {
    std::vector<modLookAlikeFilter::Needs> needs;
    for (const auto& p : pairs) needs.push_back(modLookAlikeFilter::Analyse(p->Expression()));
    return needs;
  }
};

struct clsObfuscationChecker::SharedState {
  std::mutex mutex;  // guards the changes of list, db and lock; list is read without it
  // Starts as an empty list rather than null, since readers use the loaded pointer unchecked.
  core::SharedValue<const PairList> list{
      std::make_shared<const PairList>(std::vector<std::shared_ptr<const clsObfuscationPair>>{})};
  std::unique_ptr<platform::Database> db;
  std::unique_ptr<platform::NamedLock> lock;
};

clsObfuscationChecker::clsObfuscationChecker() : m_state(std::make_shared<SharedState>()) {
  if (OpenDictionary()) LoadWords();
}

clsObfuscationChecker::clsObfuscationChecker(const clsObfuscationChecker& source)
    : m_strLastError(source.m_strLastError), m_state(source.m_state) {}

clsObfuscationChecker::~clsObfuscationChecker() = default;  // the connection closes with its last holder

std::shared_ptr<const clsObfuscationChecker> clsObfuscationChecker::Shared() {
  if (auto shared = g_shared.load()) return shared;
  return Reload();
}

std::shared_ptr<const clsObfuscationChecker> clsObfuscationChecker::Reload() {
  // Built before the mutex is taken, so reading the file and compiling do not hold it. Copies of
  // the former checker keep their own state and list.
  auto fresh = std::make_shared<const clsObfuscationChecker>();
  std::lock_guard<std::mutex> lock(g_sharedMutex);
  g_shared.store(fresh);
  return fresh;
}

bool clsObfuscationChecker::OpenDictionary() {
  auto item = modPreferences::GetPreferencesFolderItem("obfuscated.data");
  if (!item) return false;
  auto db = std::make_unique<platform::Database>(*item);
  // Comes before Connect, so that the connection finds the file in place.
  modDatabase::PutReferenceFileInPlace(*item, "obfuscated.data");
  bool connected = db->Connect();
  if (!connected) modLog::Log("Error connecting to Obfuscation database, " + db->ErrorMessage());
  std::lock_guard<std::mutex> lock(m_state->mutex);
  // Kept even when connecting failed: a non-null DB() does not prove a connection.
  m_state->db = std::move(db);
  return connected;
}

std::shared_ptr<const clsObfuscationChecker::PairList> clsObfuscationChecker::Pairs() const {
  return m_state->list.load();
}

// The state keeps ownership; the mutex covers fetching the pointer, not its use.
platform::Database* clsObfuscationChecker::DB() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->db.get();
}

// Appends without looking for duplicates: a second call without Clear lists each stored word
// twice.
void clsObfuscationChecker::LoadWords() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!m_state->db) return;
  auto rs = m_state->db->Query("SELECT word FROM words");
  if (!rs) return;
  // Copies only the pointers, so expressions already compiled are reused.
  auto pairs = m_state->list.load()->pairs;
  for (; !rs->AtEnd(); rs->MoveNext()) {
    std::string word = rs->IdxField(1).StringValue();
    pairs.push_back(std::make_shared<const clsObfuscationPair>(word, modObfuscated::GenerateRegEx(word)));
  }
  m_state->list.store(std::make_shared<const PairList>(std::move(pairs)));
}

// Trims a view without copying the text: " ab \r\n" is searched as "ab".
bool clsObfuscationChecker::IsObfuscated(std::string_view text, std::string& word) const {
  std::string_view t = text;  // trimmed as text::Trim trims
  auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!t.empty() && trimmed(t.back())) t.remove_suffix(1);
  while (!t.empty() && trimmed(t.front())) t.remove_prefix(1);
  if (t.empty()) return false;
  // Holding this pointer keeps the indexes from the screen valid while another thread swaps the
  // list.
  auto list = Pairs();
  if (list->pairs.empty()) return false;
  std::vector<size_t> possible = list->screen.Possible(t);
  // When none may match and the rating's time is spent, all are searched, so that their
  // refusal is noted as before.
  if (possible.empty() && platform::Regex::Deadline::Passed()) {
    possible.resize(list->pairs.size());
    for (size_t i = 0; i < possible.size(); ++i) possible[i] = i;
  }
  for (size_t i : possible) {
    if (list->pairs[i]->Matcher().Matches(t)) {
      word = list->pairs[i]->Word();
      return true;
    }
  }
  return false;
}

bool clsObfuscationChecker::MayBeObfuscated(std::string_view text) const {
  auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && trimmed(text.back())) text.remove_suffix(1);
  while (!text.empty() && trimmed(text.front())) text.remove_prefix(1);
  auto list = Pairs();
  return !text.empty() && !list->pairs.empty() && list->screen.Any(text);
}

bool clsObfuscationChecker::AddWord(const std::string& word) {
  modAssert::Assert(!word.empty(), "word zero length");
  // Held from the lookup to the store of the new list, so two threads cannot both find the word
  // absent or overwrite each other's list.
  std::unique_lock<std::mutex> lock(m_state->mutex);
  platform::Database* db = m_state->db.get();
  if (db == nullptr) return false;
  auto rs = db->Query("SELECT word FROM words WHERE word = ?", {word});
  if (rs && !rs->AtEnd()) {
    m_strLastError = word + " already exists";
    return false;
  }
  db->Execute("INSERT INTO words VALUES(?)", {word});
  bool ok = !db->Error();
  // Read before Commit, so that it tells of the INSERT.
  std::string failure = "error adding word, (" + std::to_string(db->ErrorCode()) + ") " + db->ErrorMessage();
  db->Commit();
  auto pairs = m_state->list.load()->pairs;
  pairs.push_back(std::make_shared<const clsObfuscationPair>(word, modObfuscated::GenerateRegEx(word)));
  m_state->list.store(std::make_shared<const PairList>(std::move(pairs)));
  // Released first, so that a failing assertion is not handled under the mutex.
  lock.unlock();
  modAssert::Assert(ok, failure);
  m_strLastError = word + " added";
  return true;
}

bool clsObfuscationChecker::DeleteWord(const std::string& word) {
  modAssert::Assert(!word.empty(), "word zero length");
  std::unique_lock<std::mutex> lock(m_state->mutex);
  platform::Database* db = m_state->db.get();
  if (db == nullptr) return false;
  auto rs = db->Query("SELECT word FROM words WHERE word = ?", {word});
  if (rs && rs->AtEnd()) {
    m_strLastError = word + " does not exist";
    return false;
  }
  db->Execute("DELETE FROM words WHERE word = ?", {word});
  bool ok = !db->Error();
  std::string failure = "error deleting word, (" + std::to_string(db->ErrorCode()) + ") " + db->ErrorMessage();
  db->Commit();
  std::string expression = modObfuscated::GenerateRegEx(word);
  auto pairs = m_state->list.load()->pairs;
  bool removed = false;
  for (auto it = pairs.begin(); it != pairs.end(); ++it) {
    // Pairs are compared by expression, not by spelling, and only the first match goes.
    if ((*it)->Expression() == expression) {
      pairs.erase(it);
      removed = true;
      break;
    }
  }
  // Without a removal the old list stays, which saves building the screen again.
  if (removed) m_state->list.store(std::make_shared<const PairList>(std::move(pairs)));
  lock.unlock();
  modAssert::Assert(ok, failure);
  // A word in the table but not in the list, as after Clear, leaves the former text.
  if (removed) m_strLastError = word + " deleted";
  return true;
}

// The table and connection stay, so LoadWords can fill the list again.
void clsObfuscationChecker::Clear() {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->list.store(std::make_shared<const PairList>(std::vector<std::shared_ptr<const clsObfuscationPair>>{}));
  }
  m_strLastError.clear();
}

void clsObfuscationChecker::Lock() {
  platform::NamedLock* named;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (!m_state->lock) m_state->lock = std::make_unique<platform::NamedLock>("protectobfuscationchecker");
    named = m_state->lock.get();
  }
  // Entered after the mutex is released: waiting here with it held would keep the holder from
  // getting through Unlock, which needs the same mutex.
  named->Enter();
}

void clsObfuscationChecker::Unlock() {
  platform::NamedLock* named;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    named = m_state->lock.get();
  }
  // Without an earlier Lock there is no named lock yet, and the call does nothing.
  if (named != nullptr && named->Held()) named->Leave();
}
