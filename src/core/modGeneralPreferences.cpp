#include "core/modGeneralPreferences.h"

#include "core/modAssert.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "platform/NamedLock.h"

namespace modGeneralPreferences {
namespace {

constexpr const char* kPreferencesLock = "protectpreferences";
constexpr const char* kBriskoLock = "protectbrisko";

constexpr const char* kColumns[kSwitchCount] = {
    "debug",
    "training",
    "abusecollecting",
    "promptbeforeexit",
    "forwardemail",
    "movetrainedasbadtoreporting",
    "emailwithimagesmustbefriend",
    "enforcecountryfilterforurls",
    "obfuscatedwordsarespam",
    "addtrainedasgoodtofriends",
    "markthebatasspam",
};

std::string ErrorText(const platform::Database& db) {
  return "(" + std::to_string(db.ErrorCode()) + ") " + db.ErrorMessage();
}

// Stored as 1 or 0; emailwithimagesmustbefriend is a text column and so holds "1" or "0".
platform::DbValue StoredSwitch(const GeneralPreferences& prefs, Switch s) {
  const int value = prefs.switches[s] ? 1 : 0;
  if (s == kEmailWithImagesMustBeFriend) return platform::DbValue(std::to_string(value));
  return platform::DbValue(value);
}

void SaveGeneralRow(platform::Database& db, const GeneralPreferences& prefs) {
  // The columns in the order the pane writes them.
  struct Column {
    const char* name;
    platform::DbValue value;
  };
  const Column columns[] = {
      {"debug", StoredSwitch(prefs, kDebug)},
      {"training", StoredSwitch(prefs, kTraining)},
      {"abusecollecting", StoredSwitch(prefs, kAbuseCollecting)},
      {"promptbeforeexit", StoredSwitch(prefs, kPromptBeforeExit)},
      {"forwardemail", StoredSwitch(prefs, kForwardEmail)},
      {"movetrainedasbadtoreporting", StoredSwitch(prefs, kMoveTrainedAsBadToReporting)},
      {"emailaddress", platform::DbValue(prefs.emailAddress)},
      {"serverport", platform::DbValue(prefs.serverPort)},
      {"emailwithimagesmustbefriend", StoredSwitch(prefs, kEmailWithImagesMustBeFriend)},
      {"addtrainedasgoodtofriends", StoredSwitch(prefs, kAddTrainedAsGoodToFriends)},
      {"obfuscatedwordsarespam", StoredSwitch(prefs, kObfuscatedWordsAreSpam)},
      {"enforcecountryfilterforurls", StoredSwitch(prefs, kEnforceCountryFilterForURLs)},
      {"markthebatasspam", StoredSwitch(prefs, kMarkTheBatAsSpam)},
  };
  std::string names, marks, sets;
  platform::DbParams values;
  for (const Column& c : columns) {
    names += (names.empty() ? "" : ", ") + std::string(c.name);
    marks += marks.empty() ? "?" : ", ?";
    sets += (sets.empty() ? "" : ", ") + std::string(c.name) + " = ?";
    values.push_back(c.value);
  }
  // Only the first row of the query is edited.
  auto rs = db.Query("SELECT rowid FROM GeneralPreferences");
  if (modDatabase::IsValidRSwRecord(rs)) {
    values.emplace_back(rs->IdxField(1).IntegerValue());
    db.Execute("UPDATE GeneralPreferences SET " + sets + " WHERE rowid = ?", values);
    return;
  }
  const bool added = db.Execute("INSERT INTO GeneralPreferences (" + names + ") VALUES (" + marks + ")", values);
  modAssert::Assert(added, "Error adding general preferences, " + ErrorText(db));
}

// One value of a single-row table: the first row is updated, or a row inserted.
void SaveSingleValue(platform::Database& db, const std::string& table, const std::string& column,
                     const std::string& value, const std::string& what) {
  auto rs = db.Query("SELECT rowid FROM " + table);
  if (modDatabase::IsValidRSwRecord(rs)) {
    db.Execute("UPDATE " + table + " SET " + column + " = ? WHERE rowid = ?", {value, rs->IdxField(1).IntegerValue()});
    return;
  }
  const bool added = db.Execute("INSERT INTO " + table + " (" + column + ") VALUES (?)", {value});
  modAssert::Assert(added, "Error adding " + what + ", " + ErrorText(db));
}

bool SaveForwards(platform::Database& db, const std::vector<ForwardRow>& forwards) {
  if (!db.Execute("DELETE FROM Forwards")) return false;
  for (const ForwardRow& row : forwards) {
    if (!db.Execute("INSERT INTO Forwards (emailaddress) VALUES (?)", {row.address})) return false;
  }
  return true;
}

}  // namespace

const char* SwitchColumn(Switch s) { return (s >= 0 && s < kSwitchCount) ? kColumns[s] : ""; }

GeneralPreferences Load() {
  GeneralPreferences prefs;
  auto db = modDatabase::OpenPreferencesDatabase();
  auto rs = db->Query("SELECT * FROM GeneralPreferences");
  if (modDatabase::IsValidRSwRecord(rs)) {
    prefs.hasRow = true;
    for (int s = 0; s < kSwitchCount; ++s) prefs.switches[s] = rs->Field(kColumns[s]).IntegerValue() == 1;
    prefs.emailAddress = rs->Field("emailaddress").StringValue();
    prefs.serverPort = rs->Field("serverport").StringValue();
  }
  rs = db->Query("SELECT port FROM HTTPport");
  if (modDatabase::IsValidRSwRecord(rs)) {
    prefs.hasHTTPPort = true;
    prefs.httpPort = rs->Field("port").StringValue();
  }
  rs = db->Query("SELECT messagesizethreshold FROM RatingThresholds");
  if (modDatabase::IsValidRSwRecord(rs)) {
    prefs.hasMessageSizeThreshold = true;
    prefs.messageSizeThreshold = rs->Field("messagesizethreshold").StringValue();
  }
  rs = db->Query("SELECT * FROM Forwards");
  if (rs != nullptr) {
    for (; !rs->AtEnd(); rs->MoveNext()) {
      prefs.forwards.push_back({rs->Field("forwardnumber").StringValue(), rs->Field("emailaddress").StringValue()});
    }
  }
  db->Close();
  return prefs;
}

bool Save(const GeneralPreferences& prefs) {
  platform::NamedLockGuard lock(kPreferencesLock);
  auto db = modDatabase::OpenPreferencesDatabase();
  db->Begin();
  SaveGeneralRow(*db, prefs);
  SaveSingleValue(*db, "HTTPport", "port", prefs.httpPort, "HTTP port");
  SaveSingleValue(*db, "RatingThresholds", "messagesizethreshold", prefs.messageSizeThreshold,
                  "message size threshold");
  // An empty Forwards table means "forward everything": a half-written list must not stand.
  if (!SaveForwards(*db, prefs.forwards)) {
    const std::string error = ErrorText(*db);
    db->Rollback();
    db->Close();
    modLog::Log("Error saving forward addresses, " + error + "; general preferences not saved");
    return false;
  }
  const bool committed = db->Commit();
  if (!committed) {
    modLog::Log("Error saving general preferences, " + ErrorText(*db));
    db->Rollback();
  }
  db->Close();
  return committed;
}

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
  modBusy::SetTimer(true);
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
  modBusy::SetTimer(false);
  return ok;
}

bool RemoveDeletedReportingMessages() {
  platform::NamedLockGuard lock(kBriskoLock);
  auto db = modDatabase::OpenBriskoDatabase();
  db->Begin();
  const bool ok = db->Execute(
                      "DELETE FROM ReportedTo WHERE messagenumber IN "
                      "(SELECT messagenumber FROM ReportingMessages WHERE status = ?)",
                      {modDatabase::Stored(modDatabase::ReportingStatus::kReported)}) &&
                  db->Execute("DELETE FROM ReportingMessages WHERE status = ?",
                              {modDatabase::Stored(modDatabase::ReportingStatus::kReported)});
  if (ok) {
    db->Commit();
  } else {
    modLog::Log("Error removing deleted abuse reports, " + ErrorText(*db));
    db->Rollback();
  }
  db->Close();
  return ok;
}

}  // namespace modGeneralPreferences
