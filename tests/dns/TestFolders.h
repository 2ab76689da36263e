#pragma once
// A fresh home, settings and application folder per test, with a small countries file.
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "core/App.h"
#include "platform/Database.h"
#include "platform/Folders.h"

namespace dnstest {

class TestFolders {
 public:
  explicit TestFolders(std::initializer_list<const char*> countryCodes = {"UK", "AU", "FR", "NL"}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "brisko-dns-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* sub : {"home", "config", "data", "app", "state"}) std::filesystem::create_directories(root_ / sub);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("BRISKO_APP_DIR", (root_ / "app").c_str(), 1);
    platform::Database db(root_ / "app" / "countries.data");
    db.CreateDatabaseFile();
    db.Execute("CREATE TABLE countries (countrycode TEXT, countryname TEXT)");
    for (const char* code : countryCodes) db.Execute("INSERT INTO countries VALUES (?, ?)", {code, code});
    App::Debug(true);
  }
  ~TestFolders() {
    App::Debug(false);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TestFolders(const TestFolders&) = delete;
  TestFolders& operator=(const TestFolders&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::string Log() const { return platform::ReadFile(platform::LogFolder() / "log.txt").value_or(""); }

 private:
  std::filesystem::path root_;
};

}  // namespace dnstest
