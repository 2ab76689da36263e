#pragma once
// The outcome of a send, kept where a full disk, a quit and a kill cannot lose it until
// brisko.data has taken it: a small file beside brisko.data ("brisko.outcomes"), made at its
// full size before anything is sent, so that writing an outcome into it needs no new room (on
// a copy-on-write file system its blocks are overwritten in place: platform::PresetFile).
// The complaint runs and the forwarding turns each have a place of their own in it and hold
// one outcome at most: the one of the message in hand, or of the last one whose record
// brisko.data could not take; a run or turn carries that into brisko.data before it sends
// (Settle).
//
// An outcome is tied to its message: the row's number, a digest of the row's stored key
// (messageguid) and the identity of the data file (modDatabase::DataFileIdentity). One that
// matches no message of the file in place (brisko.data moved away or replaced, the row gone)
// is set aside in the same file, never applied elsewhere: it is kept until a run or turn meets
// a file with its message (the file put back) or the user lets it go (LetGo). kAside places
// hold them; when all are taken the oldest gives way, and that is said.
//
// An outcome that not even the file could take lives in this process only (Unkept). The end
// of the program tries the file once more and notes what it still cannot keep for the next
// start (LeaveNote), which sets it aside beside brisko.data (TakeNote, or the first Settle),
// so that it is applied before anything is sent.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/WriteWatch.h"

namespace modKeptOutcome {

enum class Sender { kComplaints = 0, kForwarding = 1 };

enum class Result {
  kAccepted,    // the server took the message
  kUnanswered,  // its end went and no reply came before Quit: it may have arrived
};

// How many outcomes can be set aside beside one data file.
inline constexpr int kAside = 16;

// The message an outcome belongs to.
struct Message {
  int64_t number = 0;        // its row
  std::string key;           // the row's stored key, as stored
  std::string fileIdentity;  // of the data file that holds the row
};

struct Kept {
  int64_t number = 0;
  Result result = Result::kAccepted;
  std::string keyDigest;     // of the row's key
  std::string fileIdentity;  // "-" for a file without one
  // Whether it belongs to this message of this file.
  bool Matches(const Message& message) const;
  // "accepted 12 3f0c... 9ab1...": for the log.
  std::string Text() const;
};

// An outcome that not even the file could take: it lives in this process only.
struct Unkept {
  Sender sender = Sender::kForwarding;
  Kept kept;
  std::filesystem::path dataFile;
  modDatabase::WriteFailure failure;  // why the file could not take it, naming the file
};

// What the owner of the data file did with a kept outcome that Settle handed it.
enum class Applied {
  kApplied,    // the row it belongs to is marked
  kNoMessage,  // the file holds no message it matches (Kept::Matches)
  kFailed,     // the file could not be read or written; the owner has said so
};

// The file beside `dataFile`.
std::filesystem::path File(const std::filesystem::path& dataFile);
// Before a send: the file beside `dataFile` stands at its size. False, with the failure
// naming the file, when it cannot be made: nothing may then be sent.
bool Prepare(const std::filesystem::path& dataFile, modDatabase::WriteFailure& failure);
// Keeps the outcome of the message. When not even the file can take it, it is kept in memory
// for as long as the process runs and false is returned, with the failure.
bool Keep(const std::filesystem::path& dataFile, Sender sender, const Message& message, Result result,
          modDatabase::WriteFailure& failure);
// What is kept for the sender in hand, if anything.
std::optional<Kept> Find(const std::filesystem::path& dataFile, Sender sender);
// brisko.data holds it now, or it was set aside.
void Clear(const std::filesystem::path& dataFile, Sender sender);

// Before a run or turn sends: every outcome kept for `sender` that may belong to the data file
// whose identity is `identity` is handed to `apply`: the one in hand, and those set aside
// earlier (by a turn that met another file, or noted by a run that could keep them nowhere).
// The one in hand that matches no message is set aside, and said in a window. False when an
// outcome could be neither applied nor set aside: nothing may be sent then; `failure` says
// why, unless `apply` failed (it has said so).
bool Settle(const std::filesystem::path& dataFile, Sender sender, const std::string& identity,
            const std::function<Applied(const Kept&)>& apply, modDatabase::WriteFailure& failure);
// The outcomes set aside beside `dataFile`, for every sender.
std::vector<Kept> Aside(const std::filesystem::path& dataFile);
// The user lets every outcome set aside beside `dataFile` go (the files they belong to are
// gone for good); how many went, or nullopt with the failure when the file cannot be written.
std::optional<int> LetGo(const std::filesystem::path& dataFile, modDatabase::WriteFailure& failure);

// A data folder put in the place of the one this process holds (a restore from a backup) is
// taken: the outcomes kept beside the folder held until then and not yet applied (in hand and
// set aside) are set aside beside the new one, where they apply to its copies of their
// messages. (What the file sent is recorded by its identity, modFileRecords, where the new one
// finds it whichever process takes it.) The folder they came from keeps its own. Made before the
// new folder is taken (it reads the one held), carried Into the new one once it is; nothing when
// the folder taken is the one held.
class Carry {
 public:
  explicit Carry(const std::filesystem::path& dataFile);
  ~Carry();
  Carry(const Carry&) = delete;
  Carry& operator=(const Carry&) = delete;
  void Into(const std::filesystem::path& dataFile);

 private:
  struct From;
  std::unique_ptr<From> m_from;
};

// The end of the program: what only this process holds is written once more beside its data
// file, which may take it again by now; what still cannot be kept is returned.
std::vector<Unkept> KeepHeld();
// Notes `unkept` for the next start in the first folder that takes the note
// (platform::NextRunFolders, which TakeNote reads). Returns what to say now: which forwarded message or
// complaint may go again, why neither file could take its outcome, and where the note is (or
// that none could be left). "" when `unkept` is empty.
std::string LeaveNote(const std::vector<Unkept>& unkept);
// At the start: what the notes of earlier runs say, wherever they were left ("" when there is
// none). Their outcomes are set aside beside brisko.data first, to be applied before anything
// is sent; a note is removed once said and set aside (what cannot be set aside yet stays in it).
std::string TakeNote();

}  // namespace modKeptOutcome
