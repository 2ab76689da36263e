#pragma once
// A fresh home, settings and application folder per test, with a small countries file,
// and debug logging on.
#include <initializer_list>
#include <string>

#include "core/App.h"
#include "platform/Database.h"
#include "platform/Folders.h"
#include "support/TestEnv.h"

namespace dnstest {

class TestFolders : public TestEnv {
 public:
  explicit TestFolders(std::initializer_list<const char*> countryCodes = {"UK", "AU", "FR", "NL"}) {
    platform::Database db(AppFolder() / "countries.data");
    db.CreateDatabaseFile();
    db.Execute("CREATE TABLE countries (countrycode TEXT, countryname TEXT)");
    for (const char* code : countryCodes) db.Execute("INSERT INTO countries VALUES (?, ?)", {code, code});
    App::Debug(true);
  }

  std::string Log() const { return platform::ReadFile(platform::LogFolder() / "log.txt").value_or(""); }
};

}  // namespace dnstest
