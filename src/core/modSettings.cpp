#include "core/modSettings.h"

#include <algorithm>
#include <cmath>

#include "core/FileSnapshot.h"
#include "core/modDatabase.h"
#include "platform/Folders.h"

namespace modSettings {
namespace {

// Where a file of the user's Brisko folder stands, without touching the disk (the openers
// check and create the folder when they read).
std::optional<std::filesystem::path> PreferencesItem(const char* name) {
  auto folder = platform::PreferencesFolder();
  if (!folder) return std::nullopt;
  return *folder / "Brisko" / name;
}

bool FirstIsOne(platform::Database& db, const char* sql) {
  auto rs = db.Query(sql);
  return modDatabase::IsValidRSwRecord(rs) && rs->IdxField(1).IntegerValue() == 1;
}

bool ReadList(platform::Database& db, const char* sql, std::vector<std::string>& out,
              std::vector<std::shared_ptr<const platform::Regex>>& compiled) {
  const bool ok = db.ForEach(sql, {}, [&](const std::vector<platform::DbValue>& row) {
    out.push_back(row.empty() ? std::string() : row[0].StringValue());
  });
  for (const auto& expression : out) {
    platform::RegexOptions options;
    options.jit = true;  // every message is searched with every expression
    auto regex = std::make_shared<platform::Regex>();
    regex->Compile(expression, options);
    compiled.push_back(std::move(regex));
  }
  return ok;
}

std::shared_ptr<const Preferences> LoadPreferences() {
  auto p = std::make_shared<Preferences>();
  auto db = modDatabase::OpenPreferencesDatabase();
  if (!db || !db->Connected()) {
    p->whitelistFailed = p->blacklistFailed = p->ignorelistFailed = true;
    return p;
  }
  db->Begin();  // one read transaction: one save or the next, never a mix
  if (auto rs = db->Query("SELECT port FROM HTTPport"); modDatabase::IsValidRSwRecord(rs))
    p->httpPort = static_cast<int32_t>(rs->Field("port").IntegerValue());
  if (auto rs = db->Query("SELECT messagesizethreshold FROM RatingThresholds"); modDatabase::IsValidRSwRecord(rs))
    p->messageSizeThreshold = static_cast<int32_t>(rs->Field("messagesizethreshold").IntegerValue());
  p->training = FirstIsOne(*db, "SELECT training FROM GeneralPreferences");
  p->abuseCollecting = FirstIsOne(*db, "SELECT abusecollecting FROM GeneralPreferences");
  p->forwardEmail = FirstIsOne(*db, "SELECT forwardemail FROM GeneralPreferences");
  p->emailWithImagesMustBeFriend = FirstIsOne(*db, "SELECT emailwithimagesmustbefriend FROM GeneralPreferences");
  p->moveTrainedAsBadToReporting = FirstIsOne(*db, "SELECT movetrainedasbadtoreporting FROM GeneralPreferences");
  p->addTrainedAsGoodToFriends = FirstIsOne(*db, "SELECT addtrainedasgoodtofriends FROM GeneralPreferences");
  p->obfuscatedWordsAreSpam = FirstIsOne(*db, "SELECT obfuscatedwordsarespam FROM GeneralPreferences");
  p->enforceCountryFilterForURLs = FirstIsOne(*db, "SELECT enforcecountryfilterforurls FROM GeneralPreferences");
  p->markTheBatAsSpam = FirstIsOne(*db, "SELECT markthebatasspam FROM GeneralPreferences");
  p->whitelistFailed =
      !ReadList(*db, "SELECT expression FROM WhitelistExpressions", p->whitelist, p->whitelistCompiled);
  p->blacklistFailed =
      !ReadList(*db, "SELECT expression FROM BlacklistExpressions", p->blacklist, p->blacklistCompiled);
  p->ignorelistFailed =
      !ReadList(*db, "SELECT expression FROM IgnorelistExpressions", p->ignorelist, p->ignorelistCompiled);
  db->ForEach("SELECT emailaddress, propernames, emaildesignates FROM Accounts", {},
              [&](const std::vector<platform::DbValue>& row) {
                if (row.size() < 3) return;
                p->accounts.push_back({row[0].StringValue(), row[1].StringValue(), row[2].StringValue()});
              });
  // The budget table is written only once the user sets a budget.
  if (auto rs = db->Query("SELECT seconds FROM DNSBudget"); modDatabase::IsValidRSwRecord(rs)) {
    const double v = rs->IdxField(1).DoubleValue();
    if (std::isfinite(v) && v > 0) p->dnsBudgetSeconds = std::clamp(v, 0.1, 60.0);
  }
  db->Commit();
  return p;
}

std::shared_ptr<const BriskoSettings> LoadBriskoSettings() {
  auto b = std::make_shared<BriskoSettings>();
  auto db = modDatabase::OpenBriskoDatabase();
  if (!db || !db->Connected()) return b;
  auto rs = db->Query("SELECT threshold FROM RatingThreshold");
  if (modDatabase::IsValidRSwRecord(rs)) {
    b->hasThreshold = true;
    b->threshold = rs->Field("threshold").StringValue();
  }
  return b;
}

std::shared_ptr<const Countries> LoadCountries() {
  auto c = std::make_shared<Countries>();
  auto db = modDatabase::OpenCountryDatabase();
  if (!db) return c;
  c->codesValid = db->ForEach("SELECT countrycode FROM countries", {}, [&](const std::vector<platform::DbValue>& row) {
    if (!row.empty()) c->codes.insert(row[0].StringValue());
  });
  c->filteredValid =
      db->ForEach("SELECT countrycode FROM countries WHERE filter = 1", {}, [&](const std::vector<platform::DbValue>& row) {
        if (!row.empty()) c->filtered.insert(row[0].StringValue());
      });
  return c;
}

core::FileSnapshot<Preferences>& PreferencesSnapshot() {
  static core::FileSnapshot<Preferences> s([] { return PreferencesItem("preferences.data"); }, LoadPreferences);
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

std::shared_ptr<const Preferences> CurrentPreferences() { return PreferencesSnapshot().Get(); }
std::shared_ptr<const BriskoSettings> CurrentBriskoSettings() { return BriskoSnapshot().Get(); }
std::shared_ptr<const Countries> CurrentCountries() { return CountriesSnapshot().Get(); }

bool SetDNSBudgetSeconds(double seconds) {
  if (!std::isfinite(seconds)) return false;
  seconds = std::clamp(seconds, 0.1, 60.0);
  auto db = modDatabase::OpenPreferencesDatabase();
  if (!db || !db->Connected()) return false;
  bool ok = db->Begin() && db->Execute("CREATE TABLE IF NOT EXISTS DNSBudget (seconds real)") &&
            db->Execute("DELETE FROM DNSBudget") && db->Execute("INSERT INTO DNSBudget VALUES (?)", {seconds});
  ok = ok && db->Commit();
  if (!ok) db->Rollback();
  return ok;
}

}  // namespace modSettings
