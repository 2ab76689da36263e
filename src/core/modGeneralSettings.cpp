#include "core/modGeneralSettings.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/FileSnapshot.h"
#include "core/modAssert.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "core/modPreferences.h"
#include "platform/NamedLock.h"

namespace modGeneralSettings {
namespace {

constexpr const char* kPreferencesLock = "protectpreferences";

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

// The settings kept one by one: the switches first, in their order, then the rest.
enum Stored {
  kRowPresent = kSwitchCount,
  kEmailAddress,
  kServerPort,
  kHTTPPort,
  kMessageSizeThreshold,
  kDNSBudget,
  kStoredCount
};

// The query that reads one setting: its value is the first column of the first row.
std::string QueryOf(int setting) {
  if (setting < kSwitchCount) return std::string("SELECT ") + kColumns[setting] + " FROM GeneralPreferences";
  switch (static_cast<Stored>(setting)) {
    case kRowPresent:
      return "SELECT 1 FROM GeneralPreferences";
    case kEmailAddress:
      return "SELECT emailaddress FROM GeneralPreferences";
    case kServerPort:
      return "SELECT serverport FROM GeneralPreferences";
    case kHTTPPort:
      return "SELECT port FROM HTTPport";
    case kMessageSizeThreshold:
      return "SELECT messagesizethreshold FROM RatingThresholds";
    case kDNSBudget:
      return "SELECT seconds FROM DNSBudget";  // written only once the user sets a budget
    case kStoredCount:
      break;
  }
  return {};
}

std::optional<std::filesystem::path> PreferencesFile() {
  return modPreferences::PreferencesFolderItemPath("preferences.data");
}

// A setting as stored; nullopt without its row or when it cannot be read.
using Value = std::optional<platform::DbValue>;

std::shared_ptr<const Value> Read(int setting) {
  auto db = modDatabase::OpenPreferencesDatabase();
  auto rs = db->Query(QueryOf(setting));
  if (!modDatabase::IsValidRSwRecord(rs)) return std::make_shared<const Value>();
  return std::make_shared<const Value>(rs->IdxField(1));
}

std::shared_ptr<const Value> StoredValue(int setting) {
  using Snapshot = core::FileSnapshot<Value>;
  // Never destroyed: a worker may still ask while the process ends.
  static const auto* const snapshots = [] {
    auto* all = new std::array<std::unique_ptr<Snapshot>, kStoredCount>;
    for (int s = 0; s < kStoredCount; ++s)
      (*all)[s] = std::make_unique<Snapshot>(PreferencesFile, [s] { return Read(s); });
    return all;
  }();
  return (*snapshots)[setting]->Get();
}

std::optional<std::string> TextOf(int setting) {
  const auto v = StoredValue(setting);
  if (!*v) return std::nullopt;
  return (*v)->StringValue();
}

// The stored number, nullopt without its row.
std::optional<int64_t> NumberOf(int setting) {
  const auto v = StoredValue(setting);
  if (!*v) return std::nullopt;
  return (*v)->IntegerValue();
}

std::shared_ptr<const std::vector<ForwardRow>> ReadForwards() {
  auto rows = std::make_shared<std::vector<ForwardRow>>();
  auto db = modDatabase::OpenPreferencesDatabase();
  db->ForEach("SELECT forwardnumber, emailaddress FROM Forwards", {}, [&](const std::vector<platform::DbValue>& row) {
    if (row.size() == 2) rows->push_back({row[0].StringValue(), row[1].StringValue()});
  });
  return rows;
}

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

bool HasGeneralRow() { return StoredValue(kRowPresent)->has_value(); }

bool IsOn(Switch s) { return s >= 0 && s < kSwitchCount && NumberOf(s) == 1; }

bool PromptBeforeExit() { return NumberOf(kPromptBeforeExit).value_or(1) != 0; }

std::string ForwardAddress() { return TextOf(kEmailAddress).value_or(""); }
std::string ForwardServerPortText() { return TextOf(kServerPort).value_or(""); }

int ForwardServerPort() {
  const int64_t port = NumberOf(kServerPort).value_or(0);
  return port > 0 && port < 65536 ? static_cast<int>(port) : 25;
}

std::optional<std::string> HTTPPortText() { return TextOf(kHTTPPort); }
int32_t HTTPPort() { return static_cast<int32_t>(NumberOf(kHTTPPort).value_or(80)); }

std::optional<std::string> MessageSizeThresholdText() { return TextOf(kMessageSizeThreshold); }
int32_t MessageSizeThreshold() { return static_cast<int32_t>(NumberOf(kMessageSizeThreshold).value_or(1000000)); }

double DNSBudgetSeconds() {
  const auto v = StoredValue(kDNSBudget);
  const double seconds = *v ? (*v)->DoubleValue() : 0;
  return std::isfinite(seconds) && seconds > 0 ? std::clamp(seconds, 0.1, 60.0) : kDefaultDNSBudgetSeconds;
}

bool SetDNSBudgetSeconds(double seconds) {
  if (!std::isfinite(seconds)) return false;
  seconds = std::clamp(seconds, 0.1, 60.0);
  auto db = modDatabase::OpenPreferencesDatabase();
  if (!db->Connected()) return false;
  bool ok = db->Begin() && db->Execute("CREATE TABLE IF NOT EXISTS DNSBudget (seconds real)") &&
            db->Execute("DELETE FROM DNSBudget") && db->Execute("INSERT INTO DNSBudget VALUES (?)", {seconds});
  ok = ok && db->Commit();
  if (!ok) db->Rollback();
  return ok;
}

std::vector<ForwardRow> Forwards() {
  // Never destroyed: a worker may still ask while the process ends.
  static auto* const snapshot = new core::FileSnapshot<std::vector<ForwardRow>>(PreferencesFile, ReadForwards);
  return *snapshot->Get();
}

std::optional<WindowPlace> MainWindowPlace() {
  auto db = modDatabase::OpenPreferencesDatabase();
  auto rs = db->Query("SELECT left, top, width, height FROM MainWindow");
  if (!modDatabase::IsValidRSwRecord(rs)) return std::nullopt;
  auto number = [&](size_t column) { return static_cast<int>(rs->IdxField(column).IntegerValue()); };
  return WindowPlace{number(1), number(2), number(3), number(4)};
}

bool SaveMainWindowPlace(const WindowPlace& place) {
  auto db = modDatabase::OpenPreferencesDatabase();
  auto rs = db->Query("SELECT rowid FROM MainWindow");
  if (!modDatabase::IsValidRSwRecord(rs)) return false;
  return db->Execute("UPDATE MainWindow SET left = ?, top = ?, width = ?, height = ?",
                     {place.left, place.top, place.width, place.height}) &&
         db->Commit();
}

GeneralPreferences Load() {
  GeneralPreferences prefs;
  prefs.hasRow = HasGeneralRow();
  if (prefs.hasRow) {
    for (int s = 0; s < kSwitchCount; ++s) prefs.switches[s] = IsOn(static_cast<Switch>(s));
    prefs.emailAddress = ForwardAddress();
    prefs.serverPort = ForwardServerPortText();
  }
  if (auto port = HTTPPortText()) {
    prefs.hasHTTPPort = true;
    prefs.httpPort = *port;
  }
  if (auto threshold = MessageSizeThresholdText()) {
    prefs.hasMessageSizeThreshold = true;
    prefs.messageSizeThreshold = *threshold;
  }
  prefs.forwards = Forwards();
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

}  // namespace modGeneralSettings
