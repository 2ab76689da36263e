#include "classifiers/clsCorvian.h"

#include <algorithm>
#include <bitset>
#include <functional>
#include <optional>
#include <sstream>
#include <tuple>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "classifiers/clsCountry.h"
#include "classifiers/clsObfuscationChecker.h"
#include "classifiers/clsSpellChecker.h"
#include "classifiers/modObfuscated.h"
#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "core/modLog.h"
#include "dns/modDNSHelpers.h"
#include "parsing/clsMessageParser.h"
#include "parsing/clsURIFinder.h"
#include "parsing/modHTMLHelpers.h"
#include "platform/Digest.h"
#include "platform/NamedLock.h"

namespace {
// Rewrites one word table: one insert statement, prepared once and run per word.
bool RewriteWords(platform::Database& db, const char* table, const clsCorvian::WordCounts& counts) {
  if (!db.Execute(std::string("DELETE FROM ") + table)) return false;
  platform::Statement insert = db.PrepareStatement(std::string("INSERT INTO ") + table + " (word, weight) VALUES (?, ?)");
  bool ok = insert.Valid();
  counts.ForEach([&](const std::string& word, int32_t count) {
    if (ok) ok = insert.Run({word, count});
  });
  return ok;
}

// Writes only the words changed on top of the snapshot whose rows the table still holds
// one for one: the same rows and counts as a rewrite.
bool WriteChangedWords(platform::Database& db, const char* table, const clsCorvian::WordCounts& counts) {
  const std::string name = table;
  if (!db.Execute("CREATE INDEX IF NOT EXISTS " + name + "ByWord ON " + name + " (word)")) return false;
  platform::Statement update = db.PrepareStatement("UPDATE " + name + " SET weight = ? WHERE word = ?");
  platform::Statement insert = db.PrepareStatement("INSERT INTO " + name + " (word, weight) VALUES (?, ?)");
  platform::Statement remove = db.PrepareStatement("DELETE FROM " + name + " WHERE word = ?");
  bool ok = update.Valid() && insert.Valid() && remove.Valid();
  counts.ForEachChange([&](const std::string& word, const std::optional<int32_t>& count, bool stored) {
    if (!ok) return;
    if (!count) ok = !stored || remove.Run({word});
    else if (stored) ok = update.Run({*count, word});
    else ok = insert.Run({word, *count});
  });
  return ok;
}
}  // namespace

// ---- word counts -----------------------------------------------------------------------

void clsCorvian::WordCounts::Base(std::shared_ptr<const modWordTables::WordCounts> base,
                                  std::shared_ptr<const modWordTables::WordChanges> saved) {
  m_base = std::move(base);
  m_saved = saved ? std::move(saved) : std::make_shared<const modWordTables::WordChanges>();
  m_changes.clear();
}

std::optional<int32_t> clsCorvian::WordCounts::Stored(const std::string& word) const {
  if (!m_saved->empty()) {
    auto s = m_saved->find(word);
    if (s != m_saved->end()) return s->second;
  }
  auto it = m_base->find(word);
  if (it == m_base->end()) return std::nullopt;
  return it->second;
}

const std::string& clsCorvian::WordCounts::Spelling(const std::string& word) const {
  auto s = m_saved->find(word);
  if (s != m_saved->end()) return s->first;
  auto it = m_base->find(word);
  return it == m_base->end() ? word : it->first;
}

int32_t clsCorvian::WordCounts::Find(const std::string& word) const {
  if (!m_changes.empty()) {  // a rating changes nothing: one lookup per word, not three
    auto change = m_changes.find(word);
    if (change != m_changes.end()) return change->second.value_or(0);
  }
  return Stored(word).value_or(0);
}

void clsCorvian::WordCounts::Store(const std::string& word, int64_t count) {
  int32_t current = Find(word);
  Set(word, current == 0 ? modWordTables::ToInt32(count) : modWordTables::AddCapped(current, count));
}

void clsCorvian::WordCounts::Set(const std::string& word, int32_t count) {
  auto change = m_changes.find(word);
  if (change != m_changes.end()) {
    change->second = count;
    return;
  }
  // A word met again in other letter case keeps the spelling it was first stored with.
  m_changes.emplace(Spelling(word), count);
}

void clsCorvian::WordCounts::Delete(const std::string& word) {
  auto change = m_changes.find(word);
  if (Stored(word)) {
    if (change != m_changes.end()) {
      change->second.reset();
    } else {
      m_changes.emplace(Spelling(word), std::nullopt);
    }
  } else if (change != m_changes.end()) {
    m_changes.erase(change);
  }
}

void clsCorvian::WordCounts::TakeOne(const std::string& word) {
  const int32_t count = Find(word);
  if (count <= 1) {
    Delete(word);
  } else {
    Set(word, count - 1);
  }
}

size_t clsCorvian::WordCounts::Size() const {
  size_t n = m_base->size();
  for (const auto& [word, count] : *m_saved) {
    const bool inBase = m_base->count(word) > 0;
    if (inBase && !count) --n;
    if (!inBase && count) ++n;
  }
  for (const auto& [word, count] : m_changes) {
    const bool stored = Stored(word).has_value();
    if (stored && !count) --n;
    if (!stored && count) ++n;
  }
  return n;
}

std::pair<std::shared_ptr<const modWordTables::WordCounts>, std::shared_ptr<const modWordTables::WordChanges>>
clsCorvian::WordCounts::AsSaved() const {
  if (m_changes.empty()) return {m_base, m_saved};
  // Saved words are layered while they are few; then the table is made whole again.
  constexpr size_t kMaxLayered = 4096;
  if (m_saved->size() + m_changes.size() <= kMaxLayered) {
    auto saved = std::make_shared<modWordTables::WordChanges>(*m_saved);
    for (const auto& [word, count] : m_changes) (*saved)[word] = count;
    return {m_base, std::move(saved)};
  }
  // A copy of the table keeps its nodes' hashes: far cheaper than inserting every word anew.
  auto whole = std::make_shared<modWordTables::WordCounts>(*m_base);
  for (const auto* layer : {m_saved.get(), &m_changes}) {
    for (const auto& [word, count] : *layer) {
      if (count) {
        (*whole)[word] = *count;
      } else {
        whole->erase(word);
      }
    }
  }
  return {std::move(whole), std::make_shared<const modWordTables::WordChanges>()};
}

// ---- the filter's life -----------------------------------------------------------------

clsCorvian::clsCorvian() {
  LoadGoodDictionary();
  LoadBadDictionary();
  LoadStats();
}

clsCorvian::~clsCorvian() {
  if (!m_bDirty) return;
  try {
    Save();
  } catch (...) {
    modLog::Log("Corvian Filter Exception");
  }
}

std::shared_ptr<const modWordTables::Snapshot> clsCorvian::Tables() {
  // The three loads of one filter read one snapshot.
  if (!m_tables) m_tables = modWordTables::Current();
  return m_tables;
}

void clsCorvian::Start(std::shared_ptr<const modWordTables::Snapshot> tables) {
  m_tables = std::move(tables);
  m_bLoadFailed = m_tables->goodFailed || m_tables->badFailed || m_tables->statsFailed;
  m_dictGood.Base(m_tables->good, m_tables->goodSaved);
  m_dictBad.Base(m_tables->bad, m_tables->badSaved);
  m_nTotalMessages = m_tables->hasStats ? m_tables->totalMessages : 0;
  m_nTotalSpam = m_tables->hasStats ? m_tables->totalSpam : 0;
  m_nTotalHam = m_tables->hasStats ? m_tables->totalHam : 0;
}

void clsCorvian::LoadGoodDictionary() {
  auto tables = Tables();
  if (tables->goodFailed) m_bLoadFailed = true;
  if (m_dictGood.Size() == 0) {
    m_dictGood.Base(tables->good, tables->goodSaved);
  } else {
    WordCounts stored;
    stored.Base(tables->good, tables->goodSaved);
    stored.ForEach([&](const std::string& word, int32_t count) { m_dictGood.Store(word, count); });
  }
}

void clsCorvian::LoadBadDictionary() {
  auto tables = Tables();
  if (tables->badFailed) m_bLoadFailed = true;
  if (m_dictBad.Size() == 0) {
    m_dictBad.Base(tables->bad, tables->badSaved);
  } else {
    WordCounts stored;
    stored.Base(tables->bad, tables->badSaved);
    stored.ForEach([&](const std::string& word, int32_t count) { m_dictBad.Store(word, count); });
  }
}

void clsCorvian::LoadStats() {
  auto tables = Tables();
  if (tables->statsFailed) m_bLoadFailed = true;
  if (!tables->hasStats) return;
  m_nTotalMessages = tables->totalMessages;
  m_nTotalSpam = tables->totalSpam;
  m_nTotalHam = tables->totalHam;
}

bool clsCorvian::Save() { return Write(kBad | kGood | kStats, nullptr); }
bool clsCorvian::SaveBad() { return Write(kBad, nullptr); }
bool clsCorvian::SaveGood() { return Write(kGood, nullptr); }
bool clsCorvian::SaveStats() { return Write(kStats, nullptr); }
bool clsCorvian::SaveWith(const Also& also) {
  if (Write(kBad | kGood | kStats, also)) return true;
  m_bDirty = false;
  return false;
}

bool clsCorvian::Write(int tables, const Also& also) {
  platform::NamedLockGuard guard("protectbrisko");
  // Another save may have landed since this filter was built (while it waited for the lock):
  // a training that has counted nothing yet counts on top of it.
  const bool untouched = !m_bDirty && !m_dictBad.Changed() && !m_dictGood.Changed() && m_tables &&
                         m_nTotalMessages == (m_tables->hasStats ? m_tables->totalMessages : 0);
  if (also && untouched && !modWordTables::IsCurrent(m_tables)) Start(modWordTables::Current());
  if (m_bLoadFailed) {
    modLog::Log("Corvian word tables not saved: they could not be loaded.");
    return false;
  }
  auto db = modDatabase::OpenBriskoDatabase();
  // One transaction: a reader sees the old tables or the new ones, never a half.
  bool ok = db->Begin();
  // While the file holds the snapshot this filter started from, only the changed rows
  // are written; after another save (or with rows that a load merged) every row is.
  const auto before = m_tables;
  const bool unchanged = ok && before && modWordTables::IsCurrent(before);
  // The file counts the changes to the word tables, so that other commits keep snapshots.
  if (ok) ok = modWordTables::CountChanges(*db);
  // The rest of the training goes first: it may still count messages in this filter.
  if (ok && also) {
    ok = also(*db);
    if (!m_bDirty) tables = 0;  // it trained nothing: the tables stay as they are
  }
  const bool badRows = unchanged && before->badExact;
  const bool goodRows = unchanged && before->goodExact;
  if (ok && (tables & kBad)) {
    ok = badRows ? WriteChangedWords(*db, "BadWords", m_dictBad) : RewriteWords(*db, "BadWords", m_dictBad);
  }
  if (ok && (tables & kGood)) {
    ok = goodRows ? WriteChangedWords(*db, "GoodWords", m_dictGood) : RewriteWords(*db, "GoodWords", m_dictGood);
  }
  if (ok && (tables & kStats)) {
    ok = db->Execute("DELETE FROM TotalMessages") &&
         db->Execute("INSERT INTO TotalMessages (total, spam, ham) VALUES (?, ?, ?)",
                     {m_nTotalMessages, m_nTotalSpam, m_nTotalHam});
  }
  const int64_t changes = ok ? modWordTables::CountedChanges(*db) : -1;
  if (ok) ok = db->Commit();
  if (!ok) {
    std::string reason = db->ErrorMessage();
    modLog::Log("Error saving Corvian word tables, " + reason);
    db->Rollback();
    return false;
  }
  // With all three written the file holds exactly this filter's tables: they become the
  // snapshot the next filter starts from, so this save makes no filter read the file again.
  if ((tables & kBad) && (tables & kGood) && (tables & kStats)) {
    auto after = std::make_shared<modWordTables::Snapshot>();
    std::tie(after->bad, after->badSaved) = m_dictBad.AsSaved();
    std::tie(after->good, after->goodSaved) = m_dictGood.AsSaved();
    after->hasStats = true;
    after->totalMessages = m_nTotalMessages;
    after->totalSpam = m_nTotalSpam;
    after->totalHam = m_nTotalHam;
    after->badExact = after->goodExact = true;
    after->changes = changes;
    modWordTables::Saved(after);
    m_tables = std::move(after);
    m_dictBad.Base(m_tables->bad, m_tables->badSaved);
    m_dictGood.Base(m_tables->good, m_tables->goodSaved);
    m_bDirty = false;
  }
  return true;
}

// ---- single words ----------------------------------------------------------------------

void clsCorvian::IncrementBad(const std::string& word) { m_dictBad.Set(word, modWordTables::AddCapped(FindBad(word), 1)); }

void clsCorvian::DecrementBad(const std::string& word) {
  int32_t c = FindBad(word);
  if (c == 0) return;
  if (c - 1 < 1) {
    DeleteBad(word);
  } else {
    m_dictBad.Set(word, c - 1);
  }
}

void clsCorvian::DeleteBad(const std::string& word) { m_dictBad.Delete(word); }
void clsCorvian::DeleteGood(const std::string& word) { m_dictGood.Delete(word); }

namespace {
int32_t WeightInDB(const char* sql, const std::string& word) {
  auto rs = modDatabase::OpenBriskoDatabase()->Query(sql, {word});
  if (!modDatabase::IsValidRSwRecord(rs)) return -1;
  return static_cast<int32_t>(rs->IdxField(1).IntegerValue());
}
}  // namespace

int32_t clsCorvian::FindBadInDB(const std::string& word) const {
  return WeightInDB("SELECT weight FROM BadWords WHERE word = ?", word);
}

int32_t clsCorvian::FindGoodInDB(const std::string& word) const {
  return WeightInDB("SELECT weight FROM GoodWords WHERE word = ?", word);
}

std::string clsCorvian::TrimPunct(const std::string& word) const {
  constexpr std::string_view kPunct = "'.,";
  std::string w = word;
  if (!w.empty() && kPunct.find(w.front()) != std::string_view::npos) w.erase(0, 1);
  if (!w.empty() && kPunct.find(w.back()) != std::string_view::npos) w.pop_back();
  return w;
}

bool clsCorvian::CheckLength(const std::string& word) const {
  if (word.empty()) return false;
  if (word.size() <= 64) return true;
  return text::StartsWith(word, "http");
}

bool clsCorvian::IsIgnorePartOfSpeech(const std::string& word, const clsSpellChecker& spellChecker) const {
  return spellChecker.IsPartOfSpeech(word);
}

// ---- training --------------------------------------------------------------------------

template <typename Fn>
void clsCorvian::ForEachTrainedWord(const clsMessageParser& message, Fn fn) const {
  clsSpellChecker spellChecker(*clsSpellChecker::Shared());
  clsSpellCheckResult pass;
  clsObfuscationChecker obfuscationChecker(*clsObfuscationChecker::Shared());
  auto count = [&](const std::string& word) {
    if (!IsIgnorePartOfSpeech(word, spellChecker)) fn(word);
  };
  const std::string texts[] = {message.Subject(), modHTMLHelpers::RemoveHTMLFormatting(message.BodyPlainText()),
                               modHTMLHelpers::RemoveHTMLFormatting(message.BodyHTML())};
  // The unknown words are read as views: `pass` gains no word inside the loops below.
  std::string phrase, listed;
  for (size_t t = 0; t < 3; ++t) {
    spellChecker.Content(texts[t]);
    spellChecker.Run(pass);
    for (int32_t i = 0; i <= pass.BadWords(); ++i) {
      if (!modObfuscated::IsObfuscatedPhrase(pass.BadWordView(i), phrase)) continue;
      clsSpellCheckResult split;
      spellChecker.Content(phrase);
      spellChecker.Run(split);
      for (int32_t j = 0; j <= split.GoodWords(); ++j) count(split.GoodWord(j));
    }
    for (int32_t i = 0; i <= pass.BadWords(); ++i) {
      if (obfuscationChecker.IsObfuscated(pass.BadWordView(i), listed)) count(listed);
    }
    for (int32_t i = 0; i <= pass.GoodWords(); ++i) count(pass.GoodWord(i));
    if (t < 2) pass.Clear();
  }
}

void clsCorvian::AddToFilter(const std::string& message, modDatabase::TrainingStatus kind, bool addSenderToFriends) {
  clsMessageParser parser;
  parser.RawMessageSource(message);
  parser.ParseEnvelope();
  AddToFilter(parser, kind, addSenderToFriends);
}

void clsCorvian::AddToFilter(const clsMessageParser& message, modDatabase::TrainingStatus kind,
                             bool addSenderToFriends) {
  const bool bad = kind == modDatabase::TrainingStatus::kBad;
  ++m_nTotalMessages;
  ++(bad ? m_nTotalSpam : m_nTotalHam);
  if (kind == modDatabase::TrainingStatus::kGood && addSenderToFriends) AddSenderToFriends(message);
  ForEachTrainedWord(message, [&](const std::string& word) { (bad ? m_dictBad : m_dictGood).Store(word, 1); });
  m_bDirty = true;
}

void clsCorvian::TakeFromFilter(const clsMessageParser& message, modDatabase::TrainingStatus kind) {
  const bool bad = kind == modDatabase::TrainingStatus::kBad;
  if (m_nTotalMessages > 0) --m_nTotalMessages;
  int32_t& ofItsKind = bad ? m_nTotalSpam : m_nTotalHam;
  if (ofItsKind > 0) --ofItsKind;
  ForEachTrainedWord(message, [&](const std::string& word) { (bad ? m_dictBad : m_dictGood).TakeOne(word); });
  m_bDirty = true;
}

void clsCorvian::AddSenderToFriends(const clsMessageParser& message) {
  const std::string& sender = message.From();
  if (!modDatabase::AddFriend(sender)) modLog::Log("Error adding friend (exists) " + sender);
}

std::string clsCorvian::TrainingDigest(const clsMessageParser& message) {
  // Each part with its length before it: no two messages read alike.
  std::string read;
  for (const std::string* part : {&message.MessageID(), &message.Date(), &message.From(), &message.EnvelopeSubject(),
                                  &message.BodyPlainText(), &message.BodyHTML()}) {
    read += std::to_string(part->size()) + ":";
    read += *part;
  }
  return platform::Sha256Hex(read);
}

// ---- rating ----------------------------------------------------------------------------

double clsCorvian::WordWeight(const std::string& word) const {
  const double b = FindBad(word);
  if (b == 0) return 0.01;
  const double g = FindGood(word);
  // Hand-edited tables can hold negative counts; a weight stays within 0.01 and 0.99.
  return std::clamp(b / (g + b), 0.01, 0.99);
}

void clsCorvian::StoreWord(const std::string& word, double weight) {
  ++m_nRatingPairs;
  if (m_clsRatingPairs.size() < kRatedWords) {
    m_clsRatingPairs.emplace_back(word, weight);
  } else if (weight > m_clsRatingPairs[m_nLightestPair].Weight()) {
    m_clsRatingPairs[m_nLightestPair] = clsRatingPair(word, weight);
  } else {
    return;
  }
  if (m_clsRatingPairs.size() < kRatedWords) return;
  m_nLightestPair = 0;
  for (size_t i = 1; i < m_clsRatingPairs.size(); ++i) {
    if (m_clsRatingPairs[i].Weight() < m_clsRatingPairs[m_nLightestPair].Weight()) m_nLightestPair = i;
  }
}

namespace {
struct Pass {
  const char* uriLog;
  const char* prefix;
  const char* examining;
};
constexpr Pass kPasses[] = {
    {"Found URI ", "Corvian KO Subject, ", "Corvian Subject Examining "},
    {"Found Text URI ", "Corvian KO Pln Txt, ", "Corvian Plain Text Examining "},
    {"Found HTML URI ", "Corvian KO HTML, ", "Corvian HTML Examining "},
};

// An unknown "word" longer than this (a run of text without a blank, never a word a reader
// sees) is no web address, phrase or listed word: searching megabytes of one would cost a
// rating seconds.
constexpr size_t kLongestTestedWord = 8192;

// Where a text read up to `limit` bytes ends: at the last blank before the limit, so that no
// word is cut, or at the limit itself in a text without one there.
size_t WordEnd(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  const size_t blank = text.find_last_of(" \t\r\n", limit);
  return blank == std::string_view::npos || blank == 0 ? limit : blank;
}

// Where a text read from `cut` on begins so that no word is read in part: at the start of the
// word that `cut` falls in, unless that word is longer than any tested one.
size_t WordStartBefore(std::string_view text, size_t cut) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  if (cut == 0 || cut >= text.size() || blank(text[cut - 1]) || blank(text[cut])) return cut;
  const size_t before = text.find_last_of(" \t\r\n", cut - 1);
  const size_t start = before == std::string_view::npos ? 0 : before + 1;
  return cut - start <= kLongestTestedWord ? start : cut;
}

// Where a piece of a body made text on its own ends: behind the last line end before the
// limit (a tag or a link rarely spans lines), else as WordEnd.
size_t PieceEnd(std::string_view body, size_t limit) {
  if (body.size() <= limit) return body.size();
  const size_t lineEnd = body.find_last_of('\n', limit - 1);
  return lineEnd == std::string_view::npos ? WordEnd(body, limit) : lineEnd + 1;
}

std::string RatingText(double rating) {
  std::ostringstream out;
  out << rating;
  return out.str();
}
}  // namespace

double clsCorvian::Rate(const std::string& rawMessage) {
  try {
    clsMessageParser parser;
    parser.RawMessageSource(rawMessage);
    parser.ParseEnvelope();
    return Rate(parser);
  } catch (...) {
    modLog::Log("Corvian Filter Exception");
    return 0.01;
  }
}

double clsCorvian::Rate(const clsMessageParser& parser) {
  double rating = 0.01;
  try {
    clsURIFinder finder;
    // Both switches this rating reads, of one save.
    namespace general = modGeneralSettings;
    const auto stored = general::Current();
    auto spamWordSwitch = [&] { return stored->On(general::kObfuscatedWordsAreSpam); };
    clsSpellChecker spellChecker(*clsSpellChecker::Shared());
    clsSpellCheckResult result;
    clsObfuscationChecker obfuscationChecker(*clsObfuscationChecker::Shared());
    modLog::Log("SpellChecker, ObfuscationChecker created");

    // An unknown word often stands many times in a message: both tests run once per word.
    struct Seen {
      std::optional<bool> uri, listed;
      std::string address, word;
    };
    // Looked up by the word's view in the result, without a copy.
    struct ViewHash {
      using is_transparent = void;
      size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Seen, ViewHash, std::equal_to<>> seen;
    // Longer words are tested each time, not copied; so are the words after the first
    // kRememberedWords, which a long text of distinct words would only pay for.
    constexpr size_t kRememberedLength = 256;
    constexpr size_t kRememberedWords = 4096;
    // One bit per hash of a remembered word (modulo the bits): a word whose bit is clear, as
    // most distinct words of a long text find it, is not in the map without a look into it.
    constexpr size_t kHashBits = 16 * kRememberedWords;
    std::bitset<kHashBits> rememberedHashes;
    auto remembered = [&](std::string_view bad) -> Seen* {
      if (bad.size() > kRememberedLength) return nullptr;
      const size_t bit = ViewHash{}(bad) % kHashBits;
      if (rememberedHashes.test(bit)) {
        auto it = seen.find(bad);
        if (it != seen.end()) return &it->second;
      }
      if (seen.size() >= kRememberedWords) return nullptr;
      rememberedHashes.set(bit);
      return &seen.try_emplace(std::string(bad)).first->second;
    };
    auto isURI = [&](Seen* s, std::string_view bad, std::string& address) {
      if (s == nullptr) return finder.IsURI(bad, address);
      if (!s->uri) s->uri = finder.IsURI(bad, s->address);
      if (*s->uri) address = s->address;
      return *s->uri;
    };
    auto isObfuscated = [&](Seen* s, std::string_view bad, std::string& word) {
      if (s == nullptr) return obfuscationChecker.IsObfuscated(bad, word);
      if (!s->listed) s->listed = obfuscationChecker.IsObfuscated(bad, s->word);
      if (*s->listed) word = s->word;
      return *s->listed;
    };
    // Each unknown word's entry, found in the first loop over a pass and kept for the second:
    // the map only grows, and once full it takes no more words, so a second look finds the same.
    std::vector<Seen*> entries;

    // Each text is made when its pass begins and handed to the spell checker: one copy at a
    // time, and no more of the texts together than kMaxRatedText are weighed. The rest of a
    // text (what lies behind that limit of the text made, then the body not made text yet) is
    // searched for web addresses and listed words all the same (RestOfText).
    size_t unread = kMaxRatedText;
    bool cut = false;  // some text was not read
    auto noteCut = [&] {
      if (!cut) modLog::Log("Warning, message read up to its limits.");
      cut = true;
    };
    struct Text {
      std::string weighed;
      std::string rest;               // the text made behind the limit
      std::string_view restOfBody;    // the body not made text
    };
    auto upToTheLimit = [&](std::string_view text, Text& out) {
      const size_t end = WordEnd(text, unread);
      if (end < text.size()) noteCut();
      unread -= end;
      out.weighed = std::string(text.substr(0, end));
      out.rest = std::string(text.substr(WordStartBefore(text, end)));
    };
    // Of a body no more is made text at once than what is left to read, or twice that of HTML:
    // a body's text is never longer than itself, and HTML that is more than half tags is no
    // mail's text.
    auto bodyText = [&](const std::string& body, size_t factor) {
      Text out;
      const std::string_view read = std::string_view(body).substr(0, WordStartBefore(body, WordEnd(body, factor * unread)));
      if (read.size() < body.size()) noteCut();
      upToTheLimit(modHTMLHelpers::RemoveHTMLFormatting(read), out);
      out.restOfBody = std::string_view(body).substr(read.size());
      return out;
    };

    // The rest of a text is searched only for what can still decide the rating: web addresses
    // when their countries are looked up, listed words when they make a message spam. It is
    // made text and spell-checked a piece at a time, each piece once: the cost is linear in
    // the text, whose length the message-size threshold bounds.
    auto countryFilter = [&] { return stored->On(general::kEnforceCountryFilterForURLs); };
    // True when a listed word decided the rating. Only the words that are a web address or
    // may hold a listed word are looked up in the dictionary.
    auto searchPiece = [&](const Pass& pass, std::string piece, bool links, bool words) {
      std::string address, found;
      bool decided = false;
      spellChecker.Content(std::move(piece));
      spellChecker.RunUnknown(
          [&](std::string_view word) {
            return word.size() <= kLongestTestedWord &&
                   ((links && finder.IsURI(word, address)) || (words && obfuscationChecker.MayBeObfuscated(word)));
          },
          [&](std::string_view bad) {
            Seen* s = remembered(bad);
            if (links && isURI(s, bad, address) && !finder.Exists(address)) {
              modLog::Log(pass.uriLog + address);
              finder.AddURI(address);
            }
            if (!words || !isObfuscated(s, bad, found)) return false;
            m_strRatingResult = pass.prefix + found + " found " + std::string(bad);
            return decided = true;
          });
      return decided;
    };
    // Searches the rest of a text for web addresses (`links`), or else for listed words when
    // they make a message spam.
    auto restOfText = [&](const Pass& pass, const Text& text, bool links) {
      if (text.rest.empty() && text.restOfBody.empty()) return false;
      const bool words = !links && spamWordSwitch();
      if (!links && !words) return false;
      for (std::string_view rest = text.rest; !rest.empty();) {
        const size_t end = WordEnd(rest, kMaxRatedText);
        if (searchPiece(pass, std::string(rest.substr(0, end)), links, words)) return true;
        rest.remove_prefix(end);
      }
      for (std::string_view body = text.restOfBody; !body.empty();) {
        const size_t end = PieceEnd(body, kMaxRatedText);
        if (searchPiece(pass, modHTMLHelpers::RemoveHTMLFormatting(body.substr(0, end)), links, words)) return true;
        body.remove_prefix(end);
      }
      return false;
    };
    // The rests are searched for listed words in their passes, where a listed word decides;
    // for web addresses only once the step that looks them up will run, behind the addresses
    // of the weighed texts.
    Text rests[3];

    std::string listed;
    const std::string& from = parser.From();
    // A sender is read as far as a word is (kLongestTestedWord).
    const std::string_view fromRead = std::string_view(from).substr(0, WordEnd(from, kLongestTestedWord));
    if (fromRead.size() < from.size()) noteCut();
    if (obfuscationChecker.IsObfuscated(fromRead, listed)) {
      if (spamWordSwitch()) {
        m_strRatingResult = "Corvian KO From, " + listed + " found " + from;
        return 0.99;
      }
      result.AddGood(listed);  // weighed with the subject's words
    }

    for (size_t t = 0; t < 3; ++t) {
      const Pass& pass = kPasses[t];
      Text text;
      if (t == 0) upToTheLimit(parser.EnvelopeSubject(), text);
      else text = bodyText(t == 1 ? parser.BodyPlainText() : parser.BodyHTML(), t);
      spellChecker.Content(std::move(text.weighed));
      spellChecker.Run(result);

      // The loops add known words only: the views of the unknown ones stay valid.
      entries.assign(static_cast<size_t>(result.BadWords() + 1), nullptr);
      std::string address, phrase;
      for (int32_t i = 0; i <= result.BadWords(); ++i) {
        const std::string_view bad = result.BadWordView(i);
        if (bad.size() > kLongestTestedWord) continue;
        Seen* s = entries[static_cast<size_t>(i)] = remembered(bad);
        if (isURI(s, bad, address) && !finder.Exists(address)) {
          modLog::Log(pass.uriLog + address);
          finder.AddURI(address);
        }
        if (modObfuscated::IsObfuscatedPhrase(bad, phrase)) {
          clsSpellCheckResult split;
          spellChecker.Content(phrase);
          spellChecker.Run(split);
          for (int32_t j = 0; j <= split.GoodWords(); ++j) {
            std::string good = split.GoodWord(j);
            if (!IsIgnorePartOfSpeech(good, spellChecker)) result.AddGood(std::move(good));
          }
        }
      }

      for (int32_t i = 0; i <= result.BadWords(); ++i) {
        const std::string_view bad = result.BadWordView(i);
        if (bad.size() > kLongestTestedWord) continue;
        if (!isObfuscated(entries[static_cast<size_t>(i)], bad, listed)) continue;
        if (spamWordSwitch()) {
          m_strRatingResult = pass.prefix + listed + " found " + std::string(bad);
          return 0.99;
        }
        if (!IsIgnorePartOfSpeech(listed, spellChecker)) result.AddGood(listed);
      }
      if (restOfText(pass, text, false)) return 0.99;
      rests[t].rest = std::move(text.rest);
      rests[t].restOfBody = text.restOfBody;

      // What was read of the plain text is judged, whether or not the limit cut it: padding
      // it past the limit must not hide that it holds no word.
      if (t == 1 && result.GoodWords() < 0) {
        m_strRatingResult = "Corvian Filter NoTextSpam";
        return 0.99;
      }
      modLog::Log(pass.examining + std::to_string(result.GoodWords() + 1) + " Words");
      for (int32_t i = 0; i <= result.GoodWords(); ++i) {
        const std::string good = result.GoodWord(i);
        if (!IsIgnorePartOfSpeech(good, spellChecker)) StoreWord(good, WordWeight(good));
      }
      result.Clear();
    }

    if (m_nRatingPairs == 0) {
      m_strRatingResult = "Corvian No Rating Pairs!";
      return 0.01;
    }

    // The mean of the n largest weights, n being one less than the pairs (at most 15), added
    // from the largest down.
    const size_t n = std::min<size_t>(kRatedWords, m_nRatingPairs - 1);
    if (n > 0) {
      std::vector<double> weights;
      weights.reserve(m_clsRatingPairs.size());
      for (const auto& pair : m_clsRatingPairs) weights.push_back(pair.Weight());
      std::sort(weights.begin(), weights.end(), std::greater<>());
      double sum = 0;
      for (size_t i = 0; i < n; ++i) sum += weights[i];
      rating = std::min(sum / static_cast<double>(n), 0.99);
    }

    const bool rested = std::any_of(std::begin(rests), std::end(rests),
                                    [](const Text& r) { return !r.rest.empty() || !r.restOfBody.empty(); });
    // A threshold never read: the rating that called this gives the error rating, whatever this finds.
    const bool lookUp = (finder.URIs() >= 0 || rested) && countryFilter() &&
                        (n == 0 || rating <= modDatabase::RatingThreshold().value_or(1.0));
    for (size_t t = 0; t < 3 && lookUp; ++t) restOfText(kPasses[t], rests[t], true);
    // Without web addresses the step has nothing to do, whatever the preference says.
    if (finder.URIs() >= 0 && lookUp) {
      clsCountry country;
      for (const std::string& domain : finder.MostUsedURIs(clsURIFinder::kCountryCheckedURIs)) {
        modLog::Log("Evaluating URI " + domain);
        const std::string address = modDNSHelpers::LookupIPAddressFromDomain(domain);
        modLog::Log("IP Address = " + address);
        country.LookupCountry(address);
        if (country.ErrorAsNumber() != 0) {
          modLog::Log("clsCountry Error = " + country.ErrorAsString());
          continue;
        }
        const std::string code = country.GetCountryCode();
        const std::string name = country.GetCountry();
        if (country.IsCountryFault(code)) {
          m_strRatingResult = "Country Fault (URI) " + code + ", " + name;
          return 0.99;
        }
        modLog::Log("URI " + domain + " clears, " + code + ", " + name);
      }
    }

    if (n == 0) {
      rating = 0.99;
      m_strRatingResult = "Corvian Filter NANSpam";
    } else {
      m_strRatingResult = "Corvian Filter Rating " + RatingText(rating);
    }
    return rating;
  } catch (...) {
    modLog::Log("Corvian Filter Exception");
    return rating;
  }
}
