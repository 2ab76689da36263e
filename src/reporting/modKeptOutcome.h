#pragma once
// The outcome of a send, kept where a full disk, a quit and a kill cannot lose it until
// brisko.data has taken it: a small file beside brisko.data ("brisko.outcomes"), made at its
// full size before anything is sent, so that writing an outcome into it needs no new room.
// The complaint runs and the forwarding turns each have a place of their own in it and hold
// one outcome at most: the one of the message in hand, or of the last one whose record
// brisko.data could not take; a run or turn carries that into brisko.data before it sends.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/WriteWatch.h"

namespace modKeptOutcome {

enum class Sender { kComplaints = 0, kForwarding = 1 };

enum class Result {
  kAccepted,    // the server took the message
  kUnanswered,  // its end went and no reply came before Quit: it may have arrived
};

struct Kept {
  int64_t number = 0;  // the message's row
  Result result = Result::kAccepted;
};

// The file beside `dataFile`.
std::filesystem::path File(const std::filesystem::path& dataFile);
// Before a send: the file beside `dataFile` stands at its size. False, with the failure
// naming the file, when it cannot be made: nothing may then be sent.
bool Prepare(const std::filesystem::path& dataFile, modDatabase::WriteFailure& failure);
// Keeps the outcome of message `number`. When not even the file can take it, it is kept in
// memory for as long as the process runs; false then.
bool Keep(const std::filesystem::path& dataFile, Sender sender, int64_t number, Result result);
// What is kept for the sender, if anything.
std::optional<Kept> Find(const std::filesystem::path& dataFile, Sender sender);
// brisko.data holds it now.
void Clear(const std::filesystem::path& dataFile, Sender sender);

}  // namespace modKeptOutcome
