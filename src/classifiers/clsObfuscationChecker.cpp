#include "classifiers/clsObfuscationChecker.h"

#include <filesystem>
#include <atomic>
#include <mutex>

#include "classifiers/modLookAlikeFilter.h"
#include "classifiers/modObfuscated.h"
#include "core/modAssert.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "core/modPreferences.h"
#include "platform/Folders.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"

namespace {
const platform::RegexOptions kLookAlike{.greedy = false};
// The combined expression runs for every unknown word of every message.
const platform::RegexOptions kLookAlikeCombined{.greedy = false, .jit = true};

// Above this many text bytes times listed words, the combined pre-test could reach the
// regex match limit where the single expressions would not; each expression then runs alone.
constexpr size_t kCombinedBudget = 200000;

// Expressions that cannot stand as one branch of a combined expression without changing
// its meaning (back references, quoting to the end, inline verbs and conditions).
bool Combinable(const clsObfuscationPair& pair) {
  const std::string& e = pair.Expression();
  if (e.empty() || !pair.Matcher().Valid()) return false;
  if (e.find("(?") != std::string::npos || e.find("(*") != std::string::npos) return false;
  for (size_t i = 0; i + 1 < e.size(); ++i) {
    if (e[i] != '\\') continue;
    char n = e[i + 1];
    if ((n >= '0' && n <= '9') || n == 'g' || n == 'k' || n == 'Q' || n == 'E') return false;
    ++i;
  }
  return true;
}

std::mutex g_sharedMutex;  // one loader at a time
std::atomic<std::shared_ptr<const clsObfuscationChecker>> g_shared;  // read without a lock
}  // namespace

clsObfuscationPair::clsObfuscationPair(std::string word, std::string expression)
    : m_strWord(std::move(word)), m_strExpression(std::move(expression)), m_regEx(m_strExpression, kLookAlike) {}

// The listed words in order, with one combined expression that tells in one search
// whether any of the combinable ones matches, so most texts cost a single search, and
// what a match of each needs, so that most texts cost none.
struct clsObfuscationChecker::PairList {
  std::vector<std::shared_ptr<const clsObfuscationPair>> pairs;
  std::vector<bool> combined;
  modLookAlikeFilter::ListScreen screen;
  size_t combinedCount = 0;
  platform::Regex any;

  explicit PairList(std::vector<std::shared_ptr<const clsObfuscationPair>> list)
      : pairs(std::move(list)), screen(Analysed(pairs)) {
    std::string pattern;
    for (const auto& p : pairs) {
      bool c = Combinable(*p);
      combined.push_back(c);
      if (!c) continue;
      if (!pattern.empty()) pattern += '|';
      pattern += "(?:" + p->Expression() + ")";
      ++combinedCount;
    }
    if (combinedCount > 0 && !any.Compile(pattern, kLookAlikeCombined)) {
      combined.assign(pairs.size(), false);
      combinedCount = 0;
    }
  }

  static std::vector<modLookAlikeFilter::Needs> Analysed(
      const std::vector<std::shared_ptr<const clsObfuscationPair>>& pairs) {
    std::vector<modLookAlikeFilter::Needs> needs;
    for (const auto& p : pairs) needs.push_back(modLookAlikeFilter::Analyse(p->Expression()));
    return needs;
  }
};

struct clsObfuscationChecker::SharedState {
  std::mutex mutex;  // guards the changes of list, db and lock; list is read without it
  std::atomic<std::shared_ptr<const PairList>> list{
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
  auto fresh = std::make_shared<const clsObfuscationChecker>();
  std::lock_guard<std::mutex> lock(g_sharedMutex);
  g_shared.store(fresh);
  return fresh;
}

bool clsObfuscationChecker::OpenDictionary() {
  auto item = modPreferences::GetPreferencesFolderItem("obfuscated.data");
  if (!item) return false;
  auto db = std::make_unique<platform::Database>(*item);
  modDatabase::PutReferenceFileInPlace(*item, "obfuscated.data");
  bool connected = db->Connect();
  if (!connected) modLog::Log("Error connecting to Obfuscation database, " + db->ErrorMessage());
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->db = std::move(db);
  return connected;
}

std::shared_ptr<const clsObfuscationChecker::PairList> clsObfuscationChecker::Pairs() const {
  return m_state->list.load();
}

platform::Database* clsObfuscationChecker::DB() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->db.get();
}

void clsObfuscationChecker::LoadWords() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!m_state->db) return;
  auto rs = m_state->db->Query("SELECT word FROM words");
  if (!rs) return;
  auto pairs = m_state->list.load()->pairs;
  for (; !rs->AtEnd(); rs->MoveNext()) {
    std::string word = rs->IdxField(1).StringValue();
    pairs.push_back(std::make_shared<const clsObfuscationPair>(word, modObfuscated::GenerateRegEx(word)));
  }
  m_state->list.store(std::make_shared<const PairList>(std::move(pairs)));
}

bool clsObfuscationChecker::IsObfuscated(std::string_view text, std::string& word) const {
  std::string_view t = text;  // trimmed as text::Trim trims
  auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!t.empty() && trimmed(t.back())) t.remove_suffix(1);
  while (!t.empty() && trimmed(t.front())) t.remove_prefix(1);
  if (t.empty()) return false;
  auto list = Pairs();
  if (list->pairs.empty()) return false;
  bool useCombined = list->combinedCount > 0 && t.size() * list->combinedCount <= kCombinedBudget;
  // Only the expressions the text may match are searched; when none may and the rating's
  // time is spent, all are, so that their refusal is noted as before.
  const modLookAlikeFilter::ListScreen& screen = list->screen;
  const size_t first = screen.FirstPossible(t, 0);
  const bool spent = first == screen.npos && platform::Regex::Deadline::Passed();
  if (first == screen.npos && !spent) return false;
  bool combinedMay = spent;
  for (size_t i = first; !combinedMay && i != screen.npos; i = screen.FirstPossible(t, i + 1)) {
    combinedMay = list->combined[i];
  }
  bool anyCombined = useCombined && combinedMay && list->any.Matches(t);
  const size_t count = list->pairs.size();
  for (size_t i = spent ? 0 : first; i < count; i = spent ? i + 1 : screen.FirstPossible(t, i + 1)) {
    if (useCombined && list->combined[i] && !anyCombined) continue;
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
  return !text.empty() && !list->pairs.empty() && list->screen.FirstPossible(text, 0) != list->screen.npos;
}

bool clsObfuscationChecker::AddWord(const std::string& word) {
  modAssert::Assert(!word.empty(), "word zero length");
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
  std::string failure = "error adding word, (" + std::to_string(db->ErrorCode()) + ") " + db->ErrorMessage();
  db->Commit();
  auto pairs = m_state->list.load()->pairs;
  pairs.push_back(std::make_shared<const clsObfuscationPair>(word, modObfuscated::GenerateRegEx(word)));
  m_state->list.store(std::make_shared<const PairList>(std::move(pairs)));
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
    if ((*it)->Expression() == expression) {
      pairs.erase(it);
      removed = true;
      break;
    }
  }
  if (removed) m_state->list.store(std::make_shared<const PairList>(std::move(pairs)));
  lock.unlock();
  modAssert::Assert(ok, failure);
  if (removed) m_strLastError = word + " deleted";
  return true;
}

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
  named->Enter();
}

void clsObfuscationChecker::Unlock() {
  platform::NamedLock* named;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    named = m_state->lock.get();
  }
  if (named != nullptr && named->Held()) named->Leave();
}
