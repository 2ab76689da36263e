/*
 * Turns the rows of kSettings into SQL and back: the statements that make and upgrade the tables,
 * the read of the stored values and their save. ValuesAccess::Read fills one Values from the file,
 * Current shares it between threads as a constant snapshot, and the typed getters apply fallbacks
 * and ranges when asked, so a Values keeps what the file stores. To change settings a caller fills
 * a Values through its setters and passes it to Save, which writes just the settings that are set.
 * The window's place is read and written directly, outside the snapshot.
 */
#include "core/modGeneralSettings.h"

#include <algorithm>
#include <cmath>

#include "core/FileSnapshot.h"
#include "core/modAssert.h"
#include "core/modDatabase.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "core/modPreferences.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"

namespace modGeneralSettings {

namespace {

// Checked while compiling. Keys index kSettings directly, so row k must hold key k. ColumnSteps
// relies on the step numbers: with 1, 2 and 4 it would stop at 3 and never add the column of 4,
// and of two rows with one number it would take the later alone.
constexpr bool RowsHoldTogether() {
  int steps = 0;
  for (int k = 0; k < kKeyCount; ++k) {
    if (kSettings[k].key.Index() != k) return false;
    if (kSettings[k].since.step > 0) ++steps;
    // A default written into a file is a whole number.
    const bool written = kTables[kSettings[k].table].defaultRow || kSettings[k].since.filled;
    const bool whole = kSettings[k].kind == Kind::kNumber || kSettings[k].kind == Kind::kPort;
    if (written && !whole) return false;
  }
  // The steps are numbered 1 to their count, each once.
  for (int step = 1; step <= steps; ++step) {
    int found = 0;
    for (const Setting& s : kSettings) found += s.since.step == step ? 1 : 0;
    if (found != 1) return false;
  }
  return true;
}
static_assert(RowsHoldTogether(), "the rows stand in key order, and their upgrade steps count from 1");

const char* ColumnType(Kind kind) {
  switch (kind) {
    case Kind::kSwitch:
    case Kind::kNumber:
    case Kind::kPort: return "integer";
    case Kind::kSwitchText:
    case Kind::kText: return "text";
    case Kind::kSeconds: return "real";
  }
  return "text";
}

// Cuts to a whole number, so 2.5 would become "2". RowsHoldTogether therefore stops the build when
// a default that goes into a file belongs to a kind other than a number or a port.
std::string Default(const Setting& s) { return std::to_string(static_cast<int64_t>(s.fallback)); }

constexpr const char* kPreferencesLock = "protectpreferences";

std::optional<std::filesystem::path> PreferencesFile() {
  return modPreferences::PreferencesFolderItemPath("preferences.data");
}

std::string ErrorText(const platform::Database& db) {
  return "(" + std::to_string(db.ErrorCode()) + ") " + db.ErrorMessage();
}

// The first row of a table, updated, or a row inserted, with the columns of `keys`.
void SaveRow(platform::Database& db, Table t, const std::vector<Key>& keys,
             const std::array<std::optional<platform::DbValue>, kKeyCount>& stored) {
  const StoredTable& table = kTables[t];
  // Runs at each save of such a table; IF NOT EXISTS in the statement makes the repeat harmless.
  if (table.made == Made::kAtItsFirstSave) {
    for (const std::string& sql : MakeTable(t)) db.Execute(sql);
  }
  std::string names, marks, sets;
  platform::DbParams values;
  // Builds the parts of the UPDATE and the INSERT in one pass, with the values in placeholder
  // order. For debug and training: names "debug, training", marks "?, ?", sets "debug = ?,
  // training = ?".
  for (const Key key : keys) {
    names += (names.empty() ? "" : ", ") + std::string(kSettings[key.Index()].column);
    marks += marks.empty() ? "?" : ", ?";
    sets += (sets.empty() ? "" : ", ") + std::string(kSettings[key.Index()].column) + " = ?";
    values.push_back(*stored[key.Index()]);
  }
  // Only the first row of the query is edited.
  auto rs = db.Query(std::string("SELECT rowid FROM ") + table.name);
  if (modDatabase::IsValidRSwRecord(rs)) {
    // The rowid goes last, to meet the placeholder of the WHERE after those of the SET list.
    values.emplace_back(rs->IdxField(1).IntegerValue());
    db.Execute(std::string("UPDATE ") + table.name + " SET " + sets + " WHERE rowid = ?", values);
    return;
  }
  const bool added = db.Execute(std::string("INSERT INTO ") + table.name + " (" + names + ") VALUES (" + marks + ")",
                                values);
  modAssert::Assert(added, std::string("Error adding ") + table.what + ", " + ErrorText(db));
}

// A failure can leave the table emptied or half filled within the transaction, so the caller must
// roll back.
bool SaveForwards(platform::Database& db, const std::vector<ForwardRow>& forwards) {
  if (!db.Execute("DELETE FROM Forwards")) return false;
  for (const ForwardRow& row : forwards) {
    if (!db.Execute("INSERT INTO Forwards (emailaddress) VALUES (?)", {row.address})) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> MakeTable(Table table) {
  const StoredTable& t = kTables[table];
  std::string columns, defaults;
  for (const Setting& s : kSettings) {
    // Columns and defaults grow in the same pass because the INSERT names no columns, so their
    // order must agree. HTTPport gives "CREATE TABLE HTTPport (port integer)" and "INSERT INTO
    // HTTPport VALUES(80)".
    if (s.table != table) continue;
    columns += (columns.empty() ? "" : ", ") + std::string(s.column) + " " + ColumnType(s.kind);
    defaults += (defaults.empty() ? "" : ", ") + Default(s);
  }
  const char* make = t.made == Made::kAtItsFirstSave ? "CREATE TABLE IF NOT EXISTS " : "CREATE TABLE ";
  std::vector<std::string> statements{make + std::string(t.name) + " (" + columns + ")"};
  if (t.defaultRow) statements.push_back("INSERT INTO " + std::string(t.name) + " VALUES(" + defaults + ")");
  return statements;
}

std::vector<ColumnStep> ColumnSteps() {
  std::vector<ColumnStep> steps;
  // No upper bound: the first number that no row carries ends the loop, 11 with the present steps
  // 1 to 10. Rows need not stand in step order: serverport, step 4, follows
  // emailwithimagesmustbefriend, step 6.
  for (int step = 1;; ++step) {
    const Setting* added = nullptr;
    for (const Setting& s : kSettings) {
      if (s.since.step == step) added = &s;
    }
    if (added == nullptr) return steps;
    ColumnStep c{kTables[added->table].name, added->column, ColumnType(added->kind), std::nullopt};
    if (added->since.filled) c.fill = "UPDATE " + std::string(c.table) + " SET " + c.column + " = " + Default(*added);
    steps.push_back(std::move(c));
  }
}

struct ValuesAccess {
  static std::shared_ptr<const Values> Read() {
    auto values = std::make_shared<Values>();
    // Set before the query, as the callback below appends through it; without rows the list stays
    // empty rather than unset.
    values->m_forwards.emplace();
    auto db = modDatabase::OpenPreferencesDatabase();
    if (!db->Connected()) return nullptr;  // the settings as last read serve on
    db->Execute("BEGIN");  // one read transaction: no save lands between the tables
    for (int t = 0; t < kTableCount; ++t) {
      // Every column by name: one missing from the file leaves that setting alone unread.
      auto rs = db->Query(std::string("SELECT * FROM ") + kTables[t].name);
      if (!modDatabase::IsValidRSwRecord(rs)) continue;
      for (const Setting& s : kSettings) {
        if (s.table != t) continue;
        for (size_t c = 0; c < rs->FieldCount(); ++c) {
          // ColumnName counts from 0 and IdxField from 1.
          if (text::Equal(rs->ColumnName(c), s.column)) values->m_stored[s.key.Index()] = rs->IdxField(c + 1);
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
        // A setting that is not set is left out of the statement, so an existing row keeps its
        // column as it is. With none set for a table, that table is neither written nor made.
        if (s.table == t && values.m_stored[s.key.Index()]) keys.push_back(s.key);
      }
      if (!keys.empty()) SaveRow(*db, static_cast<Table>(t), keys, values.m_stored);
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

bool Values::Has(Key key) const { return m_stored[key.Index()].has_value(); }

std::optional<std::string> Values::Text(Key key) const {
  if (!m_stored[key.Index()]) return std::nullopt;
  return m_stored[key.Index()]->StringValue();
}

bool Values::On(SwitchKey key) const {
  // Not the opposite of Off: a stored 2 is neither on nor off. With nothing stored,
  // promptbeforeexit, whose fallback is 1, is on.
  return m_stored[key.Index()] ? m_stored[key.Index()]->IntegerValue() == 1 : kSettings[key.Index()].fallback != 0;
}

bool Values::Off(SwitchKey key) const {
  return m_stored[key.Index()] ? m_stored[key.Index()]->IntegerValue() == 0 : kSettings[key.Index()].fallback == 0;
}

int32_t Values::Number(NumberKey key) const {
  const auto& stored = m_stored[key.Index()];
  return static_cast<int32_t>(stored ? stored->IntegerValue() : static_cast<int64_t>(kSettings[key.Index()].fallback));
}

int32_t Values::Port(PortKey key) const {
  // 0 stands for not stored and is no port, so it takes the fallback just as a stored 70000 does:
  // 25 for serverport.
  const int64_t port = m_stored[key.Index()] ? m_stored[key.Index()]->IntegerValue() : 0;
  return modHelpers::IsPort(port) ? static_cast<int32_t>(port) : static_cast<int32_t>(kSettings[key.Index()].fallback);
}

double Values::Seconds(SecondsKey key) const {
  const double seconds = m_stored[key.Index()] ? m_stored[key.Index()]->DoubleValue() : 0;
  // A stored 0.05 reads as 0.1 and 120 as 60; zero, a negative number, an infinity or NaN gives
  // the fallback, 3 for the DNS budget.
  return std::isfinite(seconds) && seconds > 0 ? std::clamp(seconds, 0.1, 60.0) : kSettings[key.Index()].fallback;
}

const std::vector<ForwardRow>& Values::Forwards() const {
  static const std::vector<ForwardRow> kNone;
  return m_forwards ? *m_forwards : kNone;
}

void Values::SetOn(SwitchKey key, bool on) {
  const int value = on ? 1 : 0;
  if (kSettings[key.Index()].kind == Kind::kSwitchText)
    m_stored[key.Index()] = platform::DbValue(std::to_string(value));
  else m_stored[key.Index()] = platform::DbValue(value);
}

// Not held to the range here: 120 is stored as 120, and Seconds reads it as 60.
void Values::SetSeconds(SecondsKey key, double seconds) { m_stored[key.Index()] = platform::DbValue(seconds); }
void Values::SetForwards(std::vector<ForwardRow> rows) { m_forwards = std::move(rows); }

std::shared_ptr<const Values> Current() {
  // Never destroyed: a worker may still ask while the process ends.
  static auto* const snapshot = new core::FileSnapshot<Values>(PreferencesFile, ValuesAccess::Read);
  // The pointer shares ownership, so the values a caller took stay whole when a later read
  // replaces the snapshot.
  if (auto values = snapshot->Get()) return values;
  // None read yet: every setting reads as not stored. The rating reads none of them then (its
  // accounts, of the same file, were never read either: it says that it failed).
  static const auto none = std::make_shared<const Values>();
  return none;
}

bool Save(const Values& values) { return ValuesAccess::Save(values); }

std::string DefaultText(Key key) { return Default(kSettings[key.Index()]); }

int64_t MessageSizeThreshold(const Values& values) {
  // A stored -5 gives 0, not the default.
  return std::max<int64_t>(values.Number(kMessageSizeThreshold), 0);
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
  // An UPDATE on an empty table succeeds and changes nothing, so the row is looked for first.
  if (!modDatabase::IsValidRSwRecord(rs)) return false;
  return db->Execute("UPDATE MainWindow SET left = ?, top = ?, width = ?, height = ?",
                     {place.left, place.top, place.width, place.height}) &&
         db->Commit();
}

}  // namespace modGeneralSettings
