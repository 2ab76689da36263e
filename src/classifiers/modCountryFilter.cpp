/*
 * Reads and marks the country rows and reads the GeoIP version, with a connection opened anew in
 * each function that queries, so no state is kept between calls. A file that cannot be opened
 * gives nullopt or false.
 */
#include "classifiers/modCountryFilter.h"

#include "core/modDatabase.h"
#include "core/modLog.h"

namespace modCountryFilter {

std::optional<std::vector<Country>> Load() {
  auto db = modDatabase::OpenCountryDatabase();
  if (!db) return std::nullopt;
  auto rs = db->Query("SELECT countrycode, countrydesc, region, filter FROM countries");
  if (!rs) return std::nullopt;
  // A table without rows gives an empty vector, which callers can tell from the nullopt of a
  // failed read.
  std::vector<Country> countries;
  for (; !rs->AtEnd(); rs->MoveNext()) {
    countries.push_back({rs->Field("countrycode").StringValue(), rs->Field("countrydesc").StringValue(),
                         rs->Field("region").StringValue(), rs->Field("filter").BooleanValue()});
  }
  return countries;
}

bool SetExcluded(const std::string& code, bool excluded) {
  auto db = modDatabase::OpenCountryDatabase();
  if (!db) return false;
  // The inner select picks a single rowid, so further rows with the same code keep their mark.
  const bool ok = db->Execute(
      "UPDATE countries SET filter = ? WHERE rowid = (SELECT rowid FROM countries WHERE countrycode = ? LIMIT 1)",
      {excluded ? 1 : 0, code});
  if (!ok) {
    modLog::Log("Error writing the country filter of " + code + ", " + db->ErrorMessage());
    return false;
  }
  // SQLite counts a matched row even when its value stays the same, so repeating a mark still
  // returns true.
  return db->Changes() > 0;
}

std::optional<std::string> GeoIPVersion() {
  auto db = modDatabase::OpenGeoIPDatabase();
  if (!db) return std::nullopt;
  auto rs = db->Query("SELECT VersionMajor, VersionMinor, VersionBug FROM Version LIMIT 1");
  if (!modDatabase::IsValidRSwRecord(rs)) return std::nullopt;
  // Versions 1, 0 and 7 give "1.0.7".
  return std::to_string(rs->Field("VersionMajor").IntegerValue()) + "." +
         std::to_string(rs->Field("VersionMinor").IntegerValue()) + "." +
         std::to_string(rs->Field("VersionBug").IntegerValue());
}

std::string GeoIPCaption(const std::string& fallback) {
  const auto version = GeoIPVersion();
  return version ? "GeoIP Database Version " + *version : fallback;
}

}  // namespace modCountryFilter
