#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modLog.h"

int main() {
  modLog::InstallPlatformSink();
  auto prefs = modDatabase::OpenPreferencesDatabase();
  auto rs = prefs->Query("SELECT debug FROM GeneralPreferences");
  App::Debug(modDatabase::IsValidRSwRecord(rs) && rs->Field("debug").IntegerValue() == 1);
  auto brisko = modDatabase::OpenBriskoDatabase();
  modDatabase::ApplyNecessaryUpdates();
  return prefs->Connected() && brisko->Connected() ? 0 : 1;
}
