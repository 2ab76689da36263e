// The message collections of "brisko.data" and the Friends writer.
#include <memory>
#include <optional>

#include "core/modAssert.h"
#include "core/modDatabase.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "core/modMailText.h"
#include "core/modUIDL.h"
#include "platform/MailMessage.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"

namespace modDatabase {
namespace {

struct Collection {
  const char* table;
  const char* duplicateQuery;
  const char* errorText;
};

const Collection kTraining{"TrainingMessages", "SELECT status FROM TrainingMessages WHERE messageguid = ?",
                           "Error adding training message, ("};
const Collection kReporting{"ReportingMessages", "SELECT status FROM ReportingMessages WHERE messageguid = ?",
                            "Error adding reporting message, ("};
const Collection kForwarding{"ForwardQueue", "SELECT messagestatus FROM ForwardQueue WHERE messageguid = ?",
                             "Error adding forwarding message, ("};

// `message` is `raw` parsed: the collections parse each message once.
bool Validated(const std::string& raw, const platform::MailMessage& message) {
  if (modMailText::ValidateMessage(raw, message)) return true;
  modLog::Log("ValidateMessage() INVALID MESSAGE FORMAT!");
  return false;
}

// Runs under "protectbrisko" so that no other writer stores the same key in between.
bool AlreadyHeld(Database& db, const Collection& collection, const std::string& key, const std::string& subject) {
  if (!IsValidRSwRecord(db.Query(collection.duplicateQuery, {key}))) return false;
  modLog::Log("Subject '" + subject + "' exists in " + collection.table + ".");
  return true;
}

// Asserts that the insert went through; true when it did. The relays collect every message,
// so a failure that repeats (a full disk) is asserted once until a row is stored again.
bool InsertSucceeded(Database& db, const Collection& collection) {
  if (!db.Error()) {
    WritesSucceeded(db.DatabaseFile());
    return true;
  }
  if (FirstOfItsKind(FailureOf(db)))
    modAssert::Assert(false, collection.errorText + std::to_string(db.ErrorCode()) + ") " + db.ErrorMessage());
  return false;
}

// The row of a message being trained or collected, unless its key is held already; false
// only when the insert failed. The caller holds "protectbrisko".
bool InsertTrainingRow(Database& db, const platform::MailMessage& message, const std::string& rawMessage,
                       TrainingStatus status) {
  const std::string subject = message.Subject();
  const std::string key = modUIDL::GetUIDL(message);
  if (AlreadyHeld(db, kTraining, key, subject)) return true;
  db.Execute(
      "INSERT INTO TrainingMessages (status, messagesubject, messagefrom, messageguid, messagecontent) "
      "VALUES (?, ?, ?, ?, ?)",
      {Stored(status), subject, message.FromAddress(), key, platform::Blob{rawMessage}});
  if (!InsertSucceeded(db, kTraining)) return false;
  modLog::Log("Training message added, Subject = '" + subject + "'");
  return true;
}

// The row of a message kept for reporting, unless its key is held already; false only when the
// insert failed. The caller holds "protectbrisko".
bool InsertReportingRow(Database& db, const platform::MailMessage& message, const std::string& rawMessage,
                        const std::string& rating) {
  const std::string subject = message.Subject();
  const std::string key = modUIDL::GetUIDL(message);
  if (AlreadyHeld(db, kReporting, key, subject)) return true;
  const int excludedCountry = modMailText::MarkedAsCountryFault(rating) ? 1 : 0;
  db.Execute(
      "INSERT INTO ReportingMessages (status, messagesubject, messagefrom, messageguid, messagecontent, "
      "excludedcountry) VALUES (?, ?, ?, ?, ?, ?)",
      {Stored(ReportingStatus::kWaiting), subject, message.FromAddress(), key, platform::Blob{rawMessage},
       excludedCountry});
  if (!InsertSucceeded(db, kReporting)) return false;
  modLog::Log("Reporting message added, Subject = '" + subject + "'");
  return true;
}

}  // namespace

void SaveTrainingMessage(const std::string& rawMessage, TrainingStatus status) {
  const platform::MailMessage message(rawMessage);
  if (!Validated(rawMessage, message)) return;
  // The lock before the file: a compress holds it while it keeps every connection out of the
  // file, often longer than a connection waits. Opened before, the file would refuse the
  // connection and the message be lost; under the lock the message waits for the compress.
  platform::NamedLockGuard lock("protectbrisko");
  auto db = OpenBriskoDatabase();
  InsertTrainingRow(*db, message, rawMessage, status);
}

bool StoreTrainingMessage(Database& db, const std::string& rawMessage, TrainingStatus status) {
  const platform::MailMessage message(rawMessage);
  if (!Validated(rawMessage, message)) return true;
  // Without it the duplicate test reads every collected message: a training would take
  // longer with each one stored.
  if (!db.Execute("CREATE INDEX IF NOT EXISTS TrainingMessagesByGuid ON TrainingMessages (messageguid)")) return false;
  return InsertTrainingRow(db, message, rawMessage, status);
}

void SaveReportingMessage(const std::string& rawMessage, const std::string& rating) {
  const platform::MailMessage message(rawMessage);
  if (!Validated(rawMessage, message)) return;
  std::unique_ptr<Database> db;
  {
    platform::NamedLockGuard lock("protectbrisko");  // before the file, as for training
    db = OpenBriskoDatabase();
    InsertReportingRow(*db, message, rawMessage, rating);
  }
  db->Close();
}

bool StoreReportingMessage(Database& db, const std::string& rawMessage, const std::string& rating) {
  const platform::MailMessage message(rawMessage);
  if (!Validated(rawMessage, message)) return true;
  // Without it the duplicate test reads every collected spam for each message a training moves.
  if (!db.Execute("CREATE INDEX IF NOT EXISTS ReportingMessagesByGuid ON ReportingMessages (messageguid)")) {
    return false;
  }
  return InsertReportingRow(db, message, rawMessage, rating);
}

void SaveForwardingMessage(const std::string& rawMessage) {
  const platform::MailMessage message(rawMessage);
  if (!Validated(rawMessage, message)) return;
  modLog::Log("Forward message validated");
  std::string to;
  std::string cc;
  for (const auto& header : message.Headers()) {
    if (text::Equal(header.name, "To")) to = header.value;
    if (text::Equal(header.name, "CC")) cc = header.value;
  }
  modLog::Log("Checking forwarding for " + to);
  bool requested = modHelpers::IsForwardAddress(to);
  if (!requested) {
    modLog::Log("Checking forwarding for " + cc);
    requested = modHelpers::IsForwardAddress(cc);
  }
  if (!requested) {
    modLog::Log("Forward not requested for To or CC email address.");
    return;
  }
  modLog::Log("Forwarding requested for " + to + " or " + cc);
  const std::string subject = message.Subject();
  const std::string key = modUIDL::GetUIDL(message);
  std::unique_ptr<Database> db;
  {
    platform::NamedLockGuard lock("protectbrisko");  // before the file, as for training
    db = OpenBriskoDatabase();
    if (AlreadyHeld(*db, kForwarding, key, subject)) return;
    modLog::Log("Saving '" + subject + "' to ForwardQueue.");
    db->Execute(
        "INSERT INTO ForwardQueue (messagestatus, messagesubject, messageguid, messagecontent) VALUES (?, ?, ?, ?)",
        {Stored(ForwardStatus::kWaiting), subject, key, platform::Blob{rawMessage}});
  }
  if (InsertSucceeded(*db, kForwarding)) {
    modLog::Log("Saved '" + subject + "' to ForwardQueue");
    db->Commit();
  }
  db->Close();
}

bool AddFriend(const std::string& address) {
  auto db = OpenPreferencesDatabase();
  modAssert::Assert(db != nullptr, "Error opening Preferences database.");
  const std::string bare = modMailText::OnlyEmailAddress(address);
  if (IsValidRSwRecord(db->Query("SELECT * FROM Friends WHERE emailaddress = ?", {bare}))) return false;
  if (bare.empty()) {
    db->Close();
    return true;
  }
  if (db->Execute("INSERT INTO Friends (emailaddress) VALUES (?)", {bare})) {
    WritesSucceeded(db->DatabaseFile());
  } else if (const WriteFailure failure = FailureOf(*db); FirstOfItsKind(failure)) {
    modLog::Log("Error adding friend " + bare + ", " + failure.Text());
  }
  db->Close();
  return true;
}

}  // namespace modDatabase
