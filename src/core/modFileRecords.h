#pragma once
// What each brisko.data has sent, recorded by the file's identity (modDatabase::DataFileIdentity)
// in one file beside the data folder ("brisko.records" in platform::RecordsFolder), not in it:
// every copy of the program on that data folder finds it, whatever its environment, whichever
// process sent, wherever the folder it was sent from went and however its path is spelled. A
// restored backup is told what its original sent since the backup was made, and two processes
// never send one message of the same file at once: a send is claimed before it begins (by the
// process's token, so that the claim of a process that ended is seen to be free again) and
// recorded the moment the peer accepts it, or as unanswered when its end went without a reply.
//
// Every look is by key (a message of a file, or a row's key), so a look costs the same however
// many sends are recorded; nothing is ever read whole. A record is kept for as long as the file
// stands: any backup of a brisko.data, however old, may hold the message again.
//
// A record the program did not write as it writes them (no state or an unknown one, a send under
// way with no owner) is left out alone: its message is not sent, as nothing tells whether it went,
// and the caller names it; every other message goes on.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
  kOdd,         // its record cannot be read (`failure.message` says how): it is not sent
  kFailed,      // the records cannot be read or written: nothing may be sent (`failure` says why)
};

// The records' file, beside the data folder this process holds (or the one at the Preferences
// path); "" without a Preferences folder.
std::filesystem::path File();
// Whether the records can be had and written where every copy finds them (made when missing, by
// their first use); `why` says why not. A start goes on only when they can.
bool Usable(std::string& why);

// A message's row as only its own data file made it: the queue, the row's number and what the
// row stores. Two files share it only when one is a copy of the other; a message that two
// users' files hold alike (a mailing list's, one Message-ID) stands at each file's own number.
std::string RowKey(Queue queue, int64_t number, std::string_view content);

// Before a send of the message with `key` (its row's `rowKey`) from the file `identity`. With
// `again` (the user chose to send once more one whose end went unanswered) a send recorded as
// unanswered is taken as well.
Claim ClaimSend(const std::string& identity, Queue queue, const std::string& key, const std::string& rowKey,
                modDatabase::WriteFailure& failure, bool again = false);
// The peer accepted it (or its end went unanswered); false with the failure when the records
// cannot take it.
bool RecordSend(const std::string& identity, Queue queue, const std::string& key, bool accepted,
                modDatabase::WriteFailure& failure);
// A send that was claimed and did not go (refused, to be tried later, stopped): free again.
void ReleaseSend(const std::string& identity, Queue queue, const std::string& key);

// What is recorded sent of the file's messages with `keys`, each looked up by its key: accepted
// (true) or unanswered (false); one that is not there, under way or left out is not in the answer.
std::map<std::string, bool> Recorded(const std::string& identity, Queue queue, const std::vector<std::string>& keys);

// A number that changes whenever another process has written the records since the last look
// (a copy of the file elsewhere recorded a send); -1 when they cannot be had.
int64_t OthersWrites();

// The identity whose records (sends under way too: their message may go while the copy is
// taken) hold the most of `rowKeys`, the rows of a data file of an older version that lacks one,
// restored from a backup of the file that has it; "" when none holds any.
std::string IdentityOfRows(const std::vector<std::string>& rowKeys);

// Whether the file's own record of what it sent (its rows' sent statuses) was read into the
// records already: it is read the first time a copy of the file is taken.
bool Known(const std::string& identity);
struct FileSend {
  Queue queue = Queue::kForwarding;
  std::string key;
  std::string rowKey;
  bool accepted = true;
};
// Reads what the file marks sent into the records (what they hold already stays) and makes the
// identity known; false with the failure when the records cannot take it.
bool TakeFileSends(const std::string& identity, const std::vector<FileSend>& sends,
                   modDatabase::WriteFailure& failure);

}  // namespace modFileRecords
