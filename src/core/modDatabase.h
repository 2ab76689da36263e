#pragma once
// The settings file "preferences.data", the message file "brisko.data", the reference
// files and the rating threshold of "brisko.data".
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/WriteWatch.h"
#include "platform/Database.h"

namespace modDatabase {
using platform::Database;
using platform::RecordSet;

// Size of the status window, stored in the MainWindow default row.
constexpr int kMainWindowWidth = 149;
constexpr int kMainWindowHeight = 41;

// messagestatus of a ForwardQueue row, as stored.
enum class ForwardStatus : int32_t {
  kWaiting = 0,     // queued, or to be tried again at its nextattempt time
  kForwarded = 1,   // the exchanger accepted it; the settings window's clean-up deletes these
  kGivenUp = 2,     // refused for good, or failing for days; never sent, deleted by the same clean-up
  kUnanswered = 3,  // its end went and Quit came before the reply: it may have arrived, so it is
                    // never sent again; deleted by the same clean-up
};

// status of a TrainingMessages row, as stored; a training's kind is kGood or kBad.
enum class TrainingStatus : int32_t {
  kCollected = 0,  // collected, not yet trained
  kGood = 1,       // trained as good
  kBad = 2,        // trained as bad
  kDeleted = 3,    // deleted by the user; the settings window's clean-up removes these
};

// status of a ReportingMessages row, as stored.
enum class ReportingStatus : int32_t {
  kWaiting = 0,     // collected, waiting to be reported
  kReported = 2,    // reported, or removed by the user; the clean-up deletes these
  kSending = 3,     // its record (this status, its ReportedTo rows) is written and it is being
                    // sent; one left by a run that was killed is sent again
  kUnanswered = 4,  // its end went and Quit came before the reply: it may have arrived; no run
                    // takes it again unless the user reports it again by choice
};

// A stored code as the integer that goes into its column.
template <typename Code>
constexpr int32_t Stored(Code code) {
  return static_cast<int32_t>(code);
}

// Open (and on first use create, with every table and default row) the two data files.
// Never null: when connecting fails the connection is returned unconnected.
std::unique_ptr<Database> OpenPreferencesDatabase();
std::unique_ptr<Database> OpenBriskoDatabase();
// The start-up check of the existing data files: a quick integrity check and the tables each
// must hold. A file found damaged, or another program's database, is left byte for byte as it
// is: from then on the two openers above return it unconnected (its statements fail with the
// reason) until another file takes its place. The refused files, with the reason.
std::vector<WriteFailure> CheckDataFiles();
// What keeps both data files from standing in the data folder whole and sound as that check
// finds them, each file named ("<path> is missing", "... is damaged: ..."; "" when they do),
// refusing nothing, writing nothing and saying nothing: a folder still being put in place
// (copied, unpacked) does not hold them yet.
std::string DataFilesNotWhole();

// Whether the data folder at its path is still the one whose one-copy lock this process
// holds (always, where none is held). While it is not, the openers above return the data files
// unconnected and nothing is sent; the first to meet it tells the wiring
// (services::DataFolderReplaced) and the log.
bool DataFolderIsOurs();

// Working copies of the delivered reference files; null when no connection could be made.
// A working copy that is missing or damaged is first replaced by the delivered file.
std::unique_ptr<Database> OpenCountryDatabase();
std::unique_ptr<Database> OpenGeoIPDatabase();
std::unique_ptr<Database> OpenDictionary();
// Copies the delivered reference file `fileName` to `item` when `item` is missing or is not a
// whole database, under a cross-process lock and through a temporary file.
void PutReferenceFileInPlace(const std::filesystem::path& item, const std::string& fileName);

// The identity of a "brisko.data": a random text given to the file when it is made (an older
// file gets one when it is brought up to date), which a copy keeps and another file does not
// share. "" where the file holds none or it cannot be read.
std::string DataFileIdentity(Database& db);

// Brings older data files up to date (their tables); always true. What a file sent is settled
// apart, off the window thread (SettleSends).
bool ApplyNecessaryUpdates();

// Brings brisko.data and the records of what copies of it sent (modFileRecords) together: a file
// without an identity is given one (that of the file whose records hold its rows, or a new one);
// the first time the records meet its identity, what the file marks sent is read into them; and
// the messages it still holds to be sent that a copy of it sent are marked so. Each step looks
// up by key, so it costs what the file holds, not what the records hold. Done again only when the
// file in place changed (one put in its place, a write) or another process recorded a send since;
// off the window thread: by the work of the start and of each take of a data folder, and by every
// forwarding turn and complaint run before they send. False, with the failure, when that cannot be
// done: nothing may be sent then.
bool SettleSends(WriteFailure& failure);

bool IsValidRSwRecord(const RecordSet* rs);
inline bool IsValidRSwRecord(const std::unique_ptr<RecordSet>& rs) { return IsValidRSwRecord(rs.get()); }

// The rating threshold of "brisko.data" (modSettings), read again only after its file changed:
// the stored percentage as a fraction (90 gives 0.9; 0 without a row); nullopt while brisko.data
// was never read. The general settings are read through modGeneralSettings::Current().
std::optional<double> RatingThreshold();

// Message collections of "brisko.data". Each refuses a text that is not a message and a
// message whose key it already holds; nothing is reported to the caller.
void SaveTrainingMessage(const std::string& rawMessage, TrainingStatus status);
// The same for a message being trained as `status`, on the caller's connection inside its
// transaction (the caller holds "protectbrisko"): its row is added unless one holds its key (with
// `addRow` false never: a message trained before, whose row the user may have removed), and the
// rows that hold the same message (`same` tells from a row's text) among those of its key and the
// row `known` (-1 for none; a message without a Message-ID has a key of its own in each row),
// collected or trained before, take that status; a row marked deleted stays so. `holding` gets
// the rows that hold it. False only when a write failed.
bool StoreTrainingMessage(Database& db, const std::string& rawMessage, TrainingStatus status, bool addRow,
                          const std::function<bool(const std::string& rowText)>& same, int64_t known,
                          std::vector<int64_t>& holding);
void SaveReportingMessage(const std::string& rawMessage, const std::string& rating);
// The same for a message a training moves to reporting, on the training's connection inside
// its transaction (the caller holds "protectbrisko"): false only when the insert failed.
bool StoreReportingMessage(Database& db, const std::string& rawMessage, const std::string& rating);
// Queued only when the To or CC header holds a forward address (or none is set).
void SaveForwardingMessage(const std::string& rawMessage);
// Says in the log whether forwarding copies are collected: at every look at the switch (the
// forwarding timer's turn, each ham's copies).
void LogForwardingSwitch(bool on);
// The three collections above take a copy that comes while the data folder is not this
// process's (moved away, or one put in its place not taken yet) beside the program instead, for
// the brisko.data it was fetched for (its identity); where it can be held nowhere, that is said.
// Once a copy of that file is this process's data file (the file put back, a backup of it), this
// adds them to it, in the order they came, whichever process held them; a copy held for another
// file stays for that file, and one that cannot be added yet stays held.
void AddHeldCopies();
// Whether copies are held that AddHeldCopies has not looked at (a look at the folders beside the
// program, which another process may hold them in).
bool CopiesWaiting();
// Adds the bare address to Friends; false when it is already there.
bool AddFriend(const std::string& address);
}  // namespace modDatabase
