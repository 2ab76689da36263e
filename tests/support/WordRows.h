#pragma once
// The word tables and the spam threshold of "brisko.data" written as the Corvian pane's save
// writes them (modCorvianLists), so that a test setting them goes the program's way.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "classifiers/modCorvianLists.h"

namespace rows {

// Sets the spam threshold in percent.
inline bool SetThreshold(int64_t percent) {
  modCorvianLists::PaneEdits edits;
  edits.threshold = std::to_string(percent);
  return modCorvianLists::SaveWordEdits(edits).ok;
}

// Adds words with their weights to the good or the bad table.
inline bool AddWords(modCorvianLists::WordList list, const std::vector<std::pair<std::string, int64_t>>& words) {
  modCorvianLists::PaneEdits edits;
  auto& rows = list == modCorvianLists::WordList::Good ? edits.good : edits.bad;
  for (const auto& [word, weight] : words) rows.push_back({-1, word, std::to_string(weight)});
  return modCorvianLists::SaveWordEdits(edits).ok;
}

}  // namespace rows
