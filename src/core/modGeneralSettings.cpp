#include "core/modGeneralSettings.h"

#include <algorithm>
#include <cmath>

#include "core/FileSnapshot.h"
#include "core/modAssert.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "core/modPreferences.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"

namespace modGeneralSettings {

namespace {

constexpr bool SwitchesComeFirst() {
  for (int k = 0; k < kKeyCount; ++k) {
    const bool isSwitch = kSettings[k].kind == Kind::kSwitch || kSettings[k].kind == Kind::kSwitchText;
    if (kSettings[k].key != k || isSwitch != (k < kSwitchCount)) return false;
  }
  return true;
}
static_assert(SwitchesComeFirst(), "the rows stand in key order, the switches first");

constexpr const char* kPreferencesLock = "protectpreferences";

std::optional<std::filesystem::path> PreferencesFile() {
  return modPreferences::PreferencesFolderItemPath("preferences.data");
}

std::string ErrorText(const platform::Database& db) {
  return "(" + std::to_string(db.ErrorCode()) + ") " + db.ErrorMessage();
}

// The first row of a table, updated, or a row inserted, with the columns of `keys`.
void SaveRow(platform::Database& db, const StoredTable& table, const std::vector<Key>& keys,
             const std::array<std::optional<platform::DbValue>, kKeyCount>& stored) {
  if (table.make != nullptr) db.Execute(table.make);
  std::string names, marks, sets;
  platform::DbParams values;
  for (const Key key : keys) {
    names += (names.empty() ? "" : ", ") + std::string(kSettings[key].column);
    marks += marks.empty() ? "?" : ", ?";
    sets += (sets.empty() ? "" : ", ") + std::string(kSettings[key].column) + " = ?";
    values.push_back(*stored[key]);
  }
  // Only the first row of the query is edited.
  auto rs = db.Query(std::string("SELECT rowid FROM ") + table.name);
  if (modDatabase::IsValidRSwRecord(rs)) {
    values.emplace_back(rs->IdxField(1).IntegerValue());
    db.Execute(std::string("UPDATE ") + table.name + " SET " + sets + " WHERE rowid = ?", values);
    return;
  }
  const bool added = db.Execute(std::string("INSERT INTO ") + table.name + " (" + names + ") VALUES (" + marks + ")",
                                values);
  modAssert::Assert(added, std::string("Error adding ") + table.what + ", " + ErrorText(db));
}

bool SaveForwards(platform::Database& db, const std::vector<ForwardRow>& forwards) {
  if (!db.Execute("DELETE FROM Forwards")) return false;
  for (const ForwardRow& row : forwards) {
    if (!db.Execute("INSERT INTO Forwards (emailaddress) VALUES (?)", {row.address})) return false;
  }
  return true;
}

}  // namespace

struct ValuesAccess {
  static std::shared_ptr<const Values> Read() {
    auto values = std::make_shared<Values>();
    values->m_forwards.emplace();
    auto db = modDatabase::OpenPreferencesDatabase();
    db->Execute("BEGIN");  // one read transaction: no save lands between the tables
    for (int t = 0; t < kTableCount; ++t) {
      // Every column by name: one missing from the file leaves that setting alone unread.
      auto rs = db->Query(std::string("SELECT * FROM ") + kTables[t].name);
      if (!modDatabase::IsValidRSwRecord(rs)) continue;
      for (const Setting& s : kSettings) {
        if (s.table != t) continue;
        for (size_t c = 0; c < rs->FieldCount(); ++c) {
          if (text::Equal(rs->ColumnName(c), s.column)) values->m_stored[s.key] = rs->IdxField(c + 1);
        }
      }
    }
    db->ForEach("SELECT forwardnumber, emailaddress FROM Forwards", {},
                [&](const std::vector<platform::DbValue>& row) {
                  if (row.size() == 2) values->m_forwards->push_back({row[0].StringValue(), row[1].StringValue()});
                });
    db->Execute("COMMIT");
    return values;
  }

  static bool Save(const Values& values) {
    platform::NamedLockGuard lock(kPreferencesLock);
    auto db = modDatabase::OpenPreferencesDatabase();
    db->Begin();
    for (int t = 0; t < kTableCount; ++t) {
      std::vector<Key> keys;
      for (const Setting& s : kSettings) {
        if (s.table == t && values.m_stored[s.key]) keys.push_back(s.key);
      }
      if (!keys.empty()) SaveRow(*db, kTables[t], keys, values.m_stored);
    }
    // An empty Forwards table means "forward everything": a half-written list must not stand.
    if (values.m_forwards && !SaveForwards(*db, *values.m_forwards)) {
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
};

bool Values::Has(Key key) const { return m_stored[key].has_value(); }

std::optional<std::string> Values::Text(Key key) const {
  if (!m_stored[key]) return std::nullopt;
  return m_stored[key]->StringValue();
}

bool Values::On(Key key) const {
  return m_stored[key] ? m_stored[key]->IntegerValue() == 1 : kSettings[key].fallback != 0;
}

int32_t Values::Number(Key key) const {
  const Setting& s = kSettings[key];
  if (s.kind == Kind::kPort) {
    const int64_t port = m_stored[key] ? m_stored[key]->IntegerValue() : 0;
    return port > 0 && port < 65536 ? static_cast<int32_t>(port) : static_cast<int32_t>(s.fallback);
  }
  return static_cast<int32_t>(m_stored[key] ? m_stored[key]->IntegerValue() : static_cast<int64_t>(s.fallback));
}

double Values::Seconds(Key key) const {
  const double seconds = m_stored[key] ? m_stored[key]->DoubleValue() : 0;
  return std::isfinite(seconds) && seconds > 0 ? std::clamp(seconds, 0.1, 60.0) : kSettings[key].fallback;
}

const std::vector<ForwardRow>& Values::Forwards() const {
  static const std::vector<ForwardRow> kNone;
  return m_forwards ? *m_forwards : kNone;
}

void Values::SetOn(Key key, bool on) {
  const int value = on ? 1 : 0;
  if (kSettings[key].kind == Kind::kSwitchText) m_stored[key] = platform::DbValue(std::to_string(value));
  else m_stored[key] = platform::DbValue(value);
}

void Values::SetText(Key key, std::string text) { m_stored[key] = platform::DbValue(std::move(text)); }
void Values::SetSeconds(Key key, double seconds) { m_stored[key] = platform::DbValue(seconds); }
void Values::SetForwards(std::vector<ForwardRow> rows) { m_forwards = std::move(rows); }

std::shared_ptr<const Values> Current() {
  // Never destroyed: a worker may still ask while the process ends.
  static auto* const snapshot = new core::FileSnapshot<Values>(PreferencesFile, ValuesAccess::Read);
  return snapshot->Get();
}

bool Save(const Values& values) { return ValuesAccess::Save(values); }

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

}  // namespace modGeneralSettings
