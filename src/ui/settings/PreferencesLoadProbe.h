#pragma once
// Hooks that run before each pane load, each pane save and the panes' close of the settings
// window (tests make a load fail and follow the order of the steps).
#include <functional>
#include <string>

namespace prefs_testing {
// Called with the load's name ("LoadAccounts", ...) before it runs; null removes it.
void SetLoadProbe(std::function<void(const std::string& load)> probe);
// Called with the save's name ("SaveGeneralPreferences", ...) before it runs, with
// "SaveListAside" on the close's worker before each long list it stores (the probe as set when
// the close began), and with "Closed" before the closing tells the panes (a report run stops);
// null removes it.
void SetCloseProbe(std::function<void(const std::string& step)> probe);
}  // namespace prefs_testing
