// The lists' make in a process of its own, the real program: what it is asked, what it keeps in
// the file of pieces, what it refuses within its memory, and how its end is told.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>

#include <fstream>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "listmaker/ListMaker.h"
#include "platform/Regex.h"
#include "platform/RegexSet.h"
#include "support/TempFolder.h"

namespace {

using listmaker::Request;
using platform::RegexSet;

std::vector<std::string> Rows(const std::string& stem, int count) {
  std::vector<std::string> rows;
  for (int i = 0; i < count; ++i) rows.push_back(stem + std::to_string(i) + "\\.example");
  return rows;
}

std::vector<uint32_t> Named(const RegexSet& set, const std::string& text) {
  std::vector<uint32_t> ids;
  EXPECT_TRUE(set.Candidates(text, ids));
  return ids;
}

struct Made {
  listmaker::Outcome outcome;
  std::vector<std::string> log;
};

Made MakeApart(const Request& request, const std::filesystem::path& file,
               const platform::ChildProcess::Limits& limits = listmaker::DefaultLimits(),
               const std::function<void(const std::string&)>& onLog = nullptr, std::stop_token stop = {}) {
  Made made;
  made.outcome = listmaker::MakeApart(request, file, limits, stop, [&](const std::string& line) {
    made.log.push_back(line);
    if (onLog) onLog(line);
  });
  return made;
}

// The process's id, from the line the make logs when it has started it.
pid_t MakerId(const std::string& line) {
  const std::string mark = "made in process ";
  const size_t at = line.find(mark);
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(line.substr(at + mark.size())));
}

// The request as the program reads it, and nothing else: a request cut anywhere, or with a
// count that claims more than follows, or with bytes behind it, is no request.
TEST(ListMaker, TheRequestIsReadAsWrittenAndNothingElse) {
  const Request request = {{"a\\.b", "", std::string("n\0l\nx", 5)}, {}, {"(?x) y # z\n"}};
  const std::string bytes = listmaker::Encode(request);
  EXPECT_EQ(listmaker::Decode(bytes), request);
  for (size_t cut = 0; cut < bytes.size(); ++cut) EXPECT_FALSE(listmaker::Decode(bytes.substr(0, cut))) << cut;
  EXPECT_FALSE(listmaker::Decode(bytes + "x"));
  std::string inflated = bytes;
  inflated[16] = '\xff';  // the count of lists
  EXPECT_FALSE(listmaker::Decode(inflated));
  inflated = bytes;
  inflated[24 + 7] = '\x7f';  // the first list's count, its highest byte
  EXPECT_FALSE(listmaker::Decode(inflated));
  EXPECT_FALSE(listmaker::Decode("lists request 1\n" + bytes.substr(16)));
}

// The pieces of every list are kept in the file, whole: the sets made of the file alone name
// each expression for its text. A second make of the same lists compiles nothing.
TEST(ListMaker, ThePiecesOfEveryListAreKeptInTheFile) {
  TempFolder folder;
  const auto file = folder.Path() / "lists.compiled";
  const Request request = {Rows("white", 10), Rows("black", 3000), {}};
  const Made first = MakeApart(request, file);
  ASSERT_TRUE(first.outcome.made) << first.outcome.failure;
  EXPECT_GE(first.outcome.compiled, 3u);
  EXPECT_TRUE(first.outcome.refused.empty());
  const RegexSet::KeptPieces kept = RegexSet::LoadPieces(file);
  for (size_t list = 0; list < request.size(); ++list) {
    const auto set = RegexSet::FromKept(request[list], kept);
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->Whole()) << list;
  }
  const auto black = RegexSet::FromKept(request[1], kept);
  EXPECT_EQ(Named(*black, "mail from BLACK2999.example.org"), std::vector<uint32_t>{2999});
  EXPECT_EQ(Named(*black, "mail from black17.example"), std::vector<uint32_t>{17});

  const Made again = MakeApart(request, file);
  ASSERT_TRUE(again.outcome.made) << again.outcome.failure;
  EXPECT_EQ(again.outcome.compiled, 0u);
}

// A row that cannot be compiled within the make's memory, even alone, is refused and named;
// the rest of its piece and of the lists is made, and the refused row is named by the texts it
// requires.
TEST(ListMaker, ARowPastItsMemoryIsRefusedAndTheRestMade) {
  TempFolder folder;
  const auto file = folder.Path() / "lists.compiled";
  std::string heavy = "q";  // some 80 MB of the library's compile
  for (int i = 0; i < 1000; ++i) heavy += "[a-z]{0,32}" + std::to_string(i);
  std::vector<std::string> black = Rows("black", 50);
  black.insert(black.begin() + 25, heavy);
  const Request request = {{}, black, Rows("ignored", 3)};
  const Made made = MakeApart(request, file, {19, uint64_t{64} << 20});
  ASSERT_TRUE(made.outcome.made) << made.outcome.failure;
  ASSERT_EQ(made.outcome.refused.size(), 1u);
  EXPECT_EQ(made.outcome.refused[0].list, 1u);
  EXPECT_EQ(made.outcome.refused[0].id, 25u);
  const RegexSet::KeptPieces kept = RegexSet::LoadPieces(file);
  const auto set = RegexSet::FromKept(black, kept);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->Whole());
  EXPECT_TRUE(set->Unsearched().empty());
  EXPECT_EQ(Named(*set, "black24.example and black49.example"), (std::vector<uint32_t>{24, 50}));
  std::string matching = "q";
  for (int i = 0; i < 1000; ++i) matching += std::to_string(i);
  ASSERT_TRUE(platform::Regex(heavy).Matches(matching));
  EXPECT_EQ(Named(*set, matching), std::vector<uint32_t>{25});
  EXPECT_TRUE(RegexSet::FromKept(request[2], kept)->Whole());
}

// The make as the program starts it runs at the lowest priority, its address space capped at
// half the machine's memory (1 GB at least): read from the process while it waits for its rows.
TEST(ListMaker, TheMakeRunsAtTheLowestPriorityWithItsMemoryCapped) {
  TempFolder folder;
  int niceness = 0;
  rlimit cap{};
  const Made made = MakeApart({{}, Rows("black", 10), {}}, folder.Path() / "lists.compiled", listmaker::DefaultLimits(),
                              [&](const std::string& line) {
                                const pid_t id = MakerId(line);
                                if (id == 0) return;
                                errno = 0;
                                niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(id));
                                EXPECT_EQ(errno, 0);
                                EXPECT_EQ(::prlimit(id, RLIMIT_AS, nullptr, &cap), 0);
                              });
  ASSERT_TRUE(made.outcome.made) << made.outcome.failure;
  EXPECT_EQ(niceness, 19);
  const uint64_t half = std::max<uint64_t>(uint64_t{1} << 30, platform::PhysicalMemory() / 2);
  EXPECT_EQ(cap.rlim_cur, half);
  EXPECT_EQ(cap.rlim_max, half);
}

// A make killed, or ended by a stop, is told so, with nothing refused.
TEST(ListMaker, AMakeKilledOrStoppedIsToldSo) {
  TempFolder folder;
  const auto file = folder.Path() / "lists.compiled";
  const Request request = {{}, Rows("black", 20000), {}};
  const Made killed = MakeApart(request, file, listmaker::DefaultLimits(), [](const std::string& line) {
    if (const pid_t id = MakerId(line)) ::kill(id, SIGKILL);
  });
  EXPECT_FALSE(killed.outcome.made);
  EXPECT_FALSE(killed.outcome.stopped);
  EXPECT_EQ(killed.outcome.failure, "killed by signal 9 (Killed)");
  EXPECT_TRUE(killed.outcome.refused.empty());
  ASSERT_FALSE(killed.log.empty());
  EXPECT_NE(MakerId(killed.log[0]), 0);

  std::stop_source stop;
  const Made stopped = MakeApart(
      request, file, listmaker::DefaultLimits(),
      [&](const std::string& line) {
        if (MakerId(line)) stop.request_stop();
      },
      stop.get_token());
  EXPECT_FALSE(stopped.outcome.made);
  EXPECT_TRUE(stopped.outcome.stopped);
  EXPECT_TRUE(RegexSet::LoadPieces(file).empty()) << "a make ended before it was through kept pieces";
}

}  // namespace

namespace {

// A program in the make's place that reads its request, says `said` and ends as `end` does (a
// shell's exit, or a signal it sends itself); asked for a compile at a time, it does `retried`.
std::filesystem::path StandIn(const std::filesystem::path& folder, const std::string& said, const std::string& end,
                              const std::string& retried) {
  const auto program = folder / "stand-in";
  std::ofstream(program) << "#!/bin/sh\ncat > /dev/null\nif [ \"$1\" = " << listmaker::kOneAtATime << " ]; then\n"
                         << (retried.empty() ? ":" : retried) << "\nfi\n"
                         << "echo '" << said << "'\n"
                         << end << "\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

// The make is made only where its program said so and then ended cleanly: one that said "made"
// and exited with a failure, or was killed, or crashed after, may have kept a file it had not
// finished. One that crashed is run once more, a compile at a time; one killed is not.
TEST(ListMaker, MadeOnlyWhereTheProgramEndedCleanly) {
  TempFolder folder;
  const auto file = folder.Path() / "lists.compiled";
  const Request request = {{"a\\.example"}, {}, {}};
  const struct {
    const char* name;
    std::string said, end, retried;
    bool made;
    std::string failure;
    bool runAgain;
  } cases[] = {
      {"ended cleanly", "made 0", "exit 0", "", true, "", false},
      {"exited with a failure", "made 0", "exit 3", "", false, "exited with 3", false},
      {"killed after", "made 0", "kill -KILL $$", "", false, "killed by signal 9 (Killed)", false},
      {"crashed after, and again alone", "made 0", "kill -SEGV $$", "", false, "killed by signal 11 (Segmentation fault)",
       true},
      {"crashed, made alone", "made 0", "kill -SEGV $$", "echo 'made 0'; exit 0", true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = StandIn(folder.Path(), c.said, c.end, c.retried);
    std::vector<std::string> log;
    const listmaker::Outcome outcome = listmaker::MakeApart(
        request, file, listmaker::DefaultLimits(), {}, [&](const std::string& line) { log.push_back(line); }, {}, program);
    EXPECT_EQ(outcome.made, c.made);
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_FALSE(outcome.stopped);
    const bool ranAgain = std::any_of(log.begin(), log.end(), [](const std::string& line) {
      return line.find("a compile at a time.") != std::string::npos;
    });
    EXPECT_EQ(ranAgain, c.runAgain);
  }
}

}  // namespace
