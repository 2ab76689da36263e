/*
 * Runs the upkeep of the brisko database, each job on a connection of its own under one named
 * lock, so that the jobs wait for each other and for other holders of that lock. Two jobs delete
 * finished rows; the third has SQLite rebuild the file, which gives the space of deleted rows
 * back.
 */
#include "core/modGeneralPreferences.h"

#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "platform/NamedLock.h"

namespace modGeneralPreferences {
namespace {

constexpr const char* kBriskoLock = "protectbrisko";

std::string ErrorText(const platform::Database& db) {
  return "(" + std::to_string(db.ErrorCode()) + ") " + db.ErrorMessage();
}

}  // namespace

bool RemoveForwardedMessages() {
  platform::NamedLockGuard lock(kBriskoLock);
  auto db = modDatabase::OpenBriskoDatabase();
  // Given-up and unanswered rows go too: kept, each would hold its whole message, and its key
  // would keep the same message from being queued again.
  const bool ok = db->Execute("DELETE FROM ForwardQueue WHERE messagestatus IN (?, ?, ?)",
                              {modDatabase::Stored(modDatabase::ForwardStatus::kForwarded),
                               modDatabase::Stored(modDatabase::ForwardStatus::kGivenUp),
                               modDatabase::Stored(modDatabase::ForwardStatus::kUnanswered)});
  db->Commit();
  db->Close();
  return ok;
}

bool CompressBriskoDatabase() {
  // Raised before the lock is taken, so the wait for the lock counts as busy too.
  modBusy::Busy busy;
  bool ok = false;
  {
    platform::NamedLockGuard lock(kBriskoLock);
    auto db = modDatabase::OpenBriskoDatabase();
    modLog::Log("Compressing database...");
    // VACUUM cannot run inside a transaction: end any that the connection holds first.
    db->Commit();
    ok = db->Execute("VACUUM");
    if (!ok) modLog::Log("Error compressing database, " + ErrorText(*db));
    db->Close();
  }
  modLog::Log("Database compressed.");
  return ok;
}

bool RemoveDeletedReportingMessages() {
  platform::NamedLockGuard lock(kBriskoLock);
  auto db = modDatabase::OpenBriskoDatabase();
  db->Begin();
  // The order matters: the subquery finds the ReportedTo rows through the messages that the second
  // statement deletes. When the first fails, && keeps the second from running.
  const bool ok = db->Execute(
                      "DELETE FROM ReportedTo WHERE messagenumber IN "
                      "(SELECT messagenumber FROM ReportingMessages WHERE status = ?)",
                      {modDatabase::Stored(modDatabase::ReportingStatus::kReported)}) &&
                  db->Execute("DELETE FROM ReportingMessages WHERE status = ?",
                              {modDatabase::Stored(modDatabase::ReportingStatus::kReported)});
  if (ok) {
    db->Commit();
  } else {
    // The error is read before the rollback, which runs on the same connection.
    modLog::Log("Error removing deleted abuse reports, " + ErrorText(*db));
    db->Rollback();
  }
  db->Close();
  return ok;
}

}  // namespace modGeneralPreferences
