/*
 * Turns a file name into its path inside a "Brisko" folder under the user's Preferences or the
 * Application Support folder. Both Get functions go through ItemIn, which has the folder made
 * where needed and logs the reason before it answers nullopt. PreferencesFolderItemPath only joins
 * the path, so it makes no folder and logs nothing.
 */
#include "core/modPreferences.h"

#include "core/modLog.h"
#include "platform/Folders.h"
#include "platform/NamedLock.h"

namespace modPreferences {
namespace {
// `dataFolder`: the folder of the one-copy lock, which a running copy never makes again.
std::optional<std::filesystem::path> ItemIn(const std::optional<std::filesystem::path>& systemFolder,
                                            const char* missingText, const std::string& fileName, bool dataFolder) {
  if (!systemFolder) {
    modLog::Log(missingText);
    return std::nullopt;
  }
  std::filesystem::path folder = *systemFolder / "Brisko";
  std::error_code ec;
  // A plain file of that name would block the folder, so it ends here; a path that does not exist
  // yet goes on to be made below. With `ec` given, neither check throws.
  if (std::filesystem::exists(folder, ec) && !std::filesystem::is_directory(folder, ec)) {
    modLog::Log("Error, Brisko Preferences Folder exists, but you do not have access.");
    return std::nullopt;
  }
  if (dataFolder) {
    platform::ProcessLock::MakeFolderUnlessRunning(folder);
  } else {
    platform::CreatePrivateFolder(folder);
  }
  return folder / fileName;
}
}  // namespace

std::optional<std::filesystem::path> GetPreferencesFolderItem(const std::string& fileName) {
  return ItemIn(platform::PreferencesFolder(), "Error, Preferences Folder = nil.", fileName, true);
}

std::optional<std::filesystem::path> PreferencesFolderItemPath(const std::string& fileName) {
  auto folder = platform::PreferencesFolder();
  if (!folder) return std::nullopt;
  return *folder / "Brisko" / fileName;
}

std::optional<std::filesystem::path> GetApplicationSupportFolderItem(const std::string& fileName) {
  return ItemIn(platform::ApplicationSupportFolder(), "Error, ApplicationSupport Folder = nil.", fileName, false);
}
}  // namespace modPreferences
