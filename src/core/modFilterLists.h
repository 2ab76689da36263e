#pragma once
// The four filter lists of "preferences.data" (friends, whitelist, blacklist, ignore list)
// as the settings window holds them: rows of a key text ("-1" for a row not yet stored) and
// an entry. Also the plain-text list files that the lists are exported to and imported from.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace modFilterLists {

enum class List { Friends, Whitelist, Blacklist, Ignorelist };

struct Row {
  std::string key;   // decimal key, or "-1" while not stored
  std::string text;  // e-mail address or regular expression, exactly as entered
};

// The key text of a row that is not stored yet.
inline constexpr const char* kNewKey = "-1";

// Every stored row, in the order the table gives them; nullopt when the query fails.
std::optional<std::vector<Row>> Load(List list);

// Writes a list under the named lock "protectpreferences" in one transaction: deletes the
// queued keys (-1 skipped), inserts every row keyed "-1" and writes its new key into the row,
// updates every other row (a key that is no integer skips its row). After a friends save the
// application's friends dictionary is rebuilt from the table; after an expression list's, the
// ratings' lists are made ahead. True when every statement and
// the commit succeeded; rows whose insert failed keep "-1".
bool Save(List list, const std::vector<int32_t>& deleteQueue, std::vector<Row>& rows);

// Makes the ratings' compiled lists of the stored rows (modSettings::MakeLists) on a worker:
// the ratings take them once made, the previous lists serving until then, and the caller (the
// window's thread) does not wait.
void MakeRatingListsAhead();

// What the checks make of an entry of `list` that the user should know, in a sentence: a row of
// the whitelist, blacklist or ignore list that PCRE2 does not compile (its message, and where),
// which the checks leave out; or one that only a search by backtracking reads (a reference back to
// a group, an atomic group, ...), which may leave a long message not decided. Empty where nothing
// is (every entry of the friends).
struct RowTrouble {
  bool compiles = true;
  std::string why;  // empty: none
};
RowTrouble TroubleOf(List list, const std::string& text);

// Writes one entry per line, each ended by "\n"; entries are trimmed when `trim` is set.
// False when the file cannot be created or written.
bool WriteListFile(const std::filesystem::path& file, const std::vector<std::string>& entries, bool trim);

// A list file is text that a person keeps or an export wrote: 16 MB holds far more entries
// than a list is used with.
constexpr std::uintmax_t kMaxListFileBytes = 16 * 1024 * 1024;

// The lines of a list file without their line ends ("\n" or "\r\n"); a final line end starts
// no further line. Nullopt when the file cannot be opened or read, is no plain file (a
// folder, /dev/zero, a pipe) or holds more than kMaxListFileBytes: those are never read whole.
std::optional<std::vector<std::string>> ReadListFile(const std::filesystem::path& file);

}  // namespace modFilterLists
