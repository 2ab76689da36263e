#pragma once
// The general settings of "preferences.data": the GeneralPreferences row, HTTPport,
// RatingThresholds, DNSBudget and the Forwards list, each setting one row of the table below
// (its key, the table whose first row holds it, its column, how it is stored and read, and
// what it reads as when it is not stored). Current() reads them all at once, in one read
// transaction, the first time it is asked after the file changed; until the file changes again
// every thread shares that read and asking opens no file. So a reader that uses several
// settings takes Current() once and reads them from it: they all come from the same save.
// Every read and write of these tables goes through here.
#include <array>
#include <cstdint>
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
  kText,        // stored as given
  kNumber,      // stored as given; read as a 32-bit integer
  kPort,        // stored as given; read as a number from 1 to 65535
  kSeconds,     // stored as a real; read within 0.1 to 60
};

// One row per setting: key, table, column, kind, and what it reads as when it is not stored
// (a switch: 1 for on) or, for a port or a time, when the stored value is none. A new setting is
// one row here (and, in a table that files already hold, a column in the schema and its
// upgrade step, which stay as they are once released). The switches come first, so that they
// are the keys below kSwitchCount.
#define BRISKO_GENERAL_SETTINGS(X)                                                                      \
  X(kDebug, kGeneralPreferences, "debug", kSwitch, 0)                                                   \
  X(kTraining, kGeneralPreferences, "training", kSwitch, 0)                                             \
  X(kAbuseCollecting, kGeneralPreferences, "abusecollecting", kSwitch, 0)                               \
  /* The quit question is asked unless the row holds 0 (Number); On, as the pane shows it, is 1. */      \
  X(kPromptBeforeExit, kGeneralPreferences, "promptbeforeexit", kSwitch, 1)                             \
  X(kForwardEmail, kGeneralPreferences, "forwardemail", kSwitch, 0)                                     \
  X(kMoveTrainedAsBadToReporting, kGeneralPreferences, "movetrainedasbadtoreporting", kSwitch, 0)       \
  X(kEmailWithImagesMustBeFriend, kGeneralPreferences, "emailwithimagesmustbefriend", kSwitchText, 0)   \
  X(kEnforceCountryFilterForURLs, kGeneralPreferences, "enforcecountryfilterforurls", kSwitch, 0)       \
  X(kObfuscatedWordsAreSpam, kGeneralPreferences, "obfuscatedwordsarespam", kSwitch, 0)                 \
  X(kAddTrainedAsGoodToFriends, kGeneralPreferences, "addtrainedasgoodtofriends", kSwitch, 0)           \
  X(kMarkTheBatAsSpam, kGeneralPreferences, "markthebatasspam", kSwitch, 0)                             \
  /* The forward-to address and the SMTP port of its exchanger. */                                      \
  X(kForwardAddress, kGeneralPreferences, "emailaddress", kText, 0)                                     \
  X(kForwardServerPort, kGeneralPreferences, "serverport", kPort, 25)                                   \
  X(kHTTPPort, kHTTPPortTable, "port", kNumber, 80)                                                     \
  X(kMessageSizeThreshold, kRatingThresholds, "messagesizethreshold", kNumber, 1000000)                 \
  /* The time one rating may spend waiting for DNS answers. */                                          \
  X(kDNSBudget, kDNSBudgetTable, "seconds", kSeconds, 3.0)

#define BRISKO_GENERAL_SETTING_KEY(key, table, column, kind, fallback) key,
enum Key { BRISKO_GENERAL_SETTINGS(BRISKO_GENERAL_SETTING_KEY) kKeyCount };
#undef BRISKO_GENERAL_SETTING_KEY
inline constexpr int kSwitchCount = kMarkTheBatAsSpam + 1;

struct Setting {
  Key key;
  Table table;
  const char* column;
  Kind kind;
  double fallback;
};
#define BRISKO_GENERAL_SETTING_ROW(key, table, column, kind, fallback) {key, table, column, Kind::kind, fallback},
inline constexpr Setting kSettings[kKeyCount] = {BRISKO_GENERAL_SETTINGS(BRISKO_GENERAL_SETTING_ROW)};
#undef BRISKO_GENERAL_SETTING_ROW

struct StoredTable {
  const char* name;
  const char* what;  // in the error a failed insert of its row asserts
  // The statement that makes a table the schema does not hold, at the first save of one of
  // its settings (so that the files of earlier versions stay as they were); null for the rest.
  const char* make;
};
inline constexpr StoredTable kTables[kTableCount] = {
    {"GeneralPreferences", "general preferences", nullptr},
    {"HTTPport", "HTTP port", nullptr},
    {"RatingThresholds", "message size threshold", nullptr},
    {"DNSBudget", "DNS budget", "CREATE TABLE IF NOT EXISTS DNSBudget (seconds real)"},
};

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
  bool On(Key key) const;
  // The stored integer (a port only from 1 to 65535), else the fallback.
  int32_t Number(Key key) const;
  // A time: the stored seconds held within 0.1 to 60, the fallback for none.
  double Seconds(Key key) const;
  // In table order; empty also when the table cannot be read.
  const std::vector<ForwardRow>& Forwards() const;

  // What a save writes, stored as the setting's kind says.
  void SetOn(Key key, bool on);
  void SetText(Key key, std::string text);
  void SetSeconds(Key key, double seconds);
  // Once set, a save replaces the Forwards table by `rows` (their keys are not written).
  void SetForwards(std::vector<ForwardRow> rows);

 private:
  friend struct ValuesAccess;  // the read and the save
  std::array<std::optional<platform::DbValue>, kKeyCount> m_stored;
  std::optional<std::vector<ForwardRow>> m_forwards;
};

// Every general setting as stored now, read at once; defaults when the file cannot be read.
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
