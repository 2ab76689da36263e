/*
 * Reads and writes account rows as arrays of text cells, where a cell's index picks both its table
 * column and its place among the bound values. Each function opens its own preferences connection
 * and closes it before returning. The three writers take the named lock before opening; the two
 * readers go without it. Updates and deletes first pass the key cell through ParseKey, while an
 * insert ignores that cell and works out its own id.
 */
#include "core/modAccounts.h"

#include <charconv>

#include "core/modAssert.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"

namespace modAccounts {
namespace {

constexpr const char* kLock = "protectpreferences";

// Table columns in list order, the key excluded.
constexpr std::array<const char*, kColumnCount> kTableColumns = {
    "id",         "description", "enabled",      "type",       "emailaddress",   "localserver",
    "localport",  "remoteserver", "remoteport", "propernames", "emaildesignates"};

// Only UpdateAccount asks this, to bind these cells as integers; InsertAccount binds them as text.
bool IsIntegerColumn(int column) {
  return column == kEnabled || column == kType || column == kLocalPort || column == kRemotePort;
}

// The value a cell is written as: the e-mail address without surrounding blanks.
std::string CellText(const AccountCells& cells, int column) {
  return column == kEmailAddress ? text::Trim(cells[column]) : cells[column];
}

}  // namespace

std::optional<int64_t> ParseKey(std::string_view key) {
  if (key.empty()) return std::nullopt;
  int64_t value = 0;
  const char* begin = key.data();
  const char* end = key.data() + key.size();
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // from_chars stops at the first character that doesn't fit, so "12a" leaves ptr before end and
  // is refused, as are " 12" and "+12"; "-3" passes. A number too large for int64_t sets ec.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::vector<AccountCells> LoadAccounts() {
  std::vector<AccountCells> accounts;
  auto db = modDatabase::OpenPreferencesDatabase();
  auto rs = db->Query("SELECT * FROM Accounts");
  if (rs) {
    for (; !rs->AtEnd(); rs->MoveNext()) {
      AccountCells cells;
      // Fields are fetched by name, so the column order behind SELECT * doesn't matter.
      for (int c = 0; c < kColumnCount; ++c) cells[c] = rs->Field(kTableColumns[c]).StringValue();
      accounts.push_back(std::move(cells));
    }
  }
  db->Close();
  return accounts;
}

std::optional<int64_t> InsertAccount(const AccountCells& cells) {
  platform::NamedLockGuard lock(kLock);
  auto db = modDatabase::OpenPreferencesDatabase();
  auto rs = db->Query("SELECT MAX(id) FROM Accounts");
  modAssert::Assert(rs != nullptr, "Error selecting max(id).");
  // Assert only logs, so a null result still has to be caught here.
  if (rs == nullptr) {
    db->Close();
    return std::nullopt;
  }
  modAssert::Assert(rs->FieldCount() >= 1, "Error discover max(id).");
  // IdxField counts from 1. The lock is held from this read until after the insert, so another
  // writer that takes it can't choose the same id; a largest id of 7 gives 8.
  const int64_t id = rs->IdxField(1).IntegerValue() + 1;

  // Every value goes in as text; the integer columns' affinity stores numeric texts as integers.
  platform::DbParams values;
  values.emplace_back(std::to_string(id));
  // Starts at 1 because the new id already fills the key's place.
  for (int c = 1; c < kColumnCount; ++c) values.emplace_back(CellText(cells, c));
  const bool inserted = db->Execute(
      "INSERT INTO Accounts (id, description, enabled, type, emailaddress, localserver, localport, "
      "remoteserver, remoteport, propernames, emaildesignates) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      values);
  modAssert::Assert(inserted, "Error adding account, (" + std::to_string(db->ErrorCode()) + ") " + db->ErrorMessage());
  db->Commit();
  db->Close();
  if (!inserted) return std::nullopt;
  return id;
}

bool UpdateAccount(const AccountCells& cells) {
  auto key = ParseKey(cells[kKey]);
  if (!key) {
    modLog::Log("Account not saved, its key is no number: " + cells[kKey]);
    return false;
  }
  platform::NamedLockGuard lock(kLock);
  auto db = modDatabase::OpenPreferencesDatabase();
  platform::DbParams values;
  for (int c = 1; c < kColumnCount; ++c) {
    if (IsIntegerColumn(c)) {
      values.emplace_back(static_cast<long long>(text::IntVal(cells[c])));
    } else {
      values.emplace_back(CellText(cells, c));
    }
  }
  // Bound last, since the WHERE placeholder follows the ten SET values, which run in Column order.
  values.emplace_back(static_cast<long long>(*key));
  const bool ok = db->Execute(
      "UPDATE Accounts SET description = ?, enabled = ?, type = ?, emailaddress = ?, localserver = ?, "
      "localport = ?, remoteserver = ?, remoteport = ?, propernames = ?, emaildesignates = ? WHERE id = ?",
      values);
  db->Commit();
  db->Close();
  return ok;
}

bool DeleteAccount(std::string_view key) {
  auto id = ParseKey(key);
  if (!id) return false;
  platform::NamedLockGuard lock(kLock);
  auto db = modDatabase::OpenPreferencesDatabase();
  const bool ok = db->Execute("DELETE FROM Accounts WHERE id = ?", {static_cast<long long>(*id)});
  if (ok) db->Commit();
  db->Close();
  return ok;
}

int32_t FirstProposedLocalPort() {
  int64_t largest = 0;
  auto db = modDatabase::OpenPreferencesDatabase();
  auto rs = db->Query("SELECT MAX(localport) FROM Accounts");
  if (modDatabase::IsValidRSwRecord(rs)) largest = rs->IdxField(1).IntegerValue();
  db->Close();
  // A largest port of 2025 proposes 2026; 1100 falls back to 2020, and so does 65535, which has no
  // valid port above it.
  if (largest < kFirstLocalPort || largest >= 65535) return kFirstLocalPort;
  return static_cast<int32_t>(largest + 1);
}

}  // namespace modAccounts
