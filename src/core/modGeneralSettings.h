#pragma once
// The general settings of "preferences.data" (the GeneralPreferences row, HTTPport,
// RatingThresholds, Forwards, DNSBudget and the status window's place), one accessor per
// setting. Asking a setting reads that setting alone, the first time it is asked after its
// file changed; until the file changes again every thread shares what was read, and asking
// opens no file. Every read and write of these tables goes through here.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace modGeneralSettings {

// The switches of the GeneralPreferences row in the order the General pane loads them
// (debug first).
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

// --- The GeneralPreferences row (its first row; a new file has none) ---
bool HasGeneralRow();
// On only for a stored 1.
bool IsOn(Switch s);
// The question before quitting is asked unless the row holds 0.
bool PromptBeforeExit();
// The forward-to address and the SMTP port of its exchanger, as stored.
std::string ForwardAddress();
std::string ForwardServerPortText();
// The stored port when it is one (1 to 65535), else 25.
int ForwardServerPort();

// --- One-value tables ---
// The stored texts, nullopt without a row; the numbers fall back to 80 and 1,000,000.
std::optional<std::string> HTTPPortText();
int32_t HTTPPort();
std::optional<std::string> MessageSizeThresholdText();
int32_t MessageSizeThreshold();

// The time one rating may spend waiting for DNS answers, in seconds (0.1 to 60).
constexpr double kDefaultDNSBudgetSeconds = 3.0;
double DNSBudgetSeconds();
// Stores the budget, held within 0.1 to 60 s; false for a number that is none or a failed write.
bool SetDNSBudgetSeconds(double seconds);

// --- The addresses whose mail is forwarded ---
struct ForwardRow {
  std::string key;  // forwardnumber as text
  std::string address;
};
// In table order; empty also when the table cannot be read.
std::vector<ForwardRow> Forwards();

// --- The status window's place ---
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

// --- The General pane's settings, read and written together ---
struct GeneralPreferences {
  bool hasRow = false;                        // a GeneralPreferences row was read
  std::array<bool, kSwitchCount> switches{};  // on only for a stored 1
  std::string emailAddress;
  std::string serverPort;
  bool hasHTTPPort = false;
  std::string httpPort;
  bool hasMessageSizeThreshold = false;
  std::string messageSizeThreshold;
  std::vector<ForwardRow> forwards;
};

// Each value through its accessor; missing rows leave has* false.
GeneralPreferences Load();

// Writes every value in one transaction under "protectpreferences": the first
// GeneralPreferences, HTTPport and RatingThresholds rows (inserted when missing) and the
// Forwards table replaced by `forwards` (their keys are not written). When the forward
// addresses cannot be written nothing is kept and the result is false.
bool Save(const GeneralPreferences& prefs);

}  // namespace modGeneralSettings
