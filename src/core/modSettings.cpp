#include "core/modSettings.h"

#include <string_view>
#include <unordered_map>

#include "core/App.h"
#include "core/FileSnapshot.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "core/modPreferences.h"

namespace modSettings {
namespace {

std::optional<std::filesystem::path> PreferencesItem(const char* name) {
  return modPreferences::PreferencesFolderItemPath(name);
}

// A list's rows as stored; `failed` when its query failed.
ExpressionList ReadRows(platform::Database& db, const char* sql) {
  ExpressionList list;
  list.failed = !db.ForEach(sql, {}, [&](const std::vector<platform::DbValue>& row) {
    list.expressions.push_back(row.empty() ? std::string() : row[0].StringValue());
  });
  return list;
}

// Compiles the list's expressions, taking the compiled form of every one `before` holds.
// False when the program quits meanwhile.
bool Compile(ExpressionList& list, const ExpressionList* before, size_t& compiled) {
  std::unordered_map<std::string_view, std::shared_ptr<const platform::Regex>> kept;
  if (before != nullptr) {
    for (size_t i = 0; i < before->expressions.size() && i < before->compiled.size(); ++i)
      kept.emplace(before->expressions[i], before->compiled[i]);
  }
  list.compiled.reserve(list.expressions.size());
  for (const std::string& expression : list.expressions) {
    if (auto it = kept.find(expression); it != kept.end()) {
      list.compiled.push_back(it->second);
      continue;
    }
    if (compiled % 256 == 0 && App::Quitting()) return false;
    platform::RegexOptions options;
    options.jit = true;  // every message is searched with every expression
    auto regex = std::make_shared<platform::Regex>();
    regex->Compile(expression, options);
    list.compiled.push_back(std::move(regex));
    ++compiled;
  }
  return true;
}

// The lists when their rows changed; the previous ones, kept whole, when none did.
std::shared_ptr<const Lists> MakeLists(const std::shared_ptr<const Lists>& previous) {
  auto lists = std::make_shared<Lists>();
  auto db = modDatabase::OpenPreferencesDatabase();
  if (!db->Connected()) {
    lists->white.failed = lists->black.failed = lists->ignore.failed = true;
    return lists;
  }
  db->Begin();  // one read transaction: one save or the next, never a mix
  lists->white = ReadRows(*db, "SELECT expression FROM WhitelistExpressions");
  lists->black = ReadRows(*db, "SELECT expression FROM BlacklistExpressions");
  lists->ignore = ReadRows(*db, "SELECT expression FROM IgnorelistExpressions");
  db->Commit();
  db->Close();
  auto same = [](const ExpressionList& a, const ExpressionList& b) {
    return a.failed == b.failed && a.expressions == b.expressions;
  };
  if (previous && same(lists->white, previous->white) && same(lists->black, previous->black) &&
      same(lists->ignore, previous->ignore)) {
    return previous;
  }
  size_t compiled = 0;
  if (!Compile(lists->white, previous ? &previous->white : nullptr, compiled) ||
      !Compile(lists->black, previous ? &previous->black : nullptr, compiled) ||
      !Compile(lists->ignore, previous ? &previous->ignore : nullptr, compiled)) {
    return nullptr;
  }
  modLog::Log("Lists made: " +
              std::to_string(lists->white.expressions.size() + lists->black.expressions.size() +
                             lists->ignore.expressions.size()) +
              " expressions, " + std::to_string(compiled) + " compiled.");
  return lists;
}

std::shared_ptr<const std::vector<Account>> LoadAccounts() {
  auto accounts = std::make_shared<std::vector<Account>>();
  auto db = modDatabase::OpenPreferencesDatabase();
  db->ForEach("SELECT emailaddress, propernames, emaildesignates FROM Accounts", {},
              [&](const std::vector<platform::DbValue>& row) {
                if (row.size() < 3) return;
                accounts->push_back({row[0].StringValue(), row[1].StringValue(), row[2].StringValue()});
              });
  return accounts;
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

// Never destroyed: a worker making the lists after a save may still run while the process ends.
core::FileSnapshot<Lists>& ListsSnapshot() {
  static auto* const s = new core::FileSnapshot<Lists>([] { return PreferencesItem("preferences.data"); }, MakeLists);
  return *s;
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

std::shared_ptr<const Lists> CurrentLists() {
  if (auto lists = ListsSnapshot().Get()) return lists;
  static const auto none = std::make_shared<const Lists>();  // the program quit while they were made
  return none;
}

std::shared_ptr<const std::vector<Account>> CurrentAccounts() { return AccountsSnapshot().Get(); }
std::shared_ptr<const BriskoSettings> CurrentBriskoSettings() { return BriskoSnapshot().Get(); }
std::shared_ptr<const Countries> CurrentCountries() { return CountriesSnapshot().Get(); }

}  // namespace modSettings
