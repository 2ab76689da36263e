#pragma once
// A private folder tree for one test: HOME, the XDG folders and the application folder
// all point inside it, so tests never touch the user's files and can run in parallel.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/App.h"

class TestEnv {
 public:
  TestEnv() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brisko-test-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    UseFolders(root_);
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
  ~TestEnv() {
    App::Debug(false);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path AppFolder() const { return root_ / "app"; }
  std::filesystem::path BriskoFolder() const { return root_ / "config" / "Brisko"; }
  std::filesystem::path SharedBriskoFolder() const { return root_ / "data" / "Brisko"; }
  std::filesystem::path LogFile() const { return AppFolder() / "log.txt"; }

 private:
  static void Set(const char* name, const std::filesystem::path& value) { setenv(name, value.c_str(), 1); }
  std::filesystem::path root_;
};
