/*
 * Reads the accounts, the rating threshold and the country codes from their databases and hands
 * them out as shared read-only snapshots. Each Current function asks a FileSnapshot that pairs the
 * path of the file to follow with the loader that reads it. A loader fills a new object on every
 * call, so a value a reader already holds is not altered by a later load.
 */
#include "core/modSettings.h"

#include "core/FileSnapshot.h"
#include "core/modDatabase.h"
#include "core/modPreferences.h"

namespace modSettings {
namespace {

std::optional<std::filesystem::path> PreferencesItem(const char* name) {
  return modPreferences::PreferencesFolderItemPath(name);
}

// Each load answers null when its file cannot be read: the snapshot keeps what it read last.
std::shared_ptr<const std::vector<Account>> LoadAccounts() {
  auto accounts = std::make_shared<std::vector<Account>>();
  auto db = modDatabase::OpenPreferencesDatabase();
  const bool read = db->ForEach("SELECT emailaddress, propernames, emaildesignates FROM Accounts", {},
                                [&](const std::vector<platform::DbValue>& row) {
                                  // The indexes below follow the column order of the SELECT and
                                  // the field order of Account; a row with fewer than three
                                  // columns is skipped.
                                  if (row.size() < 3) return;
                                  accounts->push_back({row[0].StringValue(), row[1].StringValue(), row[2].StringValue()});
                                });
  return read ? accounts : nullptr;
}

std::shared_ptr<const BriskoSettings> LoadBriskoSettings() {
  auto b = std::make_shared<BriskoSettings>();
  auto db = modDatabase::OpenBriskoDatabase();
  if (!db || !db->Connected()) return nullptr;
  auto rs = db->Query("SELECT threshold FROM RatingThreshold");
  if (!rs) return nullptr;
  // A table without rows is no failure: hasThreshold stays false and the settings are still handed
  // out. Only the first row counts.
  if (!rs->AtEnd()) {
    b->hasThreshold = true;
    b->threshold = rs->Field("threshold").StringValue();
  }
  return b;
}

std::shared_ptr<const Countries> LoadCountries() {
  auto c = std::make_shared<Countries>();
  auto db = modDatabase::OpenCountryDatabase();
  if (!db) return nullptr;
  c->codesValid = db->ForEach("SELECT countrycode FROM countries", {}, [&](const std::vector<platform::DbValue>& row) {
    if (!row.empty()) c->codes.insert(row[0].StringValue());
  });
  c->filteredValid =
      db->ForEach("SELECT countrycode FROM countries WHERE filter = 1", {}, [&](const std::vector<platform::DbValue>& row) {
        if (!row.empty()) c->filtered.insert(row[0].StringValue());
      });
  // The first query alone decides between a value and null. If just the filter query fails, the
  // codes are handed out with filteredValid false, so a reader must check that flag before taking
  // an empty `filtered` to mean that no country is excluded.
  return c->codesValid ? c : nullptr;
}

core::FileSnapshot<std::vector<Account>>& AccountsSnapshot() {
  static core::FileSnapshot<std::vector<Account>> s([] { return PreferencesItem("preferences.data"); }, LoadAccounts);
  return s;
}
core::FileSnapshot<BriskoSettings>& BriskoSnapshot() {
  static core::FileSnapshot<BriskoSettings> s([] { return PreferencesItem("brisko.data"); }, LoadBriskoSettings);
  return s;
}
core::FileSnapshot<Countries>& CountriesSnapshot() {
  static core::FileSnapshot<Countries> s([] { return PreferencesItem("countries.data"); }, LoadCountries);
  return s;
}

}  // namespace

std::shared_ptr<const std::vector<Account>> CurrentAccounts() { return AccountsSnapshot().Get(); }
std::shared_ptr<const BriskoSettings> CurrentBriskoSettings() { return BriskoSnapshot().Get(); }
std::shared_ptr<const Countries> CurrentCountries() { return CountriesSnapshot().Get(); }

}  // namespace modSettings
