#pragma once
// The general settings of "preferences.data": the GeneralPreferences row, HTTPport,
// RatingThresholds, DNSBudget and the Forwards list, each setting one row of the table below
// (its key, the table whose first row holds it, its column, how it is stored and read, what it
// reads as when it is not stored, and how its column comes into a file of an earlier version).
// The tables' columns, the upgrade steps that add them and the statements that make them come
// from these rows alone. Current() reads them all at once, in one read transaction, the first
// time it is asked after the file changed; until the file changes again every thread shares that
// read and asking opens no file. So a reader that uses several settings takes Current() once and
// reads them from it: they all come from the same save. Every read and write of these tables
// goes through here.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Database.h"

namespace modGeneralSettings {

// The tables that hold general settings, each in its first row.
enum Table { kGeneralPreferences, kHTTPPortTable, kRatingThresholds, kDNSBudgetTable, kTableCount };

enum class Kind {
  kSwitch,      // an integer column, stored 1 or 0; on only for a stored 1
  kSwitchText,  // the same in a text column, stored "1" or "0"
  kText,        // a text column, stored as given
  kNumber,      // an integer column, stored as given; read as a 32-bit integer
  kPort,        // an integer column, stored as given; read as a number from 1 to 65535
  kSeconds,     // a real column; read within 0.1 to 60
};

// How a setting's column comes into a file that an earlier version made: with its table, or by
// the upgrade step of that number (steps are numbered from 1 in the order they run; a filled
// step also stores the setting's default in a row the file holds already).
struct Since {
  int step;
  bool filled;
};
inline constexpr Since kWithItsTable{0, false};
constexpr Since Added(int step) { return {step, false}; }
constexpr Since AddedFilled(int step) { return {step, true}; }

// One row per setting: key, table, column, kind, what it reads as when it is not stored (a
// switch: 1 for on) or, for a port or a time, when the stored value is none, and since when its
// column stands in the files. The rows of a table stand in the order of its columns in a new
// file. A new setting is one row here; once released, a row's column, place and step stay.
#define BRISKO_GENERAL_SETTINGS(X)                                                                                 \
  X(kDebug, kGeneralPreferences, "debug", kSwitch, 0, kWithItsTable)                                              \
  X(kTraining, kGeneralPreferences, "training", kSwitch, 0, kWithItsTable)                                        \
  X(kAbuseCollecting, kGeneralPreferences, "abusecollecting", kSwitch, 0, kWithItsTable)                          \
  /* The quit question is asked unless the row holds 0 (Off); On, as the pane shows it, is 1. */                 \
  X(kPromptBeforeExit, kGeneralPreferences, "promptbeforeexit", kSwitch, 1, Added(1))                             \
  X(kForwardEmail, kGeneralPreferences, "forwardemail", kSwitch, 0, Added(2))                                     \
  /* The forward-to address and the SMTP port of its exchanger. */                                                \
  X(kForwardAddress, kGeneralPreferences, "emailaddress", kText, 0, Added(3))                                     \
  X(kEmailWithImagesMustBeFriend, kGeneralPreferences, "emailwithimagesmustbefriend", kSwitchText, 0, Added(6))   \
  X(kForwardServerPort, kGeneralPreferences, "serverport", kPort, 25, AddedFilled(4))                             \
  X(kMoveTrainedAsBadToReporting, kGeneralPreferences, "movetrainedasbadtoreporting", kSwitch, 0, Added(5))       \
  X(kAddTrainedAsGoodToFriends, kGeneralPreferences, "addtrainedasgoodtofriends", kSwitch, 0, Added(7))           \
  X(kObfuscatedWordsAreSpam, kGeneralPreferences, "obfuscatedwordsarespam", kSwitch, 0, Added(8))                 \
  X(kEnforceCountryFilterForURLs, kGeneralPreferences, "enforcecountryfilterforurls", kSwitch, 0, Added(9))       \
  X(kMarkTheBatAsSpam, kGeneralPreferences, "markthebatasspam", kSwitch, 0, Added(10))                            \
  X(kHTTPPort, kHTTPPortTable, "port", kNumber, 80, kWithItsTable)                                                \
  X(kMessageSizeThreshold, kRatingThresholds, "messagesizethreshold", kNumber, 1000000, kWithItsTable)            \
  /* The time one rating may spend waiting for DNS answers. */                                                    \
  X(kDNSBudget, kDNSBudgetTable, "seconds", kSeconds, 3.0, kWithItsTable)

// Where each setting stands among the rows.
namespace row {
#define BRISKO_GENERAL_SETTING_INDEX(key, table, column, kind, fallback, since) key,
enum Index : int { BRISKO_GENERAL_SETTINGS(BRISKO_GENERAL_SETTING_INDEX) kCount };
#undef BRISKO_GENERAL_SETTING_INDEX
}  // namespace row
inline constexpr int kKeyCount = row::kCount;

// Any setting, made from its row alone: a number is no key (Key{99} does not compile), and a
// row past the table ends the process (or does not compile as a constant). A read or write of
// one kind takes the typed key of that kind below.
class Key {
 public:
  constexpr explicit Key(row::Index index) : m_index(index) {
    if (index < 0 || index >= row::kCount) std::abort();
  }
  constexpr int Index() const { return m_index; }
  constexpr bool operator==(const Key&) const = default;

 private:
  int m_index;
};

struct Setting {
  Key key;
  Table table;
  const char* column;
  Kind kind;
  double fallback;
  Since since;
};
#define BRISKO_GENERAL_SETTING_ROW(key, table, column, kind, fallback, since) \
  {Key{row::key}, table, column, Kind::kind, fallback, since},
inline constexpr Setting kSettings[kKeyCount] = {BRISKO_GENERAL_SETTINGS(BRISKO_GENERAL_SETTING_ROW)};
#undef BRISKO_GENERAL_SETTING_ROW

// How a setting is read, and so which reads its key takes.
enum class Read { kSwitch, kText, kNumber, kPort, kSeconds };
constexpr Read ReadOf(Kind kind) {
  switch (kind) {
    case Kind::kSwitch:
    case Kind::kSwitchText: return Read::kSwitch;
    case Kind::kText: return Read::kText;
    case Kind::kNumber: return Read::kNumber;
    case Kind::kPort: return Read::kPort;
    case Kind::kSeconds: return Read::kSeconds;
  }
  return Read::kText;
}

// The key of a setting read as `R`: On(kHTTPPort) or Seconds(kForwardAddress) does not compile.
// Made from a plain key only for a setting of that kind (a constant that is not does not
// compile; at run time the process ends).
template <Read R>
struct TypedKey : Key {
  constexpr explicit TypedKey(Key key) : Key(key) {
    if (ReadOf(kSettings[key.Index()].kind) != R) std::abort();
  }
};
using SwitchKey = TypedKey<Read::kSwitch>;
using TextKey = TypedKey<Read::kText>;
using NumberKey = TypedKey<Read::kNumber>;
using PortKey = TypedKey<Read::kPort>;
using SecondsKey = TypedKey<Read::kSeconds>;

#define BRISKO_GENERAL_SETTING_KEY(key, table, column, kind, fallback, since) \
  inline constexpr TypedKey<ReadOf(Kind::kind)> key{Key{row::key}};
BRISKO_GENERAL_SETTINGS(BRISKO_GENERAL_SETTING_KEY)
#undef BRISKO_GENERAL_SETTING_KEY

// How a settings table comes into a file.
enum class Made {
  kWithTheFile,      // by the schema, in every version's new file
  kWithAnUpgrade,    // by the schema, and in an older file by an upgrade step after the column steps
  kAtItsFirstSave,   // by the first save of one of its settings (older files stay as they were)
};

struct StoredTable {
  const char* name;
  const char* what;  // in the error a failed insert of its row asserts
  Made made;
  bool defaultRow;   // made with one row of its settings' defaults
};
inline constexpr StoredTable kTables[kTableCount] = {
    {"GeneralPreferences", "general preferences", Made::kWithTheFile, false},
    {"HTTPport", "HTTP port", Made::kWithTheFile, true},
    {"RatingThresholds", "message size threshold", Made::kWithAnUpgrade, true},
    {"DNSBudget", "DNS budget", Made::kAtItsFirstSave, false},
};

// What the rows give a file: the statements that make a settings table (with its default row
// where it has one), and the columns of later settings that upgrade steps add to a table an
// earlier version made, in the order they run.
std::vector<std::string> MakeTable(Table table);
struct ColumnStep {
  const char* table;
  const char* column;
  const char* type;
  std::optional<std::string> fill;  // run once the column is added
};
std::vector<ColumnStep> ColumnSteps();

// The addresses whose mail is forwarded (table Forwards).
struct ForwardRow {
  std::string key;  // forwardnumber as text
  std::string address;
};

// The general settings of one save: as Current() read them, or as Save will write them.
class Values {
 public:
  // Stored: its table has a row, and the row its column.
  bool Has(Key key) const;
  // The stored value as text; nullopt when it is not stored.
  std::optional<std::string> Text(Key key) const;
  // A switch: on only for a stored 1; as its fallback when not stored.
  bool On(SwitchKey key) const;
  // A switch the row holds off (a stored value that reads as the number 0); when not stored,
  // whether its fallback is off.
  bool Off(SwitchKey key) const;
  // The stored integer, else the fallback.
  int32_t Number(NumberKey key) const;
  // The stored port from 1 to 65535, else the fallback.
  int32_t Port(PortKey key) const;
  // A time: the stored seconds held within 0.1 to 60, the fallback for none.
  double Seconds(SecondsKey key) const;
  // In table order; empty also when the table cannot be read.
  const std::vector<ForwardRow>& Forwards() const;

  // What a save writes, stored as the setting's kind says.
  void SetOn(SwitchKey key, bool on);
  // A text, number or port as typed.
  template <Read R>
    requires(R == Read::kText || R == Read::kNumber || R == Read::kPort)
  void SetText(TypedKey<R> key, std::string text) {
    m_stored[key.Index()] = platform::DbValue(std::move(text));
  }
  void SetSeconds(SecondsKey key, double seconds);
  // Once set, a save replaces the Forwards table by `rows` (their keys are not written).
  void SetForwards(std::vector<ForwardRow> rows);

 private:
  friend struct ValuesAccess;  // the read and the save
  std::array<std::optional<platform::DbValue>, kKeyCount> m_stored;
  std::optional<std::vector<ForwardRow>> m_forwards;
};

// What a setting reads as when it is not stored, as a new file's default row holds it.
std::string DefaultText(Key key);

// The message-size threshold in bytes as every reader takes it (a relay, the rating command):
// the stored number, none below 0, or the default when not stored.
int64_t MessageSizeThreshold(const Values& values);

// Every general setting as stored now, read at once; as last read while the file cannot be read
// (a folder moved away, a file damaged), and as not stored while it was never read.
std::shared_ptr<const Values> Current();

// Writes every setting `values` holds, in one transaction under "protectpreferences": the
// first row of each table is updated, or a row inserted (its failure asserted, the rest still
// written), and the Forwards table replaced when `values` holds forward addresses. When the
// forward addresses cannot be written nothing is kept and the result is false.
bool Save(const Values& values);

// --- The status window's place (table MainWindow), read and written by the window alone ---
struct WindowPlace {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};
// Nullopt without the MainWindow row.
std::optional<WindowPlace> MainWindowPlace();
// Updates the stored row; false when there is none or the write failed.
bool SaveMainWindowPlace(const WindowPlace& place);

}  // namespace modGeneralSettings
