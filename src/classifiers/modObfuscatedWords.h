#pragma once
// The obfuscated-word list of "obfuscated.data" as the settings window edits it: read in
// table order, and rewritten whole, after which the shared obfuscation checker is rebuilt
// from the file and swapped in (ratings already running keep the list they started with).
#include <optional>
#include <string>
#include <vector>

namespace modObfuscatedWords {

// Every listed word in table order; nullopt when the file cannot be placed or read.
std::optional<std::vector<std::string>> Load();

// Under the named lock "protectpreferences": replaces the table's words by `words` (in that
// order, exactly as given) in one transaction, then rebuilds the shared checker. On a failed
// statement the transaction is rolled back, the failure logged, the checker left as it was,
// and false returned.
bool Save(const std::vector<std::string>& words);

}  // namespace modObfuscatedWords
