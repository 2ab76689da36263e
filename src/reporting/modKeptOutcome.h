#pragma once
// The outcome of a send, kept where a full disk, a quit and a kill cannot lose it until
// brisko.data has taken it: a small file beside brisko.data ("brisko.outcomes"), made at its
// full size before anything is sent, so that writing an outcome into it needs no new room (on
// a copy-on-write file system its blocks are overwritten in place: platform::PresetFile).
// The complaint runs and the forwarding turns each have a place of their own in it and hold
// one outcome at most: the one of the message in hand, or of the last one whose record
// brisko.data could not take; a run or turn carries that into brisko.data before it sends.
//
// An outcome is tied to its message: the row's number, a digest of the row's stored key
// (messageguid) and the identity of the data file (modDatabase::DataFileIdentity). One that
// does not match the row and file it names (brisko.data replaced, a row number used again) is
// logged and set aside, never applied.
#include <cstdint>
#include <filesystem>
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
  modDatabase::WriteFailure failure;  // why the file could not take it, naming the file
};

// The file beside `dataFile`.
std::filesystem::path File(const std::filesystem::path& dataFile);
// Before a send: the file beside `dataFile` stands at its size. False, with the failure
// naming the file, when it cannot be made: nothing may then be sent.
bool Prepare(const std::filesystem::path& dataFile, modDatabase::WriteFailure& failure);
// Keeps the outcome of the message. When not even the file can take it, it is kept in memory
// for as long as the process runs (Unkept lists it) and false is returned, with the failure.
bool Keep(const std::filesystem::path& dataFile, Sender sender, const Message& message, Result result,
          modDatabase::WriteFailure& failure);
// What is kept for the sender, if anything.
std::optional<Kept> Find(const std::filesystem::path& dataFile, Sender sender);
// brisko.data holds it now, or it was set aside.
void Clear(const std::filesystem::path& dataFile, Sender sender);
// Outcomes that only this process holds, for every data file and sender.
std::vector<Unkept> HeldInMemoryOnly();
// What the program tells at its end about them ("" when there are none): which message or
// complaint may go again, and why neither file could take its outcome.
std::string UnkeptText(const std::vector<Unkept>& unkept);

// A note for the next start, kept apart from the data folder (the logs' folder), which may be
// read-only or full: written at the end, taken (read and removed) at the next start.
bool LeaveNote(const std::string& text);
std::string TakeNote();

}  // namespace modKeptOutcome
