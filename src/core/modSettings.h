#pragma once
// What the rating reads for every message besides the general settings (modGeneralSettings):
// the expression lists, the accounts, the rating threshold of "brisko.data" and the countries,
// as immutable snapshots read again when their file changes. Taking a snapshot opens no file
// while the file stands, so a change made by the settings window (or any other writer)
// applies from the next message.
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

// One of the white, black and ignore lists: its expressions in table order, each compiled
// once for every rating that reads it.
struct ExpressionList {
  std::vector<std::string> expressions;
  std::vector<std::shared_ptr<const platform::Regex>> compiled;
  bool failed = false;  // its query failed
};

struct Lists {
  ExpressionList white, black, ignore;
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

// The lists are made anew only when their rows changed, and then an expression kept from
// before keeps its compiled form: only new ones are compiled. A caller that asks while they
// are being made waits for them. Ratings ask this, and a worker after a save of a list
// (modFilterLists::Save); the window's thread never does.
std::shared_ptr<const Lists> CurrentLists();

// Empty also when the query failed.
std::shared_ptr<const std::vector<Account>> CurrentAccounts();
std::shared_ptr<const BriskoSettings> CurrentBriskoSettings();
std::shared_ptr<const Countries> CurrentCountries();

}  // namespace modSettings
