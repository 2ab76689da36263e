#pragma once
// A hook that runs before each pane load of the settings window (tests make a load fail).
#include <functional>
#include <string>

namespace prefs_testing {
// Called with the load's name ("LoadAccounts", ...) before it runs; null removes it.
void SetLoadProbe(std::function<void(const std::string& load)> probe);
}  // namespace prefs_testing
