/*
 * Loads and saves the four filter lists of the preferences database, and reads and writes their
 * plain-text list files. The statements and column names of a list come from one Table, so loading
 * and saving share their code. A save passes its rows to WriteRows on a connection opened under
 * the named lock, hands the new keys to the caller's rows after the commit, and then has what was
 * derived from the table made again. Judging a single entry and handling list files need no
 * database.
 */
#include "core/modFilterLists.h"

#include <charconv>

#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "core/modSettings.h"
#include "platform/Folders.h"
#include "platform/NamedLock.h"
#include "platform/Regex.h"
#include "platform/RegexForms.h"
#include "platform/RegexSet.h"
#include "platform/Text.h"

namespace modFilterLists {
namespace {

// The statements and column names of one list. Placeholders are bound by position: remove takes
// the key, insert the text, and update the text first and then the key.
struct Table {
  const char* load;
  const char* remove;
  const char* insert;
  const char* update;
  const char* keyColumn;
  const char* textColumn;
};

const Table& TableOf(List list) {
  static const Table kFriends{"SELECT * FROM Friends", "DELETE FROM Friends WHERE friendnumber = ?",
                              "INSERT INTO Friends (emailaddress) VALUES (?)",
                              "UPDATE Friends SET emailaddress = ? WHERE friendnumber = ?", "friendnumber",
                              "emailaddress"};
  static const Table kWhitelist{
      "SELECT * FROM WhitelistExpressions", "DELETE FROM WhitelistExpressions WHERE expressionnumber = ?",
      "INSERT INTO WhitelistExpressions (expression) VALUES (?)",
      "UPDATE WhitelistExpressions SET expression = ? WHERE expressionnumber = ?", "expressionnumber", "expression"};
  static const Table kBlacklist{
      "SELECT * FROM BlacklistExpressions", "DELETE FROM BlacklistExpressions WHERE expressionnumber = ?",
      "INSERT INTO BlacklistExpressions (expression) VALUES (?)",
      "UPDATE BlacklistExpressions SET expression = ? WHERE expressionnumber = ?", "expressionnumber", "expression"};
  static const Table kIgnorelist{
      "SELECT * FROM IgnorelistExpressions", "DELETE FROM IgnorelistExpressions WHERE expressionnumber = ?",
      "INSERT INTO IgnorelistExpressions (expression) VALUES (?)",
      "UPDATE IgnorelistExpressions SET expression = ? WHERE expressionnumber = ?", "expressionnumber", "expression"};
  switch (list) {
    case List::Friends:
      return kFriends;
    case List::Whitelist:
      return kWhitelist;
    case List::Blacklist:
      return kBlacklist;
    case List::Ignorelist:
      break;
  }
  return kIgnorelist;
}

// The whole text must be one decimal integer: "12" gives 12, while "", " 12", "12x" and a number
// past 64 bits give nullopt.
std::optional<int64_t> ParseKey(const std::string& key) {
  if (key.empty()) return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (ec != std::errc() || ptr != key.data() + key.size()) return std::nullopt;
  return value;
}

// Writes the list's changes on an open connection; the new keys of inserted rows go to `newKeys`.
bool WriteRows(platform::Database& db, const Table& table, const std::vector<int32_t>& deleteQueue,
               const std::vector<Row>& rows, std::vector<std::optional<int64_t>>& newKeys) {
  bool ok = db.Begin();
  for (int32_t key : deleteQueue) {
    if (key == -1) continue;
    // Execute stands before ok so that a failed delete does not keep the later ones from running.
    ok = db.Execute(table.remove, {key}) && ok;
  }
  newKeys.assign(rows.size(), std::nullopt);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // Tested before ParseKey, which would read "-1" as a number and turn a new row into an update
    // of key -1.
    if (row.key == kNewKey) {
      if (db.Execute(table.insert, {row.text})) {
        // Read right after its own insert, as the next insert on this connection replaces it.
        newKeys[i] = db.LastRowID();
      } else {
        modLog::Log("Error adding list entry, (" + std::to_string(db.ErrorCode()) + ") " + db.ErrorMessage());
        ok = false;
      }
    } else if (auto key = ParseKey(row.key)) {
      ok = db.Execute(table.update, {row.text, static_cast<long long>(*key)}) && ok;
    } else {
      modLog::Log("List entry not saved, its key is no number: " + row.key);
    }
  }
  // A commit that fails undoes the inserts, so their keys are dropped; the vector still keeps one
  // slot per row, which Save indexes.
  if (!db.Commit()) {
    db.Rollback();
    newKeys.assign(rows.size(), std::nullopt);
    return false;
  }
  // False here can still mean that the rest was committed: with three inserts of which the second
  // failed, the first and third are stored and have keys.
  return ok;
}

}  // namespace

std::optional<std::vector<Row>> Load(List list) {
  const Table& table = TableOf(list);
  auto db = modDatabase::OpenPreferencesDatabase();
  auto rs = db->Query(table.load);
  db->Close();
  if (!rs) return std::nullopt;
  std::vector<Row> rows;
  rows.reserve(rs->RecordCount());
  for (; !rs->AtEnd(); rs->MoveNext()) {
    rows.push_back({rs->Field(table.keyColumn).StringValue(), rs->Field(table.textColumn).StringValue()});
  }
  return rows;
}

bool Save(List list, const std::vector<int32_t>& deleteQueue, std::vector<Row>& rows) {
  const Table& table = TableOf(list);
  std::vector<std::optional<int64_t>> newKeys;
  bool ok = false;
  {
    platform::NamedLockGuard lock("protectpreferences");
    auto db = modDatabase::OpenPreferencesDatabase();
    ok = WriteRows(*db, table, deleteQueue, rows, newKeys);
    db->Close();
  }
  // Keys are handed out only once the rows are committed, so no row is stored twice.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (newKeys[i]) rows[i].key = std::to_string(*newKeys[i]);
  }
  // Outside "protectpreferences": the dictionary takes its own lock.
  if (list == List::Friends) App::LoadFriends();
  else MakeRatingListsAhead();
  // Tells of the write alone. The rebuild was called either way, as a save that reports false may
  // have stored part of its rows.
  return ok;
}

void MakeRatingListsAhead() {
  if (App::Quitting()) return;  // nothing rates any more: a save at the quit starts no work the end must leave behind
  App::StartWork([](std::stop_token) { (void)modSettings::MakeLists(); });
}

RowTrouble TroubleOf(List list, const std::string& text) {
  RowTrouble trouble;
  if (list == List::Friends || text.empty()) return trouble;
  const platform::Regex regex(text);
  if (!regex.Valid()) {
    trouble.compiles = false;
    // The offset counts from 0 and the message from 1: an error at offset 0 is shown at character
    // 1.
    trouble.why = "Not a regular expression: " + regex.CompileError() + " (at character " +
                  std::to_string(regex.CompileErrorOffset() + 1) +
                  "). The checks leave this row out; every other row works. A backslash before * ? + ( ) [ ] { } | "
                  "stands for the character itself.";
  } else if (!platform::RegexSet::HoldsExactly(text) && !platform::regexforms::EveryPathAlike(text)) {
    // Reached when the text compiles but neither check accepts it; passing one of them is enough
    // for no remark. `compiles` stays true, as the row still takes part in the rating.
    trouble.why = "This row can only be searched by backtracking (it refers back to a group, or holds an atomic "
                  "group, a possessive repeat or \\K): on a long message its search may stop at its limit, and the "
                  "rating is then not decided.";
  }
  return trouble;
}

bool WriteListFile(const std::filesystem::path& file, const std::vector<std::string>& entries, bool trim) {
  std::string content;
  for (const std::string& entry : entries) {
    content += trim ? text::Trim(entry) : entry;
    content += '\n';
  }
  return platform::WriteFile(file, content);
}

std::optional<std::vector<std::string>> ReadListFile(const std::filesystem::path& file) {
  std::error_code ec;
  // The error_code overload gives false for a path that does not exist, where the other would
  // throw for one it cannot examine.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  const auto content = platform::ReadFile(file, kMaxListFileBytes);
  if (!content) return std::nullopt;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content->size()) {
    size_t end = content->find('\n', start);
    if (end == std::string::npos) end = content->size();
    size_t lineEnd = end;
    // A "\r" is dropped only in front of a "\n": "a\r\nb\r" gives "a" and "b\r".
    if (lineEnd > start && (*content)[lineEnd - 1] == '\r' && end < content->size()) --lineEnd;
    lines.push_back(content->substr(start, lineEnd - start));
    // Steps over the "\n". For "a\n" that reaches 2, the size, and the loop ends with one line;
    // "a\n\n" gives "a" and an empty line.
    start = end + 1;
  }
  return lines;
}

}  // namespace modFilterLists
