#include "core/modPreferences.h"

#include "core/modLog.h"
#include "platform/Folders.h"

namespace modPreferences {
namespace {
std::optional<std::filesystem::path> ItemIn(const std::optional<std::filesystem::path>& systemFolder,
                                            const char* missingText, const std::string& fileName) {
  if (!systemFolder) {
    modLog::Log(missingText);
    return std::nullopt;
  }
  std::filesystem::path folder = *systemFolder / "Brisko";
  std::error_code ec;
  if (std::filesystem::exists(folder, ec) && !std::filesystem::is_directory(folder, ec)) {
    modLog::Log("Error, Brisko Preferences Folder exists, but you do not have access.");
    return std::nullopt;
  }
  platform::CreatePrivateFolder(folder);
  return folder / fileName;
}
}  // namespace

std::optional<std::filesystem::path> GetPreferencesFolderItem(const std::string& fileName) {
  return ItemIn(platform::PreferencesFolder(), "Error, Preferences Folder = nil.", fileName);
}

std::optional<std::filesystem::path> PreferencesFolderItemPath(const std::string& fileName) {
  auto folder = platform::PreferencesFolder();
  if (!folder) return std::nullopt;
  return *folder / "Brisko" / fileName;
}

std::optional<std::filesystem::path> GetApplicationSupportFolderItem(const std::string& fileName) {
  return ItemIn(platform::ApplicationSupportFolder(), "Error, ApplicationSupport Folder = nil.", fileName);
}
}  // namespace modPreferences
