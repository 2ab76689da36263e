#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace modPreferences {
// The item of a file in the Brisko folder of the user's Preferences folder (created 0700
// on first use); nullopt when there is no Preferences folder. The file need not exist.
std::optional<std::filesystem::path> GetPreferencesFolderItem(const std::string& fileName);
// Where that item stands, without touching the disk: for the snapshots that follow a file.
std::optional<std::filesystem::path> PreferencesFolderItemPath(const std::string& fileName);
// The same in the shared Brisko folder of the Application Support folder.
std::optional<std::filesystem::path> GetApplicationSupportFolderItem(const std::string& fileName);
}  // namespace modPreferences
