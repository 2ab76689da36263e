// The lists of modSettings: made on a worker, read by the ratings without a wait.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/App.h"
#include "core/FileSnapshot.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "core/modPreferences.h"
#include "core/modSettings.h"
#include "listmaker/ListMaker.h"
#include "platform/Cores.h"

namespace modSettings {

LazyRegex::LazyRegex(std::string pattern, bool compiles, bool jit) : m_state(std::make_shared<State>()) {
  m_state->pattern = std::move(pattern);
  m_state->compiles = compiles;
  m_state->jit = jit;
}

const platform::Regex& LazyRegex::Get() const {
  static const platform::Regex none;
  if (!m_state) return none;
  std::call_once(m_state->once, [this] {
    platform::RegexOptions options;
    options.jit = m_state->jit;
    m_state->regex = std::make_unique<const platform::Regex>(m_state->pattern, options);
  });
  return *m_state->regex;
}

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

constexpr const char* kListNames[] = {"whitelist", "blacklist", "ignore list"};

// Whether PCRE2 compiles `pattern`, known without asking it: text and escaped punctuation alone
// (a list of addresses), which it always takes. Anything else is compiled to know.
bool PlainlyCompiles(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(pattern[i]);
    if (c == '\\') {
      // A backslash before a letter or a digit has a meaning of its own; before other ASCII, the
      // character as it is.
      if (++i == pattern.size()) return false;
      const unsigned char next = static_cast<unsigned char>(pattern[i]);
      if (next >= 0x80 || std::isalnum(next)) return false;
    } else if (std::string_view("[](){}|?*+").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The list's compiled forms: those `before` holds for the same texts, the others made ready to
// compile at their first search. Whether each compiles is known now, on all cores but one (a
// rating's check of the list ends at the first expression that does not compile, so that one
// must be known before any rating); the compiled form is not kept. False when the program quits
// meanwhile.
bool Prepare(ExpressionList& list, const ExpressionList* before, size_t& checked) {
  std::unordered_map<std::string_view, const LazyRegex*> kept;
  if (before != nullptr) {
    for (size_t i = 0; i < before->expressions.size() && i < before->compiled.size(); ++i)
      kept.emplace(before->expressions[i], &before->compiled[i]);
  }
  list.compiled.assign(list.expressions.size(), LazyRegex());
  std::vector<size_t> fresh;
  for (size_t i = 0; i < list.expressions.size(); ++i) {
    if (auto it = kept.find(list.expressions[i]); it != kept.end()) list.compiled[i] = *it->second;
    else fresh.push_back(i);
  }
  constexpr size_t kBatch = 256;
  auto checkBatch = [&](size_t batch) {
    for (size_t k = batch * kBatch; k < std::min((batch + 1) * kBatch, fresh.size()); ++k) {
      const std::string& pattern = list.expressions[fresh[k]];
      list.compiled[fresh[k]] = LazyRegex(pattern, PlainlyCompiles(pattern) || platform::Regex(pattern).Valid());
    }
  };
  if (!platform::OnCoresButOne((fresh.size() + kBatch - 1) / kBatch, [] { return App::Quitting(); }, checkBatch))
    return false;
  checked += fresh.size();
  for (size_t i = 0; i < list.expressions.size(); ++i) {
    if (!list.compiled[i].Compiles()) {
      list.firstInvalid = i;
      break;
    }
  }
  return true;
}

// The expressions a list's one-pass set is made of: those that compile.
std::vector<std::string> SetPatterns(const ExpressionList& list) {
  std::vector<std::string> patterns(list.expressions.size());
  for (size_t i = 0; i < list.expressions.size(); ++i)
    if (list.compiled[i].Compiles()) patterns[i] = list.expressions[i];
  return patterns;
}

// The white, black and ignore lists by number, in the order the make's request has them.
template <typename AnyLists>
auto* Each(AnyLists& lists, size_t n) {
  return n == 0 ? &lists.white : n == 1 ? &lists.black : &lists.ignore;
}

// The lists' one-pass sets of the pieces `kept` holds, the expressions of the others named by
// their texts. False when no room for a pass could be had; `whole` tells whether every piece was
// there.
bool MakeSets(Lists& lists, const platform::RegexSet::KeptPieces& kept, bool& whole) {
  whole = true;
  for (size_t n = 0; n < 3; ++n) {
    ExpressionList& list = *Each(lists, n);
    // Where every expression compiles, the set is made of them as they stand, not of a copy.
    list.set = list.firstInvalid == SIZE_MAX ? platform::RegexSet::FromKept(list.expressions, kept)
                                             : platform::RegexSet::FromKept(SetPatterns(list), kept);
    if (!list.set) return false;
    whole = whole && list.set->Whole();
    // What no pass takes is searched in every message: compiled to machine code.
    for (uint32_t id : list.set->Unsearched())
      if (!list.compiled[id].Jit()) list.compiled[id] = LazyRegex(list.expressions[id], list.compiled[id].Compiles(), true);
  }
  return true;
}

bool Whole(const Lists& lists) {
  return lists.white.set && lists.white.set->Whole() && lists.black.set && lists.black.set->Whole() &&
         lists.ignore.set && lists.ignore.set->Whole();
}

// The compiled pieces the lists' sets hold.
size_t PiecesOf(const Lists& lists) {
  platform::RegexSet::KeptPieces pieces;
  for (const ExpressionList* list : {&lists.white, &lists.black, &lists.ignore})
    if (list->set) list->set->AddPieces(pieces);
  return pieces.size();
}

// The makes apart, by file of pieces: one at a time each; a request that comes while one runs
// waits for its end, and a request that failed is not tried again until the rows change.
struct Apart {
  std::optional<uint64_t> running;  // the request's digest
  std::optional<uint64_t> failed;
  bool again = false;
};
std::mutex& ApartLock() {
  static auto* const lock = new std::mutex();
  return *lock;
}
std::map<std::filesystem::path, Apart>& Aparts() {
  static auto* const aparts = new std::map<std::filesystem::path, Apart>();
  return *aparts;
}

uint64_t Digest(const listmaker::Request& request) {
  uint64_t h = 1469598103934665603ull;
  for (const auto& list : request) {
    for (const std::string& pattern : list) h = (h ^ std::hash<std::string>()(pattern)) * 1099511628211ull;
    h = (h ^ list.size()) * 1099511628211ull;
  }
  return h;
}

core::FileSnapshot<Lists>& ListsSnapshot();

// The pieces the lists' sets lack, compiled by the program beside in a process of its own and
// kept in `file`, on a work of its own; once they are, the lists are made again of that file on
// that work. The lists as they are serve meanwhile, every expression of a missing piece named by
// its texts.
void MakeApartLater(const Lists& lists, const std::filesystem::path& file) {
  if (App::Quitting()) return;
  listmaker::Request request;
  for (size_t n = 0; n < 3; ++n) request.push_back(SetPatterns(*Each(lists, n)));
  const uint64_t digest = Digest(request);
  {
    std::lock_guard hold(ApartLock());
    Apart& apart = Aparts()[file];
    if (apart.failed == digest || apart.running == digest) return;
    if (apart.running) {
      apart.again = true;
      return;
    }
    apart.running = digest;
  }
  App::StartWork("the lists' sets", [request = std::move(request), file, digest](std::stop_token stop) {
    const listmaker::Outcome outcome = listmaker::MakeApart(
        request, file, listmaker::DefaultLimits(), stop, [](const std::string& line) { modLog::Log("Lists: " + line); });
    for (const auto& refused : outcome.refused) {
      modLog::Log(std::string("Lists: the ") + kListNames[refused.list] + "'s row " + std::to_string(refused.id + 1) +
                  " could not be compiled within the memory the make may take: it is searched on its own in every "
                  "message. The row: " +
                  request[refused.list][refused.id]);
    }
    if (!outcome.made && !outcome.stopped) {
      modLog::Log("Lists: the make ended before it was through (" + outcome.failure +
                  "): until the rows change, the expressions of the pieces it did not make are named by the texts "
                  "they require, and searched one by one where they require none.");
    }
    bool again = false;
    {
      std::lock_guard hold(ApartLock());
      Apart& apart = Aparts()[file];
      apart.running.reset();
      if (!outcome.made && !outcome.stopped) apart.failed = digest;
      again = apart.again;
      apart.again = false;
    }
    // Made again here, of the file, where it is still the data folder's: the work's end is the
    // lists' (a test or the quit waiting for it finds them made), and no rating starts that make.
    if ((outcome.made || again) && PreferencesItem(kPiecesFile) == file) {
      ListsSnapshot().Refresh();
      (void)ListsSnapshot().Get();
    }
  });
}

// The lists' sets of the pieces the previous lists and the file hold (as they are where they were
// made of nothing kept and nothing is); where some are missing, they are made apart. False when
// no room for a pass could be had.
bool CompleteSets(Lists& lists, const Lists* previous, const std::optional<std::filesystem::path>& piecesFile,
                  bool setsOfNothingKept = false) {
  platform::RegexSet::KeptPieces kept;
  if (previous) {
    for (const ExpressionList* list : {&previous->white, &previous->black, &previous->ignore}) {
      if (list->set) list->set->AddPieces(kept);
    }
  }
  if (piecesFile) {
    for (auto& [key, piece] : platform::RegexSet::LoadPieces(*piecesFile)) kept.emplace(key, std::move(piece));
  }
  bool whole = Whole(lists);
  if (!(setsOfNothingKept && kept.empty()) && !MakeSets(lists, kept, whole)) return false;
  if (!whole && piecesFile) MakeApartLater(lists, *piecesFile);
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
    if (Whole(*previous)) return previous;
    // The rows as before, their sets not whole: the pieces kept since may make them so.
    *lists = *previous;
    if (!CompleteSets(*lists, previous.get(), PreferencesItem(kPiecesFile))) return nullptr;
    if (PiecesOf(*lists) == PiecesOf(*previous)) return previous;  // none came
    if (Whole(*lists)) modLog::Log("Lists: their one-pass sets are whole.");
    return lists;
  }
  size_t checked = 0;
  for (size_t n = 0; n < 3; ++n) {
    if (!Prepare(*Each(*lists, n), previous ? Each(*previous, n) : nullptr, checked)) return nullptr;
  }
  // A start's first ratings wait for nothing more: the texts the expressions require name them
  // until the sets are made, and the kept pieces are read after, into a copy of these.
  if (!previous) {
    bool whole = false;
    if (!MakeSets(*lists, {}, whole)) return nullptr;
    offer(lists);
    lists = std::make_shared<Lists>(*lists);
  }
  if (!CompleteSets(*lists, previous.get(), PreferencesItem(kPiecesFile), !previous)) return nullptr;
  modLog::Log("Lists made: " +
              std::to_string(lists->white.expressions.size() + lists->black.expressions.size() +
                             lists->ignore.expressions.size()) +
              " expressions, " + std::to_string(checked) + " compiled.");
  if (!Whole(*lists))
    modLog::Log("Lists: the expressions of pieces not compiled yet are named by the texts they require until the "
                "make apart has kept their pieces.");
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

bool ListsWhole() {
  const auto lists = ListsSnapshot().Latest(
      [](std::function<void()> make) {
        App::StartWork("the lists", [make = std::move(make)](std::stop_token) { make(); });
      },
      std::chrono::steady_clock::now());
  return lists && Whole(*lists);
}

}  // namespace modSettings
