#pragma once
// The excluded countries of "countries.data" as the country pane shows and writes them, and
// the version of "geoip.data".
#include <optional>
#include <string>
#include <vector>

namespace modCountryFilter {

struct Country {
  std::string code;    // countrycode, as stored
  std::string name;    // countrydesc
  std::string region;  // region
  bool excluded = false;  // filter is 1
};

// Every country in the order the table gives them; nullopt when the file cannot be opened
// or read.
std::optional<std::vector<Country>> Load();

// Writes the mark of the first row with that code at once (no lock: the mark is one row).
// False when no row has the code or the write failed (logged).
bool SetExcluded(const std::string& code, bool excluded);

// "<major>.<minor>.<bug>" of the first Version row of "geoip.data"; nullopt without one.
std::optional<std::string> GeoIPVersion();

// The pane's caption: "GeoIP Database Version " and the version, or `fallback` without one.
std::string GeoIPCaption(const std::string& fallback);

}  // namespace modCountryFilter
