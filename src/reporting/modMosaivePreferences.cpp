/*
 * Resolves names inside the Mosaive folder, making the folder on first use.
 */
#include "reporting/modMosaivePreferences.h"

#include "core/modLog.h"
#include "platform/Folders.h"

namespace modMosaivePreferences {

std::optional<std::filesystem::path> GetMosaivePreferencesFolderItem(const std::string& name) {
  const std::optional<std::filesystem::path> preferences = platform::PreferencesFolder();
  if (!preferences) {
    modLog::Log("Error, Preferences Folder = nil.");
    return std::nullopt;
  }
  const std::filesystem::path folder = *preferences / "Mosaive";
  std::error_code ec;
  const bool exists = std::filesystem::exists(folder, ec);
  // The order matters: a failed look-up ends the test first, then something other than a folder
  // under that name, and only a missing folder is made. The returned item itself need not exist.
  if (ec || (exists && !std::filesystem::is_directory(folder, ec)) || (!exists && !platform::CreatePrivateFolder(folder))) {
    modLog::Log("Error, Mosaive Preferences Folder exists, but you do not have access.");
    return std::nullopt;
  }
  return folder / name;
}

}  // namespace modMosaivePreferences
