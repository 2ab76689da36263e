#pragma once
// The Corvian word-statistics filter: how often training counted each word in spam and in
// ham, training with a message, and rating a message from those counts.
//
// A filter serves one rating, one training run or one paste. It starts from the shared
// snapshot of the word tables (modWordTables) and keeps its own changes on top of it, so
// building one costs no table read while the file is unchanged. A save writes the three
// tables in one transaction (with whatever else belongs to the same training): only the rows
// that changed when the file still holds the tables the filter started from, else every row;
// the saved tables then become the snapshot the next filter starts from. A filter still
// marked Dirty saves when it goes; one whose tables did not load refuses to write, so it
// cannot replace the stored counts with its few.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classifiers/clsRatingPair.h"

class clsMessageParser;
#include "classifiers/modWordTables.h"
#include "core/modDatabase.h"

class clsSpellChecker;
namespace platform {
class Database;
}

class clsCorvian {
 public:
  clsCorvian();
  ~clsCorvian();
  clsCorvian(const clsCorvian&) = delete;
  clsCorvian& operator=(const clsCorvian&) = delete;

  // Training: kBad is spam, every other kind ham; only kGood can add the sender to the friends.
  void AddToFilter(const std::string& message, modDatabase::TrainingStatus kind, bool addSenderToFriends);
  // The same for a message parsed with its envelope.
  void AddToFilter(const clsMessageParser& message, modDatabase::TrainingStatus kind, bool addSenderToFriends);
  // Takes back what AddToFilter counted of a message as `kind`: each of its words counted once
  // less (a word that reaches 0 goes) and one message less of that kind; nothing goes below 0.
  void TakeFromFilter(const clsMessageParser& message, modDatabase::TrainingStatus kind);
  // What a training knows a message by: a digest of what AddToFilter reads of it (its subject and
  // texts) with its sender, date and Message-ID, so that a copy of it is known whatever headers
  // were added to it on the way, and another message is not taken for it for sharing an ID.
  static std::string TrainingDigest(const clsMessageParser& message);
  // Adds the sender of a message trained as good to the friends (one held already is logged).
  static void AddSenderToFriends(const clsMessageParser& message);
  // The text a rating reads of one message: its subject, then its plain text, then the text
  // of its HTML, up to this many bytes together; the rest is not read, which is logged, and a
  // plain text without a word in what was read of it is NoTextSpam as a shorter one is. Real
  // mail has a few kilobytes; the two messages of the public corpus with more (130 and 200
  // KB) rate the same without their rest.
  static constexpr size_t kMaxRatedText = 128 * 1024;
  // The spam probability of a raw message, 0.01 to 0.99; RatingResult says why.
  double Rate(const std::string& rawMessage);
  // The same for a message already parsed, with its envelope.
  double Rate(const clsMessageParser& parser);
  std::string RatingResult() const { return m_strRatingResult; }
  // The heaviest weighed words of the rating (at most kRatedWords, in no order) and how many
  // words it weighed: the mean takes no other pair, so a long text keeps no list of its words.
  static constexpr size_t kRatedWords = 15;
  const std::vector<clsRatingPair>& RatingPairs() const { return m_clsRatingPairs; }
  size_t RatingPairCount() const { return m_nRatingPairs; }

  void DecrementBad(const std::string& word);
  void IncrementBad(const std::string& word);
  void DeleteBad(const std::string& word);
  void DeleteGood(const std::string& word);
  int32_t FindBad(const std::string& word) const { return m_dictBad.Find(word); }
  int32_t FindGood(const std::string& word) const { return m_dictGood.Find(word); }
  int32_t FindBadInDB(const std::string& word) const;
  int32_t FindGoodInDB(const std::string& word) const;
  void StoreBad(const std::string& word, int32_t count) { m_dictBad.Store(word, count); }
  void StoreGood(const std::string& word, int32_t count) { m_dictGood.Store(word, count); }
  void LoadBadDictionary();
  void LoadGoodDictionary();
  void LoadStats();
  // Each false (logged, nothing written) when the tables could not be written.
  bool Save();
  bool SaveBad();
  bool SaveGood();
  bool SaveStats();
  // Runs `also` (the rest of a training, which counts its messages in this filter) on a
  // connection of its own under the lock "protectbrisko", then saves the three tables when
  // the filter is Dirty, all in one transaction: everything is stored, or nothing when
  // either fails. A filter that holds no change yet first takes the tables as they stand
  // then, so a training counts on top of every save before it. Clears Dirty once stored, and
  // also when nothing was: the counts must not be stored alone as the filter goes.
  using Also = std::function<bool(platform::Database& db)>;
  bool SaveWith(const Also& also);
  int32_t TotalMessages() const { return m_nTotalMessages; }
  int32_t TotalSpam() const { return m_nTotalSpam; }
  int32_t TotalHam() const { return m_nTotalHam; }

  void StoreWord(const std::string& word, double weight);
  std::string TrimPunct(const std::string& word) const;
  bool CheckLength(const std::string& word) const;
  bool IsIgnorePartOfSpeech(const std::string& word, const clsSpellChecker& spellChecker) const;

  void Dirty(bool value) { m_bDirty = value; }
  bool Dirty() const { return m_bDirty; }

  // A word table: the loaded snapshot (its table and the words saved on top of it since it
  // was read) with this filter's changes on top.
  class WordCounts {
   public:
    void Base(std::shared_ptr<const modWordTables::WordCounts> base,
              std::shared_ptr<const modWordTables::WordChanges> saved = nullptr);
    int32_t Find(const std::string& word) const;  // 0 when absent
    void Store(const std::string& word, int64_t count);
    void Set(const std::string& word, int32_t count);
    void Delete(const std::string& word);
    // One less of a counted word; a word counted once (or never) goes.
    void TakeOne(const std::string& word);
    size_t Size() const;
    bool Changed() const { return !m_changes.empty(); }
    // The words changed on top of the snapshot: fn(word, count or nullopt when deleted, in snapshot).
    template <typename Fn>
    void ForEachChange(Fn fn) const {
      for (const auto& [word, count] : m_changes) fn(word, count, Stored(word).has_value());
    }
    // The tables as saved: the snapshot's saved words with these changes, or, once they are
    // many, one table again.
    std::pair<std::shared_ptr<const modWordTables::WordCounts>, std::shared_ptr<const modWordTables::WordChanges>>
    AsSaved() const;
    template <typename Fn>
    void ForEach(Fn fn) const {
      for (const auto& [word, count] : *m_base) {
        if (m_saved->count(word) == 0 && m_changes.count(word) == 0) fn(word, count);
      }
      for (const auto& [word, count] : *m_saved) {
        if (count && m_changes.count(word) == 0) fn(word, *count);
      }
      for (const auto& [word, count] : m_changes) {
        if (count) fn(word, *count);
      }
    }

   private:
    // The snapshot's count of a word; nullopt when it holds none.
    std::optional<int32_t> Stored(const std::string& word) const;
    // The snapshot's spelling of a word it holds or held.
    const std::string& Spelling(const std::string& word) const;

    std::shared_ptr<const modWordTables::WordCounts> m_base = std::make_shared<modWordTables::WordCounts>();
    std::shared_ptr<const modWordTables::WordChanges> m_saved = std::make_shared<modWordTables::WordChanges>();
    modWordTables::WordChanges m_changes;
  };

 private:
  enum Table { kBad = 1, kGood = 2, kStats = 4 };
  std::shared_ptr<const modWordTables::Snapshot> Tables();
  // Starts again from `tables` (the filter holds no change).
  void Start(std::shared_ptr<const modWordTables::Snapshot> tables);
  bool Write(int tables, const Also& also);
  // Calls fn(word) for each occurrence of a word that a training counts of the message.
  template <typename Fn>
  void ForEachTrainedWord(const clsMessageParser& message, Fn fn) const;
  double WordWeight(const std::string& word) const;

  WordCounts m_dictBad;
  WordCounts m_dictGood;
  int32_t m_nTotalMessages = 0;
  int32_t m_nTotalSpam = 0;
  int32_t m_nTotalHam = 0;
  bool m_bDirty = false;
  std::vector<clsRatingPair> m_clsRatingPairs;  // the heaviest pairs, see RatingPairs
  size_t m_nRatingPairs = 0;
  size_t m_nLightestPair = 0;  // index of the lightest kept pair once kRatedWords are kept
  std::string m_strRatingResult;

  std::shared_ptr<const modWordTables::Snapshot> m_tables;  // the snapshot the loads took
  bool m_bLoadFailed = false;
};
