#pragma once
// A private folder tree for one test: HOME, the XDG folders and the application folder
// all point inside it, so tests never touch the user's files and can run in parallel.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/App.h"
#include "support/TempFolder.h"

class TestEnv {
 public:
  TestEnv() : m_root("brisko-test") {
    UseFolders(m_root.Path());
    App::Debug(false);
  }
  // Points HOME, the XDG folders and the application folder into `root`, which is kept.
  static void UseFolders(const std::filesystem::path& root) {
    Set("HOME", root / "home");
    Set("XDG_CONFIG_HOME", root / "config");
    Set("XDG_DATA_HOME", root / "data");
    Set("XDG_STATE_HOME", root / "state");
    Set("BRISKO_APP_DIR", root / "app");
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "app");
  }
  ~TestEnv() { App::Debug(false); }
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  const std::filesystem::path& Root() const { return m_root.Path(); }
  std::filesystem::path AppFolder() const { return Root() / "app"; }
  std::filesystem::path BriskoFolder() const { return Root() / "config" / "Brisko"; }
  std::filesystem::path SharedBriskoFolder() const { return Root() / "data" / "Brisko"; }
  std::filesystem::path LogFile() const { return AppFolder() / "log.txt"; }

  // Copies a folder a running Brisko still writes to, as a backup tool does: a file that goes
  // between the listing and its copy (a journal, a note being replaced) is left out.
  static void CopyLiveFolder(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    fs::create_directories(to);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path target = to / fs::relative(it->path(), from);
      if (it->is_directory(ec)) {
        fs::create_directories(target);
      } else if (!fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec) &&
                 ec != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("cannot copy", it->path(), target, ec);
      }
    }
  }

 private:
  static void Set(const char* name, const std::filesystem::path& value) { setenv(name, value.c_str(), 1); }
  TempFolder m_root;
};
