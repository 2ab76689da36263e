// The lists of modSettings: made on a worker, read by the ratings without a wait.
#include <algorithm>
#include <functional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/App.h"
#include "core/FileSnapshot.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "core/modPreferences.h"
#include "core/modSettings.h"
#include "platform/Cores.h"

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

// The file beside brisko.data that keeps the compiled pieces of the one-pass sets between runs.
constexpr const char* kPiecesFile = "lists.compiled";

// Compiles the list's expressions, taking the compiled form of every one `before` holds; the
// others are compiled on all cores but one, which stays with the relays: at the ratings'
// priority where no lists were made (a start's first rating waits for them), below it where the
// previous lists serve meanwhile. False when the program quits meanwhile.
bool Compile(ExpressionList& list, const ExpressionList* before, size_t& compiled) {
  std::unordered_map<std::string_view, std::shared_ptr<const platform::Regex>> kept;
  if (before != nullptr) {
    for (size_t i = 0; i < before->expressions.size() && i < before->compiled.size(); ++i)
      kept.emplace(before->expressions[i], before->compiled[i]);
  }
  list.compiled.assign(list.expressions.size(), nullptr);
  std::vector<size_t> fresh;
  for (size_t i = 0; i < list.expressions.size(); ++i) {
    if (auto it = kept.find(list.expressions[i]); it != kept.end()) list.compiled[i] = it->second;
    else fresh.push_back(i);
  }
  constexpr size_t kBatch = 256;
  auto compileBatch = [&](size_t batch) {
    for (size_t k = batch * kBatch; k < std::min((batch + 1) * kBatch, fresh.size()); ++k) {
      // Searched only where the one pass names it: the interpreter does.
      auto regex = std::make_shared<platform::Regex>();
      regex->Compile(list.expressions[fresh[k]], {});
      list.compiled[fresh[k]] = std::move(regex);
    }
  };
  if (!platform::OnCoresButOne((fresh.size() + kBatch - 1) / kBatch, [] { return App::Quitting(); }, compileBatch,
                               before ? platform::Priority::kBelowTheRatings : platform::Priority::kAsTheCaller))
    return false;
  compiled += fresh.size();
  for (size_t i = 0; i < list.expressions.size(); ++i) {
    if (!list.compiled[i]->Valid()) {
      list.firstInvalid = i;
      break;
    }
  }
  return true;
}

// The expressions a list's one-pass set is made of: those that compiled.
std::vector<std::string> SetPatterns(const ExpressionList& list) {
  std::vector<std::string> patterns(list.expressions.size());
  for (size_t i = 0; i < list.expressions.size(); ++i)
    if (list.compiled[i]->Valid()) patterns[i] = list.expressions[i];
  return patterns;
}

// The list's one-pass set, its pieces compiled where `kept` has none. False when the program
// quits meanwhile.
bool MakeSet(ExpressionList& list, const platform::RegexSet::KeptPieces& kept, size_t& pieces) {
  list.set = platform::RegexSet::Make(SetPatterns(list), kept, [] { return App::Quitting(); }, pieces);
  if (!list.set) return false;
  // What no pass takes is searched in every message: compiled to machine code.
  for (uint32_t id : list.set->Unsearched()) {
    if (list.compiled[id]->Options().jit) continue;
    platform::RegexOptions options;
    options.jit = true;
    list.compiled[id] = std::make_shared<platform::Regex>(list.expressions[id], options);
  }
  return true;
}

// Never destroyed: a worker making the lists after a save may still run while the process ends.
core::FileSnapshot<Lists>& ListsSnapshot() {
  static auto* const s = new core::FileSnapshot<Lists>(
      [] { return PreferencesItem("preferences.data"); },
      [](const std::shared_ptr<const Lists>& previous) {
        return MakeListsFrom(previous, [](std::shared_ptr<const Lists> early) { ListsSnapshot().Offer(std::move(early)); });
      });
  return *s;
}

std::shared_ptr<const Lists> OrNone(std::shared_ptr<const Lists> lists) {
  if (lists) return lists;
  static const auto none = std::make_shared<const Lists>();  // the program quit while they were made
  return none;
}

}  // namespace

std::shared_ptr<const Lists> MakeListsFrom(const std::shared_ptr<const Lists>& previous,
                                           const std::function<void(std::shared_ptr<const Lists>)>& offer) {
  auto lists = std::make_shared<Lists>();
  auto db = modDatabase::OpenPreferencesDatabase();
  // The lists as last made serve on while their rows cannot be read (a folder moved away or
  // being replaced): a rating never goes without them for a while, nor does the next make
  // compile them all anew. Lists never read are none: their checks are not decided, never
  // decided by lists of no expression, and the next take reads again.
  if (!db->Connected()) return previous;
  db->Begin();  // one read transaction: one save or the next, never a mix
  lists->white = ReadRows(*db, "SELECT expression FROM WhitelistExpressions");
  lists->black = ReadRows(*db, "SELECT expression FROM BlacklistExpressions");
  lists->ignore = ReadRows(*db, "SELECT expression FROM IgnorelistExpressions");
  db->Commit();
  db->Close();
  // Rows that could not be read (a file damaged meanwhile, a save holding it) too.
  if (lists->white.failed || lists->black.failed || lists->ignore.failed) return previous;
  auto same = [](const ExpressionList& a, const ExpressionList& b) {
    return a.failed == b.failed && a.expressions == b.expressions;
  };
  if (previous && same(lists->white, previous->white) && same(lists->black, previous->black) &&
      same(lists->ignore, previous->ignore)) {
    return previous;
  }
  // The pieces of the sets: the previous lists' and the ones kept on disk (the previous lists
  // may be of a data folder since replaced, or of none at the start), read while the
  // expressions are compiled.
  const auto piecesFile = PreferencesItem(kPiecesFile);
  platform::RegexSet::KeptPieces kept;
  size_t compiled = 0;
  bool made = false;
  {
    std::jthread loading([&] {
      if (piecesFile) kept = platform::RegexSet::LoadPieces(*piecesFile);
    });
    made = Compile(lists->white, previous ? &previous->white : nullptr, compiled) &&
           Compile(lists->black, previous ? &previous->black : nullptr, compiled) &&
           Compile(lists->ignore, previous ? &previous->ignore : nullptr, compiled);
  }
  if (!made) return nullptr;
  if (previous) {
    for (const ExpressionList* list : {&previous->white, &previous->black, &previous->ignore}) {
      if (list->set) list->set->AddPieces(kept);
    }
  }
  if (!previous) {
    auto early = std::make_shared<Lists>(*lists);
    bool whole = true;
    for (ExpressionList* list : {&early->white, &early->black, &early->ignore}) {
      list->set = platform::RegexSet::FromKept(SetPatterns(*list), kept);
      whole = whole && list->set;
    }
    if (whole) offer(early);
  }
  size_t pieces = 0;
  if (!MakeSet(lists->white, kept, pieces) || !MakeSet(lists->black, kept, pieces) ||
      !MakeSet(lists->ignore, kept, pieces)) {
    return nullptr;
  }
  modLog::Log("Lists made: " +
              std::to_string(lists->white.expressions.size() + lists->black.expressions.size() +
                             lists->ignore.expressions.size()) +
              " expressions, " + std::to_string(compiled) + " compiled.");
  if (pieces > 0 && piecesFile) {
    platform::RegexSet::KeptPieces now;
    for (const ExpressionList* list : {&lists->white, &lists->black, &lists->ignore}) list->set->AddPieces(now);
    if (!platform::RegexSet::SavePieces(*piecesFile, now))
      modLog::Log("The compiled lists could not be kept in " + piecesFile->string() + ": the next start compiles them.");
  }
  return lists;
}

std::shared_ptr<const Lists> CurrentLists() {
  auto lists = ListsSnapshot().Latest(
      [](std::function<void()> make) {
        App::StartWork("the lists", [make = std::move(make)](std::stop_token) { make(); });
      },
      platform::Regex::Deadline::Until());
  // None in the rating's time, or the make gave up: its list checks are not decided, never
  // decided by lists of no expression.
  if (!lists) platform::Regex::Deadline::Refuse();
  return OrNone(std::move(lists));
}

std::shared_ptr<const Lists> MakeLists() { return OrNone(ListsSnapshot().Get()); }

bool ListsMade() { return ListsSnapshot().Made(); }

}  // namespace modSettings
