// The making of the ratings' lists: the value a long make offers while it runs, and the compiled
// pieces kept beside brisko.data, which are those of the lists as last made and no others.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/App.h"
#include "core/FileSnapshot.h"
#include "core/modDatabase.h"
#include "core/modPreferences.h"
#include "core/modSettings.h"
#include "platform/Database.h"
#include "platform/Folders.h"
#include "platform/Process.h"
#include "platform/Regex.h"
#include "platform/RegexSet.h"
#include "support/FileText.h"
#include "support/ListMakes.h"
#include "support/Patience.h"
#include "support/TempFolder.h"
#include "support/TestEnv.h"

namespace {

using platform::RegexSet;

std::set<std::string> Keys(const RegexSet::KeptPieces& pieces) {
  std::set<std::string> keys;
  for (const auto& [key, piece] : pieces) keys.insert(key);
  return keys;
}

std::set<std::string> KeysOf(const modSettings::Lists& lists) {
  RegexSet::KeptPieces pieces;
  for (const modSettings::ExpressionList* list : {&lists.white, &lists.black, &lists.ignore}) list->set->AddPieces(pieces);
  return Keys(pieces);
}

// A blacklist of `rows` expressions, numbered from 1: spam0\.example, spam1\.example, ...
bool FillBlacklist(int rows) {
  return modDatabase::OpenPreferencesDatabase()->Execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO BlacklistExpressions (expressionnumber, expression) SELECT i + 1, 'spam' || i || '\\.example' FROM n",
      {rows - 1});
}

// A test's data folder, which the test leaves once the makes it started have ended: no make of
// its lists outlives it (logging into the next test's log, or running while the program ends). A
// test that reads what the make apart keeps waits for its end; for the others it is ended, since
// its lowest priority may keep it waiting for minutes on a busy machine.
struct DataFolder {
  ~DataFolder() { EXPECT_TRUE(testsupport::EndListMakes()) << "a make never ended"; }
  TestEnv env;
};

// The lists once the make apart has ended: it keeps the pieces, and its work makes the lists
// again of them, whole from then on.
std::shared_ptr<const modSettings::Lists> WholeLists() {
  EXPECT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + testsupport::kPatience)) << "the make never ended";
  EXPECT_TRUE(modSettings::ListsWhole()) << "the make ended, the sets not whole";
  return modSettings::MakeLists();
}

// A make that offers a value and then waits until it is let go, a minute at most: a taker that
// waits for the make past its time then fails its case instead of hanging the suite. Taken
// through Latest as the ratings take the lists.
class HeldMake {
 public:
  HeldMake() : m_file(m_folder.Path() / "data") {
    platform::WriteFile(m_file, "x");
    m_snapshot = std::make_unique<core::FileSnapshot<std::string>>(
        [this] { return std::optional<std::filesystem::path>(m_file); },
        [this](const std::shared_ptr<const std::string>&) -> std::shared_ptr<const std::string> {
          if (m_offer) m_snapshot->Offer(std::make_shared<const std::string>("early"));
          // Made on the taker's own thread, the make holds no one back: the taker sees "made".
          if (std::this_thread::get_id() != m_taker) m_release.get_future().wait_for(std::chrono::minutes(1));
          if (m_giveUp) return nullptr;
          return std::make_shared<const std::string>("made");
        });
  }
  ~HeldMake() {
    Release();
    if (m_worker.joinable()) m_worker.join();
  }

  std::shared_ptr<const std::string> Take(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
    m_taker = std::this_thread::get_id();
    return m_snapshot->Latest([this](std::function<void()> make) { m_worker = std::thread(std::move(make)); }, until);
  }
  void Release() {
    if (!m_released) m_release.set_value();
    m_released = true;
  }
  void Finish() {
    Release();
    m_worker.join();
  }
  bool Made() const { return m_snapshot->Made(); }

  bool m_offer = true;
  bool m_giveUp = false;

 private:
  TempFolder m_folder;
  std::filesystem::path m_file;
  std::unique_ptr<core::FileSnapshot<std::string>> m_snapshot;
  std::promise<void> m_release;
  bool m_released = false;
  std::thread m_worker;
  std::thread::id m_taker;
};

// Where nothing was made yet, a taker waits for what the make offers, not for the make; once
// made, the made value serves.
TEST(ListsMaking, TheFirstTakerWaitsForTheOfferedValueOnly) {
  HeldMake make;
  const auto early = make.Take();
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, "early");
  EXPECT_FALSE(make.Made());
  EXPECT_EQ(*make.Take(), "early");
  make.Finish();
  EXPECT_TRUE(make.Made());
  EXPECT_EQ(*make.Take(), "made");
}

// A make that offers nothing holds the taker no longer than its time; one that gives up lets
// it go with nothing.
TEST(ListsMaking, AMakeThatOffersNothingHoldsNoTakerPastItsTime) {
  HeldMake slow;
  slow.m_offer = false;
  EXPECT_EQ(slow.Take(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)), nullptr);
  slow.Finish();
  EXPECT_EQ(*slow.Take(), "made");

  HeldMake givingUp;
  givingUp.m_offer = false;
  givingUp.m_giveUp = true;
  std::thread release([&] { givingUp.Release(); });
  EXPECT_EQ(givingUp.Take(), nullptr);
  release.join();
}

// A start's make (no lists before) offers its lists as soon as their rows are read and checked,
// every expression named by the texts it requires until the sets are made, so that the first
// ratings wait neither for the sets nor for the kept pieces; a make that replaces lists offers
// nothing.
TEST(ListsMaking, AStartOffersTheListsBeforeTheirSetsAreMade) {
  DataFolder folder;
  ASSERT_TRUE(FillBlacklist(3000));
  auto makeOffering = [](const std::shared_ptr<const modSettings::Lists>& previous) {
    std::vector<std::shared_ptr<const modSettings::Lists>> offered;
    auto made = modSettings::MakeListsFrom(previous, [&](std::shared_ptr<const modSettings::Lists> early) {
      offered.push_back(std::move(early));
    });
    return std::make_pair(made, offered);
  };

  // Nothing kept: every expression of the offered lists is ready to compile, and named by the
  // text it requires (spam17\\.example requires spam17.example); none is searched alone. So are
  // those of the lists made, until the make apart has kept their pieces.
  const auto [first, offered] = makeOffering(nullptr);
  ASSERT_TRUE(first && first->black.set);
  EXPECT_FALSE(first->black.set->Whole());
  ASSERT_EQ(offered.size(), 1u);
  const modSettings::ExpressionList& early = offered[0]->black;
  EXPECT_EQ(early.expressions, first->black.expressions);
  ASSERT_EQ(early.compiled.size(), 3000u);
  EXPECT_TRUE(std::all_of(early.compiled.begin(), early.compiled.end(), [](const auto& r) { return r.Compiles(); }));
  ASSERT_TRUE(early.set);
  EXPECT_FALSE(early.set->Whole());
  EXPECT_TRUE(early.set->Unsearched().empty());
  std::vector<uint32_t> named;
  ASSERT_TRUE(early.set->Candidates("from SPAM17.example.org", named));
  EXPECT_EQ(named, std::vector<uint32_t>{17});
  EXPECT_TRUE(early.compiled[17]->Matches("from SPAM17.example.org"));
  EXPECT_TRUE(first->black.set->Unsearched().empty());

  // Once the pieces are kept, the same rows are made whole of them, offering nothing.
  const auto file = *modPreferences::PreferencesFolderItemPath("lists.compiled");
  ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + testsupport::kPatience)) << "the make never ended";
  ASSERT_TRUE(RegexSet::FromKept(first->black.expressions, RegexSet::LoadPieces(file))->Whole())
      << "the make apart kept no pieces";
  const auto [whole, offeredWhole] = makeOffering(first);
  ASSERT_TRUE(whole && whole->black.set);
  EXPECT_TRUE(whole->black.set->Whole());
  EXPECT_TRUE(offeredWhole.empty());

  // A start with the pieces kept: it still offers its lists before it reads them.
  const auto [again, offeredAgain] = makeOffering(nullptr);
  ASSERT_EQ(offeredAgain.size(), 1u);
  ASSERT_TRUE(offeredAgain[0]->black.set);
  EXPECT_FALSE(offeredAgain[0]->black.set->Whole()) << "the offer waited for the kept pieces";
  EXPECT_TRUE(offeredAgain[0]->black.set->Unsearched().empty());
  EXPECT_TRUE(again->black.set->Whole());

  // Lists made before serve until the new ones are made: nothing is offered.
  modDatabase::OpenPreferencesDatabase()->Execute(
      "UPDATE BlacklistExpressions SET expression = 'eggs\\.example' WHERE expressionnumber = 7");
  const auto [edited, offeredAtAnEdit] = makeOffering(again);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->black.expressions[6], "eggs\\.example");
  EXPECT_TRUE(offeredAtAnEdit.empty());
}

// The file of compiled pieces holds the pieces of the lists as last made: an edit replaces the
// piece it fell in, neither keeping the old one nor missing the new, and a later start (the
// pieces read from the file) compiles nothing.
TEST(ListsMaking, TheKeptPiecesAreThoseOfTheListsNowMade) {
  DataFolder folder;
  ASSERT_TRUE(FillBlacklist(6000));
  const auto file = *modPreferences::PreferencesFolderItemPath("lists.compiled");
  modSettings::MakeLists();
  const auto first = WholeLists();
  ASSERT_EQ(first->black.expressions.size(), 6000u);
  EXPECT_EQ(Keys(RegexSet::LoadPieces(file)), KeysOf(*first));

  modDatabase::OpenPreferencesDatabase()->Execute(
      "UPDATE BlacklistExpressions SET expression = 'eggs3000\\.example' WHERE expressionnumber = 3001");
  // At once, the edited row named by its text; the rest as compiled before.
  const auto edited = modSettings::MakeLists();
  ASSERT_EQ(edited->black.expressions[3000], "eggs3000\\.example");
  EXPECT_FALSE(edited->black.set->Whole());
  std::vector<uint32_t> named;
  ASSERT_TRUE(edited->black.set->Candidates("eggs3000.example spam5999.example", named));
  EXPECT_EQ(named, (std::vector<uint32_t>{3000, 5999}));
  const auto second = WholeLists();
  ASSERT_EQ(second->black.expressions[3000], "eggs3000\\.example");
  const std::set<std::string> now = KeysOf(*second);
  ASSERT_NE(now, KeysOf(*first));
  const RegexSet::KeptPieces kept = RegexSet::LoadPieces(file);
  EXPECT_EQ(Keys(kept), now);

  size_t compiled = 0;
  auto again = RegexSet::Make(second->black.expressions, kept, nullptr, compiled);
  ASSERT_TRUE(again);
  EXPECT_EQ(compiled, 0u);
  std::vector<uint32_t> ids;
  ASSERT_TRUE(again->Candidates("eggs3000.example", ids));
  EXPECT_EQ(ids, std::vector<uint32_t>{3000});
}

// A rating's take of the lists while the start's make is held (a save holds preferences.data):
// it waits no longer than the rating's searches may take, and the checks that read the lists are
// then not decided (a refused search), never decided by lists of no expression. Per take: once
// the make is through, a take has the lists and refuses nothing.
TEST(ListsMaking, ARatingsTakeOfTheFirstListsEndsWithItsTimeAndIsRefused) {
  DataFolder folder;
  ASSERT_TRUE(FillBlacklist(10));
  platform::Regex::Deadline::TakeRefused();
  {
    platform::Database hold(*modPreferences::PreferencesFolderItemPath("preferences.data"));
    ASSERT_TRUE(hold.Connect());
    ASSERT_TRUE(hold.Execute("BEGIN EXCLUSIVE")) << hold.ErrorMessage();
    platform::Regex::Deadline rating(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    const auto lists = modSettings::CurrentLists();
    EXPECT_TRUE(platform::Regex::Deadline::TakeRefused()) << "the lists' checks would be decided without the lists";
    ASSERT_TRUE(lists);
    EXPECT_TRUE(lists->black.expressions.empty());
    EXPECT_FALSE(modSettings::ListsMade());
    hold.Execute("COMMIT");
  }
  const auto made = modSettings::MakeLists();  // the held make's, once through
  EXPECT_EQ(made->black.expressions.size(), 10u);
  platform::Regex::Deadline rating(std::chrono::steady_clock::now() + std::chrono::minutes(1));
  EXPECT_EQ(modSettings::CurrentLists()->black.expressions, made->black.expressions);
  EXPECT_FALSE(platform::Regex::Deadline::TakeRefused());
}

// A row that does not compile is left out alone, in every list and every way its list is
// searched. Per drawn list (rows of several shapes, bad ones of random kinds at random places):
// whether each row compiles is known as PCRE2 knows it; a bad row is never named nor searched on
// its own; every good row that PCRE2 finds in a drawn text is named, by its texts in the lists a
// start offers and by the one-pass sets once the make apart has kept them. Per bad row: the error
// window (the log, without a window) names it once, whatever number of makes follow.
TEST(ListsMaking, ARowThatDoesNotCompileIsLeftOutAloneInEverySearch) {
  DataFolder folder;
  const TestEnv& env = folder.env;
  App::Debug(true);
  const std::vector<std::string> bad = {"*free*",   "zqb3(?<!x{0,3})y", "(unclosed",      "[also", "a{2,1}b",
                                        "cheap**",  "tail\\",           "(?<n>a)(?<n>b)", "+lead", "x)y",
                                        "(?<=a+)b", "\\k<none>",        "[z-a]"};
  // Per good shape, the row of number n and a text it matches.
  const struct {
    const char* row;
    const char* text;
  } shapes[] = {{"spam%d\\.example", "SPAM%d.example"},       {"p[il]+s%d", "pills%d"},
                {"\\bbulk%d\\b", "a bulk%d b"},              {"(?:zq%d|qz%d)x", "qz%dx"},
                {"lottery\\s+winner%d", "lottery \t winner%d"}, {"w%d(?:x{2}y){2}z", "w%dxxyxxyz"}};
  auto format = [](const char* shape, int n) {
    char out[128];
    std::snprintf(out, sizeof out, shape, n, n);
    return std::string(out);
  };
  std::mt19937 random(29);
  const char* tables[] = {"WhitelistExpressions", "BlacklistExpressions", "IgnorelistExpressions"};
  std::vector<std::vector<std::string>> rows(3), texts(3);
  auto db = modDatabase::OpenPreferencesDatabase();
  db->Begin();
  for (size_t list = 0; list < 3; ++list) {
    for (int n = 0; n < 300; ++n) {
      if (random() % 8 == 0) rows[list].push_back(bad[random() % bad.size()]);
      const auto& shape = shapes[random() % std::size(shapes)];
      rows[list].push_back(format(shape.row, static_cast<int>(1000 * list) + n));
      texts[list].push_back(format(shape.text, static_cast<int>(1000 * list) + n));
    }
    if (list == 1) rows[list].insert(rows[list].begin(), bad[0]);  // one first
    for (const std::string& row : rows[list])
      ASSERT_TRUE(db->Execute(std::string("INSERT INTO ") + tables[list] + " (expression) VALUES (?)", {row}));
  }
  db->Commit();
  db->Close();

  auto check = [&](const modSettings::Lists& lists, const char* which) {
    SCOPED_TRACE(which);
    for (size_t list = 0; list < 3; ++list) {
      const modSettings::ExpressionList& made = list == 0 ? lists.white : list == 1 ? lists.black : lists.ignore;
      ASSERT_EQ(made.expressions, rows[list]);
      std::vector<platform::Regex> regexes(rows[list].begin(), rows[list].end());
      std::vector<uint32_t> refused;
      for (size_t i = 0; i < rows[list].size(); ++i) {
        ASSERT_EQ(made.compiled[i].Compiles(), regexes[i].Valid()) << "'" << rows[list][i] << "'";
        if (!regexes[i].Valid()) refused.push_back(static_cast<uint32_t>(i));
      }
      // Each once, in order: the index kept of them is taken at the next start.
      EXPECT_EQ(made.invalid, refused);
      for (uint32_t id : made.set->Unsearched()) EXPECT_TRUE(regexes[id].Valid()) << "'" << rows[list][id] << "' alone";
      for (int draw = 0; draw < 40; ++draw) {
        std::string text = "x (unclosed [also *free* zqb3xy cheap** +lead x)y ";
        for (int k = 0; k < 3; ++k) text += texts[list][random() % texts[list].size()] + " ";
        std::vector<uint32_t> named;
        ASSERT_TRUE(made.set->Candidates(text, named));
        named.insert(named.end(), made.set->Unsearched().begin(), made.set->Unsearched().end());
        const std::set<uint32_t> candidates(named.begin(), named.end());
        for (uint32_t id = 0; id < rows[list].size(); ++id) {
          if (!regexes[id].Valid()) {
            EXPECT_EQ(candidates.count(id), 0u) << "a bad row named: '" << rows[list][id] << "'";
          } else if (regexes[id].Matches(text)) {
            EXPECT_EQ(candidates.count(id), 1u) << "'" << rows[list][id] << "' not named in " << text;
          }
        }
      }
    }
  };
  std::shared_ptr<const modSettings::Lists> early;
  const auto made = modSettings::MakeListsFrom(nullptr, [&](auto offered) { early = offered; });
  ASSERT_TRUE(made && early);
  check(*early, "named by their texts");
  check(*WholeLists(), "the one-pass sets, made apart");
  // A start from the kept index.
  std::shared_ptr<const modSettings::Lists> indexed;
  ASSERT_TRUE(modSettings::MakeListsFrom(nullptr, [&](auto offered) { indexed = offered; }));
  ASSERT_TRUE(indexed);
  check(*indexed, "named by their texts, from the kept index");
  const std::string taken =
      "Lists made: " + std::to_string(rows[0].size() + rows[1].size() + rows[2].size()) + " expressions, 0 compiled.";
  EXPECT_NE(testfiles::Slurp(env.LogFile()).find(taken), std::string::npos) << "the kept index was not taken";

  const std::string log = testfiles::Slurp(env.LogFile());
  for (size_t list = 0; list < 3; ++list) {
    std::set<std::string> named;
    for (size_t i = 0; i < rows[list].size(); ++i) {
      const platform::Regex regex(rows[list][i]);
      if (regex.Valid()) continue;
      // The row, where it stands, and PCRE2's message.
      const std::string mark = std::string("Lists: The ") + (list == 0 ? "whitelist" : list == 1 ? "blacklist" : "ignore list") +
                               "'s row " + std::to_string(i + 1) + ", " + rows[list][i] + " : " + regex.CompileError() +
                               " (at character " + std::to_string(regex.CompileErrorOffset() + 1) +
                               "). It is left out of the checks.";
      size_t count = 0;
      for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++count;
      // Its first place once; the same text again is not named again.
      EXPECT_EQ(count, named.insert(rows[list][i]).second ? 1u : 0u) << mark;
    }
  }
  // An index of other rows, or damaged, is not taken: the rows as stored are checked again. A
  // good row made bad and a bad one made good, then a byte of the index changed.
  const auto indexFile = *modPreferences::PreferencesFolderItemPath("lists.index");
  const auto badAt = std::find_if(rows[1].begin(), rows[1].end(), [](const auto& r) { return !platform::Regex(r).Valid(); });
  const auto goodAt = std::find_if(rows[1].begin(), rows[1].end(), [](const auto& r) { return platform::Regex(r).Valid(); });
  ASSERT_TRUE(badAt != rows[1].end() && goodAt != rows[1].end());
  std::swap(*badAt, *goodAt);
  db = modDatabase::OpenPreferencesDatabase();
  ASSERT_TRUE(db->Execute("DELETE FROM BlacklistExpressions"));
  for (const std::string& row : rows[1])
    ASSERT_TRUE(db->Execute("INSERT INTO BlacklistExpressions (expression) VALUES (?)", {row}));
  db->Close();
  for (const char* how : {"of other rows", "damaged"}) {
    if (std::string(how) == "damaged") {
      std::string bytes = platform::ReadFile(indexFile).value();
      bytes[bytes.size() / 2] ^= 0x10;
      ASSERT_TRUE(platform::WriteFile(indexFile, bytes));
    }
    std::shared_ptr<const modSettings::Lists> offered;
    ASSERT_TRUE(modSettings::MakeListsFrom(nullptr, [&](auto early) { offered = early; }));
    ASSERT_TRUE(offered);
    check(*offered, how);
  }
}

// A make killed while it runs leaves the lists as a start offers them, every expression named by
// the texts it requires, and the error window says so once, with what the user can do; it is not
// run again for the same rows, in this run or at a later start. The make runs in a process of its
// own, at the lowest priority and with its memory capped, never in this one.
TEST(ListsMaking, AMakeKilledLeavesTheListsSearchedByTheirTextsAndSaysSo) {
  DataFolder folder;
  const TestEnv& env = folder.env;
  App::Debug(true);
  ASSERT_TRUE(FillBlacklist(20000));
  const auto lists = modSettings::MakeLists();
  // The make apart names its process in the log before it is handed the rows; a make that ends
  // without naming one ran here.
  const std::string mark = "made in process ";
  auto making = [] {
    const auto running = App::RunningWork();
    return std::find(running.begin(), running.end(), "the lists' sets") != running.end();
  };
  std::string log;
  ASSERT_TRUE(testsupport::Eventually([&] {
    const bool ended = !making();
    return (log = testfiles::Slurp(env.LogFile())).find(mark) != std::string::npos || ended;
  }));
  const size_t at = log.find(mark);
  ASSERT_NE(at, std::string::npos) << "the make ended without a process of its own:\n" << log;
  const pid_t maker = static_cast<pid_t>(std::stol(log.substr(at + mark.size())));
  ASSERT_NE(maker, ::getpid());
  errno = 0;
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(maker)), 19);
  EXPECT_EQ(errno, 0);
  rlimit cap{};
  EXPECT_EQ(::prlimit(maker, RLIMIT_AS, nullptr, &cap), 0);
  EXPECT_EQ(cap.rlim_cur, std::max<uint64_t>(uint64_t{1} << 30, platform::PhysicalMemory() / 2));
  ASSERT_EQ(::kill(maker, SIGKILL), 0);
  ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + testsupport::kPatience)) << "the make never ended";
  EXPECT_NE(testfiles::Slurp(env.LogFile()).find("the make ended before it was through (killed by signal 9"),
            std::string::npos)
      << testfiles::Slurp(env.LogFile());
  // What the ratings take from now on.
  const auto after = modSettings::MakeLists();
  EXPECT_EQ(after, lists) << "made again for the same rows";
  ASSERT_EQ(after->black.expressions.size(), 20000u);
  ASSERT_TRUE(after->black.set);
  EXPECT_FALSE(after->black.set->Whole());
  std::vector<uint32_t> named;
  ASSERT_TRUE(after->black.set->Candidates("from spam17.example and spam19999.example", named));
  EXPECT_EQ(named, (std::vector<uint32_t>{17, 19999}));
  EXPECT_FALSE(modSettings::ListsWhole());

  // Said once, with what the user can do; and not run again for the same rows: neither when the
  // file changes elsewhere (the lists made again of the same rows), nor at a later start.
  const std::string told = "The one-pass sets of your lists could not be made.";
  auto timesTold = [&](const std::filesystem::path& logFile) {
    const std::string log = testfiles::Slurp(logFile);
    size_t count = 0;
    for (size_t at = log.find(told); at != std::string::npos; at = log.find(told, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(timesTold(env.LogFile()), 1u);
  EXPECT_NE(testfiles::Slurp(env.LogFile()).find("Close programs you do not need"), std::string::npos);
  {
    // A later start knows nothing of this run but what its folder keeps: a copy of the folder.
    TempFolder later("brisko-later");
    TestEnv::CopyLiveFolder(env.Root(), later.Path());
    TestEnv::UseFolders(later.Path());
    std::shared_ptr<const modSettings::Lists> started;
    ASSERT_TRUE(modSettings::MakeListsFrom(nullptr, [&](auto offered) { started = offered; }));
    EXPECT_FALSE(making()) << "a later start ran the failed make again for the same rows";
    EXPECT_TRUE(testsupport::EndListMakes());
    EXPECT_EQ(timesTold(later.Path() / "app" / "log.txt"), 1u) << "told again at a later start";
    TestEnv::UseFolders(env.Root());
  }
  // In this run, not even where the mark the folder keeps of it is lost (a full disk, a clean-up).
  const auto failedMark = env.BriskoFolder() / "lists.compiled.failed";
  ASSERT_TRUE(std::filesystem::exists(failedMark));
  std::filesystem::remove(failedMark);
  ASSERT_TRUE(modDatabase::OpenPreferencesDatabase()->Execute("INSERT INTO Friends (emailaddress) VALUES ('a@b.org')"));
  ASSERT_EQ(modSettings::MakeLists()->black.expressions.size(), 20000u);
  EXPECT_FALSE(making()) << "a failed make ran again for the same rows";
  EXPECT_EQ(timesTold(env.LogFile()), 1u);
  // Rows changed: made again.
  ASSERT_TRUE(modDatabase::OpenPreferencesDatabase()->Execute(
      "UPDATE BlacklistExpressions SET expression = 'eggs\\.example' WHERE expressionnumber = 7"));
  ASSERT_EQ(modSettings::MakeLists()->black.expressions[6], "eggs\\.example");
  EXPECT_TRUE(making()) << "edited rows were not made";
}

// Rows that cannot be read leave the lists as last made; where none were made they are none (the
// take then refuses, above), never lists of no expression that would serve as made.
TEST(ListsMaking, ListsWhoseRowsCannotBeReadAreNotMade) {
  DataFolder folder;
  ASSERT_TRUE(FillBlacklist(10));
  const auto before = modSettings::MakeListsFrom(nullptr, [](auto) {});
  ASSERT_TRUE(before);
  ASSERT_TRUE(modDatabase::OpenPreferencesDatabase()->Execute("DROP TABLE BlacklistExpressions"));
  bool offered = false;
  EXPECT_EQ(modSettings::MakeListsFrom(nullptr, [&](auto) { offered = true; }), nullptr);
  EXPECT_FALSE(offered);
  EXPECT_EQ(modSettings::MakeListsFrom(before, [](auto) {}), before);
}

}  // namespace

namespace {

// A kept file of pieces whose digest is right but whose piece of the blacklist holds another
// list's database (ids past the piece): a start takes it as it stands, the first pass that meets
// an id past the piece drops what it named (no verdict of it, no read past the lists), and the
// lists are made again without it, its piece compiled again apart and kept in its place.
TEST(ListsMaking, AKeptPieceThatDoesNotFitIsMadeAgain) {
  DataFolder folder;
  ASSERT_TRUE(FillBlacklist(10));
  // Not plain text, which its text decides: these are decided by their piece's scan.
  ASSERT_TRUE(modDatabase::OpenPreferencesDatabase()->Execute(
      "UPDATE BlacklistExpressions SET expression = replace(expression, 'example', 'exampl[e]')"));
  std::vector<std::string> black, other;
  for (int i = 0; i < 10; ++i) black.push_back("spam" + std::to_string(i) + "\\.exampl[e]");
  for (int i = 0; i < 100; ++i) other.push_back("large" + std::to_string(i) + "\\.example");
  auto alone = [&](const std::vector<std::string>& patterns, const char* name) {
    size_t compiled = 0;
    const auto set = RegexSet::Make(patterns, {}, nullptr, compiled);
    EXPECT_EQ(set->PieceCount(), 1u);
    RegexSet::KeptPieces pieces;
    set->AddPieces(pieces);
    const auto file = *modPreferences::PreferencesFolderItemPath(name);
    EXPECT_TRUE(RegexSet::SavePieces(file, pieces));
    return platform::ReadFile(file).value();
  };
  const auto file = *modPreferences::PreferencesFolderItemPath("lists.compiled");
  ASSERT_TRUE(platform::WriteFile(file, testsupport::ForgedPieces(alone(black, "black"), alone(other, "other"))));

  const auto taken = modSettings::MakeLists();
  ASSERT_TRUE(taken->black.set->Whole()) << "the kept piece was not taken";
  const std::string text = "from large57.example and spam3.example";
  std::vector<uint32_t> ids, held;
  ASSERT_TRUE(taken->black.set->Candidates(text, ids, &held));
  EXPECT_EQ(ids.size(), 10u) << "what a piece that does not fit named was kept";
  EXPECT_TRUE(held.empty());
  // The next take of the lists (a rating's) has them made again without it.
  (void)modSettings::CurrentLists();
  const auto again = WholeLists();
  ASSERT_NE(again, taken);
  ids.clear();
  held.clear();
  ASSERT_TRUE(again->black.set->Candidates(text, ids, &held));
  EXPECT_EQ(ids, std::vector<uint32_t>{3});
  EXPECT_EQ(held, std::vector<uint32_t>{3});
  EXPECT_TRUE(again->black.set->MisfitKeys().empty());
  // The file holds the piece compiled again: a later start takes it and it fits.
  const auto later = RegexSet::FromKept(black, RegexSet::LoadPieces(file));
  ids.clear();
  ASSERT_TRUE(later->Whole());
  ASSERT_TRUE(later->Candidates(text, ids));
  EXPECT_EQ(ids, std::vector<uint32_t>{3});
  EXPECT_TRUE(later->Whole());
}

}  // namespace
