#pragma once
// What each brisko.data has sent, recorded by the file's identity (modDatabase::DataFileIdentity)
// in one file of the user's state folder ("brisko.records"), not in the data folder: every
// process that takes a copy of the file finds it there, whichever process sent, wherever the
// folder it was sent from went and however its path is spelled. A restored backup is told what
// its original sent since the backup was made, and two processes never send one message of the
// same file at once: a send is claimed before it begins (by the process's token, so that the
// claim of a process that ended is seen to be free again) and recorded the moment the peer
// accepts it, or as unanswered when its end went without a reply.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/WriteWatch.h"
#include "platform/Database.h"

namespace modFileRecords {

// The queue a send came from, as stored.
enum class Queue : int32_t { kForwarding = 0, kReporting = 1 };

enum class Claim {
  kYours,       // nobody else sends it: this process may
  kSent,        // a copy of the file sent it: the peer accepted it
  kUnanswered,  // a copy of the file sent its end and had no reply: it may have arrived
  kOtherCopy,   // another process that runs sends it now
  kFailed,      // the records cannot be read or written: nothing may be sent (`failure` says why)
};

std::filesystem::path File();

// Before a send of the message with `key` from the file `identity`.
Claim ClaimSend(const std::string& identity, Queue queue, const std::string& key,
                modDatabase::WriteFailure& failure);
// The peer accepted it (or its end went unanswered); false with the failure when the records
// cannot take it.
bool RecordSend(const std::string& identity, Queue queue, const std::string& key, bool accepted,
                modDatabase::WriteFailure& failure);
// A send that was claimed and did not go (refused, to be tried later, stopped): free again.
void ReleaseSend(const std::string& identity, Queue queue, const std::string& key);

// The sends recorded for the file: key -> accepted (true) or unanswered (false).
std::map<std::string, bool> RecordedSends(const std::string& identity, Queue queue);

// The identity whose recorded sends (those under way too) share the most keys with `keys` (a
// data file of an older version that lacks one, restored from a backup of the file that has it);
// "" when none does.
std::string IdentitySharing(const std::vector<std::string>& keys);

}  // namespace modFileRecords
