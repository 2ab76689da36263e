/*
 * Finds and opens the store file, adds mail to its Messages table and joins a parsed message into
 * plain text. The caller passes the connection to a save, so one connection can serve several
 * saves. A save takes a named lock, looks for the same key in the same store, picks the next
 * number and inserts the row, all before the lock is let go.
 */
#include "reporting/modMosaiveDatabase.h"

#include <ctime>

#include "core/modLog.h"
#include "core/modUIDL.h"
#include "platform/Database.h"
#include "platform/MailMessage.h"
#include "platform/NamedLock.h"
#include "platform/Ticks.h"
#include "reporting/modMosaivePreferences.h"

namespace modMosaiveDatabase {

namespace {

std::string LocalSqlDateTime() {
  const std::tm local = platform::LocalNow();
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

}  // namespace

std::unique_ptr<platform::Database> OpenMosaiveDatabase() {
  const auto file = modMosaivePreferences::GetMosaivePreferencesFolderItem("mosaive.data");
  if (!file) return nullptr;
  auto db = std::make_unique<platform::Database>(*file);
  std::error_code ec;
  // A path that cannot be examined counts as missing here, since this overload of exists reports
  // through ec and returns false. The object is then returned unconnected.
  if (std::filesystem::exists(*file, ec) && !db->Connect()) return nullptr;
  return db;
}

// A null set and a set without rows count alike as no record, so a caller can test right after a
// query and read fields only on true.
bool IsValidMosaiveRSwRecord(const platform::RecordSet* rs) { return rs != nullptr && !rs->AtEnd(); }

std::string ComposedText(const platform::MailMessage& message) {
  std::string out;
  for (const platform::MailHeader& header : message.Headers()) out += header.name + ": " + header.value + "\r\n";
  out += "\r\n";
  out += message.BodyPlainText();
  // Only a line break goes between the bodies, with no MIME boundaries, so the result cannot be
  // parsed back into the same parts.
  if (!message.BodyHTML().empty()) out += "\r\n" + message.BodyHTML();
  if (!message.BodyEnriched().empty()) out += "\r\n" + message.BodyEnriched();
  return out;
}

bool SaveMosaiveEmailMessage(platform::Database& db, const platform::MailMessage& message, int32_t storeId) {
  const std::string key = modUIDL::GetUIDL(message);
  const std::string subject = message.Subject();
  // The duplicate test runs under the lock, so two writers cannot both pass it.
  platform::NamedLockGuard lock("protectemailmessagestore");
  auto existing = db.Query("SELECT messagesubject FROM Messages WHERE storeid = ? AND messageUIDL = ?",
                           {storeId, key});
  if (IsValidMosaiveRSwRecord(existing.get())) {
    modLog::Log("Message [" + existing->Field("messagesubject").StringValue() + "] exists!");
    return false;
  }
  auto max = db.Query("SELECT max(messageid) FROM Messages");
  // max() gives one row even for an empty table, so having no row here means that the query
  // failed.
  if (!IsValidMosaiveRSwRecord(max.get())) return false;
  // With 41 as the highest number the new row gets 42. The lock must stay held until the insert,
  // or two writers could pick the same number.
  const int64_t next = max->IdxField(1).IntegerValue() + 1;
  const bool ok = db.Execute(
      "INSERT INTO Messages (messageid, storeid, messagestatus, messagedate, messageUIDL, messagefrom, "
      "messagesubject, messagecontent, messagenotes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {std::to_string(next), std::to_string(storeId), "1", LocalSqlDateTime(), key, message.FromAddress(), subject,
       platform::Blob{message.Source()}, ""});
  if (ok) {
    modLog::Log("Saved '" + subject + "' to Mosaive");
  } else {
    modLog::Log("Error saving message , (" + std::to_string(db.ErrorCode()) + ") " + db.ErrorMessage());
  }
  return ok;
}

}  // namespace modMosaiveDatabase
