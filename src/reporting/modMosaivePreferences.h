#pragma once
// The other product's folder "Mosaive" in the user's Preferences folder.
#include <filesystem>
#include <optional>
#include <string>

namespace modMosaivePreferences {
// The item `name` inside the Mosaive folder, which is made (empty) when it is missing;
// nothing when there is no Preferences folder or the Mosaive folder cannot be had.
std::optional<std::filesystem::path> GetMosaivePreferencesFolderItem(const std::string& name);
}  // namespace modMosaivePreferences
