// The lists of modSettings: made on a worker, read by the ratings without a wait.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/App.h"
#include "core/FileSnapshot.h"
#include "core/modDatabase.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "core/modPreferences.h"
#include "core/modSettings.h"
#include "listmaker/ListMaker.h"
#include "platform/Cores.h"
#include "platform/Folders.h"
#include "platform/Process.h"
#include "platform/RegexSet.h"
#include "platform/Text.h"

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

const platform::RegexSet::ExactText& LazyRegex::ExactText() const {
  static const platform::Regex none;
  static const platform::RegexSet::ExactText nothing(none);
  if (!m_state) return nothing;
  const platform::Regex& regex = Get();
  std::call_once(m_state->exactOnce, [&] { m_state->exact = std::make_unique<const platform::RegexSet::ExactText>(regex); });
  return *m_state->exact;
}

namespace {

std::optional<std::filesystem::path> PreferencesItem(const char* name) {
  return modPreferences::PreferencesFolderItemPath(name);
}

// A list's rows as stored; `failed` when its query failed.
ExpressionList ReadRows(platform::Database& db, const char* sql) {
  ExpressionList list;
  list.failed = !db.ForEachText(sql, [&](std::string_view row) { list.expressions.emplace_back(row); });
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
// compile at their first search. Whether each compiles is known now, on all cores but one (one
// that does not is kept out of the sets and the checks); the compiled form is not kept. False
// when the program quits meanwhile.
bool Prepare(ExpressionList& list, const ExpressionList* before, size_t& checked) {
  std::unordered_map<std::string_view, const LazyRegex*> kept;
  if (before != nullptr) {
    for (size_t i = 0; i < before->expressions.size() && i < before->compiled.size(); ++i)
      kept.emplace(before->expressions[i], &before->compiled[i]);
  }
  list.compiled.assign(list.expressions.size(), LazyRegex());
  list.invalid.clear();  // an index read in part may have said them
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
  for (size_t i = 0; i < list.expressions.size(); ++i)
    if (!list.compiled[i].Compiles()) list.invalid.push_back(static_cast<uint32_t>(i));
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

// What the error window says of a row that does not compile: the list, its place, the row and
// PCRE2's message.
std::string InvalidRow(size_t list, uint32_t id, const std::string& row) {
  const platform::Regex regex(row);
  return std::string("The ") + kListNames[list] + "'s row " + std::to_string(id + 1) + ", " + row + " : " +
         regex.CompileError() + " (at character " + std::to_string(regex.CompileErrorOffset() + 1) + ").";
}

// Names, once per process, each row of the lists that does not compile, in one error window:
// the checks leave it out and every other row works.
void TellInvalid(const Lists& lists) {
  constexpr size_t kMostNamed = 20;
  static std::mutex lock;
  static auto* const told = new std::set<std::pair<size_t, std::string>>();
  std::vector<std::string> rows;
  {
    std::lock_guard hold(lock);
    for (size_t n = 0; n < 3; ++n) {
      const ExpressionList& list = *Each(lists, n);
      for (uint32_t id : list.invalid)
        if (told->emplace(n, list.expressions[id]).second) rows.push_back(InvalidRow(n, id, list.expressions[id]));
    }
  }
  if (rows.empty()) return;
  std::string hints;
  for (size_t k = 0; k < rows.size(); ++k) {
    modLog::Log("Lists: " + rows[k] + " It is left out of the checks.");
    if (k < kMostNamed) hints += rows[k] + "\r\n";
  }
  if (rows.size() > kMostNamed) hints += "And " + std::to_string(rows.size() - kMostNamed) + " more.\r\n";
  hints += "The checks leave these rows out; every other row works. Correct or delete them in the settings window "
           "(Whitelist, Blacklist and Ignore panes): a row is a regular expression, so characters such as * ? + ( ) [ ] "
           "stand for patterns, and a backslash before one (\\*) stands for the character itself.\r\n";
  modHelpers::ShowErrorDialog(rows.size() == 1 ? "A row of your lists is not a regular expression."
                                                      : "Rows of your lists are not regular expressions.",
                              hints);
}

// The lists' one-pass sets of the pieces `kept` holds, the expressions of the others named by
// their texts. False when no room for a pass could be had; `whole` tells whether every piece was
// there.
bool MakeSets(Lists& lists, const platform::RegexSet::KeptPieces& kept, bool& whole) {
  whole = true;
  for (size_t n = 0; n < 3; ++n) {
    ExpressionList& list = *Each(lists, n);
    // Where every expression compiles, the set is made of them as they stand, not of a copy.
    list.set = list.invalid.empty() ? platform::RegexSet::FromKept(list.expressions, kept)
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
// waits for its end, and a request that failed is not tried again until the rows change, in this
// run or a later one (the file of pieces' failure mark).
struct Apart {
  std::optional<uint64_t> running;  // the request's digest
  std::optional<uint64_t> failed;
  bool again = false;
  std::shared_ptr<App::Work> work;  // of the make under way
};
std::mutex& ApartLock() {
  static auto* const lock = new std::mutex();
  return *lock;
}
std::map<std::filesystem::path, Apart>& Aparts() {
  static auto* const aparts = new std::map<std::filesystem::path, Apart>();
  return *aparts;
}
// The keys of pieces found not to be what their key names (ApartLock): never taken from where
// they were kept, and compiled again by the next make.
std::set<std::string>& Distrusted() {
  static auto* const keys = new std::set<std::string>();
  return *keys;
}

uint64_t Digest(const listmaker::Request& request) {
  uint64_t h = 1469598103934665603ull;
  for (const auto& list : request) {
    for (const std::string& pattern : list) h = (h ^ std::hash<std::string>()(pattern)) * 1099511628211ull;
    h = (h ^ list.size()) * 1099511628211ull;
  }
  return h;
}

// Beside the file of pieces, the digest of the request whose make failed: a later start does not
// run it again for the same rows, nor tell it again.
std::filesystem::path FailureMark(const std::filesystem::path& file) {
  std::filesystem::path mark = file;
  mark += ".failed";
  return mark;
}
bool FailedBefore(const std::filesystem::path& file, uint64_t digest) {
  const auto text = platform::ReadFile(FailureMark(file), 64);
  return text && *text == std::to_string(digest) + "\n";
}

// What the error window says of a make that failed, with what the user can do.
void TellFailure(const listmaker::Outcome& outcome, const std::filesystem::path& file) {
  std::string what = "brisko-listmaker, which makes the lists' one-pass sets apart, " + outcome.failure + ".\r\n";
  if (outcome.failure.rfind("could not be started", 0) == 0) {
    what += "It belongs beside brisko (" + platform::ProgramBeside(listmaker::kProgram).string() +
            "): reinstall Brisko, then start it again.\r\n";
  } else if (outcome.failure.rfind("could not write", 0) == 0) {
    what += "Make room on the disk that holds it.\r\n";
  } else if (outcome.failure.find("signal 9 ") != std::string::npos) {
    what += "It was killed: by the system when memory ran short, or by a user. Close programs you do not need "
            "before Brisko tries again.\r\n";
  } else {
    what += "Please report it, with log.txt written while Debug is on.\r\n";
  }
  what += "Until the sets are made, each row is found by the texts it requires (a row that requires none is searched "
          "on its own): every row still works, the checks of long lists take longer. Brisko tries again when a list "
          "changes; to try again with the same rows, delete " +
          FailureMark(file).string() + " and start Brisko again.\r\n";
  modLog::Log("Lists: the make ended before it was through (" + outcome.failure + ").");
  modHelpers::ShowErrorDialog("The one-pass sets of your lists could not be made.", what);
}

// Names the rows a make could not compile within its memory, in one error window.
void TellRefused(const listmaker::Outcome& outcome, const listmaker::Request& request) {
  constexpr size_t kMostNamed = 20;
  std::string rows;
  for (size_t k = 0; k < outcome.refused.size(); ++k) {
    const auto& refused = outcome.refused[k];
    const std::string row = std::string("The ") + kListNames[refused.list] + "'s row " + std::to_string(refused.id + 1) +
                            ", " + request[refused.list][refused.id];
    modLog::Log("Lists: " + row + " could not be compiled within the memory the make may take: it is found by the "
                "texts it requires.");
    if (k < kMostNamed) rows += row + "\r\n";
  }
  if (rows.empty()) return;
  if (outcome.refused.size() > kMostNamed)
    rows += "And " + std::to_string(outcome.refused.size() - kMostNamed) + " more.\r\n";
  modHelpers::ShowErrorDialog(
      "Rows of your lists could not be compiled within the memory the lists' make may take.",
      rows + "They still work: each is found by the texts it requires, and searched on its own where it requires none. "
             "Rows with fewer and smaller bounded repeats ({1,1000}) compile in less memory; so does a machine with "
             "more free memory.\r\n");
}

core::FileSnapshot<Lists>& ListsSnapshot();

// The early index, kept beside the pieces: per list, a digest of its rows, the rows that do not
// compile and the index of texts that names the others until their sets are made. A start whose
// rows have not changed since takes them from it instead of reading and compiling every row, so
// that its first ratings wait for no more than the rows' read. A digest of the whole ends it.
constexpr const char* kIndexFile = "lists.index";
constexpr std::string_view kIndexMark = "lists index 1\n";

using text::PutU64;
using text::TakeU64;

// Keeps the index of `early`, lists whose sets were made of no kept piece.
void WriteIndex(const Lists& early, const std::filesystem::path& file) {
  std::string out(kIndexMark);
  for (size_t n = 0; n < 3; ++n) {
    const ExpressionList& list = *Each(early, n);
    if (!list.set) return;
    out += platform::Sha256(list.expressions);
    PutU64(out, list.invalid.size());
    for (uint32_t id : list.invalid) PutU64(out, id);
    const std::string index = list.set->EarlyIndex(SetPatterns(list));
    PutU64(out, index.size());
    out += index;
  }
  out += platform::Sha256(out);
  const auto building = platform::TemporaryNameBeside(file);
  std::error_code ec;
  if (!platform::WriteFile(building, out) || ::rename(building.c_str(), file.c_str()) != 0)
    std::filesystem::remove(building, ec);
}

// The lists of `lists`' rows as their kept index (`content`) has them (whether each compiles, and
// their sets of no kept piece); false where it is missing, damaged or of other rows.
bool ReadIndex(Lists& lists, const std::optional<std::string>& content) {
  if (!content || content->size() < kIndexMark.size() + 32 || content->compare(0, kIndexMark.size(), kIndexMark) != 0)
    return false;
  std::string_view in(*content);
  // The digests and the parts of each list are had on threads of their own: a start's first
  // ratings wait for them, beside whatever else keeps the machine's cores busy.
  auto whole = std::async(std::launch::async, [in] {
    return platform::Sha256(in.substr(0, in.size() - 32)) == in.substr(in.size() - 32);
  });
  std::array<std::future<std::string>, 3> digests;
  for (size_t n = 0; n < 3; ++n)
    digests[n] = std::async(std::launch::async, [&lists, n] { return platform::Sha256(Each(lists, n)->expressions); });
  in.remove_suffix(32);
  in.remove_prefix(kIndexMark.size());
  bool read = true;
  std::vector<std::future<void>> compiled;
  for (size_t n = 0; n < 3 && read; ++n) {
    ExpressionList& list = *Each(lists, n);
    read = false;
    const std::string digest = digests[n].get();
    if (in.substr(0, digest.size()) != digest) break;
    in.remove_prefix(digest.size());
    uint64_t count = 0;
    if (!TakeU64(in, count) || count > list.expressions.size()) break;
    list.invalid.clear();
    for (uint64_t k = 0; k < count; ++k) {
      uint64_t id = 0;
      if (!TakeU64(in, id) || id >= list.expressions.size() || (k > 0 && id <= list.invalid.back())) break;
      list.invalid.push_back(static_cast<uint32_t>(id));
    }
    if (list.invalid.size() != count) break;
    compiled.push_back(std::async(std::launch::async, [&list] {
      // In batches on every core but one: a row costs allocations, and a busy machine gives
      // each thread its share.
      list.compiled.assign(list.expressions.size(), LazyRegex());
      constexpr size_t kBatch = 256;
      platform::OnCoresButOne((list.expressions.size() + kBatch - 1) / kBatch, nullptr, [&list](size_t batch) {
        const size_t from = batch * kBatch, to = std::min(list.expressions.size(), from + kBatch);
        auto next = std::lower_bound(list.invalid.begin(), list.invalid.end(), from);
        for (size_t i = from; i < to; ++i) {
          const bool compiles = next == list.invalid.end() || *next != i;
          if (!compiles) ++next;
          list.compiled[i] = LazyRegex(list.expressions[i], compiles);
        }
      });
    }));
    uint64_t length = 0;
    if (!TakeU64(in, length) || length > in.size()) break;
    if (list.invalid.empty()) {
      list.set = platform::RegexSet::FromEarlyIndex(list.expressions, in.substr(0, length));
    } else {
      std::vector<std::string> patterns = list.expressions;  // those that compile, as SetPatterns has them
      for (uint32_t id : list.invalid) patterns[id].clear();
      list.set = platform::RegexSet::FromEarlyIndex(patterns, in.substr(0, length));
    }
    if (!list.set) break;
    in.remove_prefix(length);
    read = true;
  }
  // A list whose compiled forms could not all be built is not taken from the index.
  bool built = true;
  for (auto& work : compiled) {
    try {
      work.get();
    } catch (const std::exception&) {
      built = false;
    }
  }
  for (auto& digest : digests)
    if (digest.valid()) digest.wait();
  return whole.get() && read && built && in.empty();
}

// The pieces the lists' sets lack, compiled by the program beside in a process of its own and
// kept in `file`, on a work of its own; once they are, the lists are made again of that file on
// that work. The lists as they are serve meanwhile, every expression of a missing piece named by
// its texts.
void MakeApartLater(const Lists& lists, const std::filesystem::path& file) {
  if (App::Quitting()) return;
  listmaker::Request request;
  for (size_t n = 0; n < 3; ++n) request.push_back(SetPatterns(*Each(lists, n)));
  const uint64_t digest = Digest(request);
  std::vector<std::string> again;
  {
    std::lock_guard hold(ApartLock());
    Apart& apart = Aparts()[file];
    if (apart.failed == digest || apart.running == digest) return;
    if (FailedBefore(file, digest)) {
      apart.failed = digest;  // told when it failed
      modLog::Log("Lists: the make of these rows failed in an earlier run; it is not run again until they change.");
      return;
    }
    if (apart.running) {
      apart.again = true;
      return;
    }
    apart.running = digest;
    again.assign(Distrusted().begin(), Distrusted().end());
  }
  std::lock_guard hold(ApartLock());  // the work's handle is kept before the work can end
  Aparts()[file].work = App::StartWork("the lists' sets", [request = std::move(request), file, digest, again](std::stop_token stop) {
    const listmaker::Outcome outcome = listmaker::MakeApart(
        request, file, listmaker::DefaultLimits(), stop, [](const std::string& line) { modLog::Log("Lists: " + line); },
        again);
    TellRefused(outcome, request);
    const bool failed = !outcome.made && !outcome.stopped;
    std::error_code ec;
    if (failed) {
      platform::WriteFile(FailureMark(file), std::to_string(digest) + "\n");
      TellFailure(outcome, file);
    } else if (outcome.made) {
      std::filesystem::remove(FailureMark(file), ec);
    }
    bool madeAgain = false;
    {
      std::lock_guard hold(ApartLock());
      Apart& apart = Aparts()[file];
      apart.running.reset();
      apart.work.reset();
      if (failed) apart.failed = digest;
      if (outcome.made)
        for (const std::string& key : again) Distrusted().erase(key);
      madeAgain = apart.again;
      apart.again = false;
    }
    // Made again here, of the file, where it is still the data folder's: the work's end is the
    // lists' (a test or the quit waiting for it finds them made), and no rating starts that make.
    if ((outcome.made || madeAgain) && PreferencesItem(kPiecesFile) == file) {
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
  {
    std::lock_guard hold(ApartLock());
    for (const std::string& key : Distrusted()) kept.erase(key);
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

bool Misfits(const Lists& lists) {
  for (const ExpressionList* list : {&lists.white, &lists.black, &lists.ignore})
    if (list->set && list->set->Misfit()) return true;
  return false;
}

// A piece whose database named expressions it does not hold (another's under its key): it is
// distrusted, and the lists are made again without it, its piece compiled again apart; until then
// the set names every expression of it, each confirmed.
void MakeAgainWithout(const Lists& lists) {
  bool fresh = false;
  {
    std::lock_guard hold(ApartLock());
    for (const ExpressionList* list : {&lists.white, &lists.black, &lists.ignore})
      if (list->set)
        for (const std::string& key : list->set->MisfitKeys()) fresh = Distrusted().insert(key).second || fresh;
  }
  if (!fresh) return;
  modLog::Log("Lists: a kept piece does not fit its expressions: the lists are made again without it.");
  ListsSnapshot().Refresh();
  (void)ListsSnapshot().Latest(
      [](std::function<void()> make) {
        App::StartWork("the lists", [make = std::move(make)](std::stop_token) { make(); });
      },
      std::chrono::steady_clock::now());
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
  const auto indexFile = PreferencesItem(kIndexFile);
  // A start reads the kept index while it reads the rows.
  std::future<std::optional<std::string>> indexBytes;
  if (!previous && indexFile)
    indexBytes = std::async(std::launch::async, [file = *indexFile] { return platform::ReadFile(file); });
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
  // A start whose rows are those of the kept index takes them from it.
  const bool indexed = indexBytes.valid() && ReadIndex(*lists, indexBytes.get());
  if (!indexed) {
    for (size_t n = 0; n < 3; ++n) {
      if (!Prepare(*Each(*lists, n), previous ? Each(*previous, n) : nullptr, checked)) return nullptr;
    }
  }
  // A start's first ratings wait for nothing more: the texts the expressions require name them
  // until the sets are made, and the kept pieces are read after, into a copy of these. The index
  // of those texts is kept for the next start, after the offer: no rating waits for it.
  if (!previous) {
    bool whole = false;
    if (!indexed && !MakeSets(*lists, {}, whole)) return nullptr;
    offer(lists);
    if (!indexed && indexFile) WriteIndex(*lists, *indexFile);
    lists = std::make_shared<Lists>(*lists);
  } else if (indexFile) {
    Lists early = *lists;
    bool whole = false;
    if (MakeSets(early, {}, whole)) WriteIndex(early, *indexFile);
  }
  TellInvalid(*lists);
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
  else if (Misfits(*lists)) MakeAgainWithout(*lists);
  return OrNone(std::move(lists));
}

std::shared_ptr<const Lists> MakeLists() { return OrNone(ListsSnapshot().Get()); }

bool ListsMade() { return ListsSnapshot().Made(); }

void EndMakesApart() {
  std::vector<std::shared_ptr<App::Work>> works;
  {
    std::lock_guard hold(ApartLock());
    for (auto& [file, apart] : Aparts())
      if (apart.work) works.push_back(apart.work);
  }
  for (const auto& work : works) work->RequestStop();
}

bool ListsWhole() {
  const auto lists = ListsSnapshot().Latest(
      [](std::function<void()> make) {
        App::StartWork("the lists", [make = std::move(make)](std::stop_token) { make(); });
      },
      std::chrono::steady_clock::now());
  return lists && Whole(*lists);
}

}  // namespace modSettings
