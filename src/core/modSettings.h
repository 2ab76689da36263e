#pragma once
// The settings the rating reads for every message, as immutable snapshots of
// "preferences.data", "brisko.data" and "countries.data" that are read again when their
// file changes. Taking a snapshot opens no file while the file stands, so a change made
// by the settings window (or any other writer) applies from the next message.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/Regex.h"

namespace modSettings {

struct Account {
  std::string emailAddress;
  std::string properNames;      // as stored: comma-separated
  std::string emailDesignates;  // as stored: comma-separated
};

struct Preferences {
  int32_t httpPort = 80;
  int32_t messageSizeThreshold = 1000000;
  // GeneralPreferences switches: on when the first row holds 1.
  bool training = false;
  bool abuseCollecting = false;
  bool forwardEmail = false;
  bool emailWithImagesMustBeFriend = false;
  bool moveTrainedAsBadToReporting = false;
  bool addTrainedAsGoodToFriends = false;
  bool obfuscatedWordsAreSpam = false;
  bool enforceCountryFilterForURLs = false;
  bool markTheBatAsSpam = false;
  // List expressions in table order; a list whose query failed is marked.
  std::vector<std::string> whitelist, blacklist, ignorelist;
  // The same expressions compiled once for every rating that reads this snapshot.
  std::vector<std::shared_ptr<const platform::Regex>> whitelistCompiled, blacklistCompiled, ignorelistCompiled;
  bool whitelistFailed = false, blacklistFailed = false, ignorelistFailed = false;
  std::vector<Account> accounts;  // empty also when the query failed
  // Time one rating may spend waiting for DNS answers, in seconds.
  double dnsBudgetSeconds = 3.0;
};

struct BriskoSettings {
  bool hasThreshold = false;
  std::string threshold;  // RatingThreshold's stored text
};

struct Countries {
  std::unordered_set<std::string> codes;     // every country code, as stored
  std::unordered_set<std::string> filtered;  // the codes the user excludes
  bool codesValid = false;                   // the queries could be run
  bool filteredValid = false;
};

std::shared_ptr<const Preferences> CurrentPreferences();
std::shared_ptr<const BriskoSettings> CurrentBriskoSettings();
std::shared_ptr<const Countries> CurrentCountries();

// Stores the DNS budget of one rating (seconds; 0.1 to 60).
bool SetDNSBudgetSeconds(double seconds);
constexpr double kDefaultDNSBudgetSeconds = 3.0;

}  // namespace modSettings
