#pragma once
// The General pane's settings in "preferences.data" (GeneralPreferences, HTTPport,
// RatingThresholds, Forwards) and the upkeep of "brisko.data" that the pane starts.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace modGeneralPreferences {

// The switches of GeneralPreferences in the order the pane loads them (debug first).
enum Switch {
  kDebug,
  kTraining,
  kAbuseCollecting,
  kPromptBeforeExit,
  kForwardEmail,
  kMoveTrainedAsBadToReporting,
  kEmailWithImagesMustBeFriend,
  kEnforceCountryFilterForURLs,
  kObfuscatedWordsAreSpam,
  kAddTrainedAsGoodToFriends,
  kMarkTheBatAsSpam,
  kSwitchCount
};
// The column of each switch.
const char* SwitchColumn(Switch s);

struct ForwardRow {
  std::string key;  // forwardnumber as text
  std::string address;
};

struct GeneralPreferences {
  bool hasRow = false;  // a GeneralPreferences row was read
  std::array<bool, kSwitchCount> switches{};  // on only for a stored 1
  std::string emailAddress;
  std::string serverPort;
  bool hasHTTPPort = false;
  std::string httpPort;
  bool hasMessageSizeThreshold = false;
  std::string messageSizeThreshold;
  std::vector<ForwardRow> forwards;
};

// Reads the four tables through one connection; missing rows leave has* false.
GeneralPreferences Load();

// Writes every value in one transaction under "protectpreferences": the first
// GeneralPreferences, HTTPport and RatingThresholds rows (inserted when missing) and the
// Forwards table replaced by `forwards` (their keys are not written). When the forward
// addresses cannot be written nothing is kept and the result is false.
bool Save(const GeneralPreferences& prefs);

// "brisko.data" upkeep, each under "protectbrisko".
// Deletes the forwarded and the given-up rows of ForwardQueue; false when the statement failed.
bool RemoveForwardedMessages();
// Compacts the file with VACUUM outside any transaction, logging before and after; a
// failure is logged with SQLite's error. Raises the busy counter while it runs.
bool CompressBriskoDatabase();
// Deletes every reporting message of status 2 with its ReportedTo rows.
bool RemoveDeletedReportingMessages();

}  // namespace modGeneralPreferences
