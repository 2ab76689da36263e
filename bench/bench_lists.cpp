// The white, black and ignore lists at any size. Each start is a fresh process on a profile of
// its own, as the program starts: the reference data loaded, the lists' make started on a
// worker, and the listeners started (they wait for no list); then the first message rated (its
// lists searched by the texts their expressions require where their one-pass sets are not made
// yet), the time until the sets are whole (their pieces compiled by brisko-listmaker in a process
// of its own) and that process's peak memory; with a blacklist of 10 and of 120,000 rows, without
// the compiled pieces kept beside brisko.data (the first start after an import) and with them
// (every start after), and with 1,000 expressions of the costly shapes of real lists (large
// bounded repeats, .{0,200}, word boundaries around alternations of many words), beside what 100
// of them cost Hyperscan as written. Then rows that share their start (120,000 addresses of one
// link shortener), on a quiet machine and beside stress-ng --cpu 16: the first fetches after a
// start (2 KB and 200 KB, full of the shortener's other addresses) beside 10 rows, the make's time
// and peak memory, and a 1 MB check against 10,000 such rows. Then the processor time of the
// lists' checks of a message of 16 KB to 1 MB against 10,000 expressions, beside the same against
// 10, and a rating while 120,000 new rows are made. Last, per costly shape of real lists
// (\Q...\E, (?#...), (?x), a fixed count of 33, {1,1000}, word boundaries around words) and for
// 10,000 and 120,000 expressions of it: the one-pass set's compile (processor time, peak memory)
// and the cost of a 1 MB message, in the form given now and in the form given before (searched
// one by one, or widened), beside each other.
//
// Then repeats of written-out text nested in repeats: the sets' compile of 120,000 rows beside
// as many rows of plain text.
//
//   bench_lists [--rows N] [--shapes-only] [--shared-only] [--nested-only]
//               (N rows for the large starts, default 120,000)
#include <hs/hs.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FreshProcess.h"
#include "ListsProfile.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "core/modPreferences.h"
#include "core/modSettings.h"
#include "parsing/clsMessageParser.h"
#include "platform/Regex.h"
#include "platform/Memory.h"
#include "platform/RegexSet.h"
#include "rating/clsRatingEngine.h"
#include "rating/modRatingHelper.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

double Ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

std::string Message(size_t bodyBytes) { return benchdata::WordsMessage("cheap pills for the team", bodyBytes); }

// A blacklist of `rows` expressions of the costly shapes of real lists, every one its own; the
// message's own expression last.
const char* const kRepeatShapes[] = {"abc%d[a-z]{1,1000}xyz", "v%diagra.{0,200}cheap",
                                     "\\b(w%da|b1|c2|d3|e4|f5|g6|h7|i8|j9|k10|l11|m12|n13|o14|p15|q16|r17|s18|"
                                     "t19|u20|v21|w22|x23|y24|z25)\\b",
                                     "x%d[0-9]{1,500}"};

void FillRepeatShapes(int rows) {
  auto db = modDatabase::OpenPreferencesDatabase();
  db->Execute("DELETE FROM BlacklistExpressions");
  db->Begin();
  for (int i = 0; i < rows - 1; ++i) {
    char expression[512];
    std::snprintf(expression, sizeof expression, kRepeatShapes[i % std::size(kRepeatShapes)], i);
    db->Execute("INSERT INTO BlacklistExpressions (expression) VALUES (?)", {std::string(expression)});
  }
  db->Execute("INSERT INTO BlacklistExpressions (expression) VALUES ('cheap pills')");
  db->Commit();
}

// What Hyperscan's compile of `count` expressions of one shape, as written, takes (ms).
double CompiledAsWritten(const char* shape, int count) {
  std::vector<std::string> patterns;
  for (int i = 0; i < count; ++i) {
    char expression[512];
    std::snprintf(expression, sizeof expression, shape, i);
    patterns.push_back(expression);
  }
  std::vector<const char*> expressions;
  std::vector<unsigned> flags, ids;
  for (int i = 0; i < count; ++i) {
    expressions.push_back(patterns[i].c_str());
    flags.push_back(HS_FLAG_CASELESS | HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH);
    ids.push_back(static_cast<unsigned>(i));
  }
  const auto start = std::chrono::steady_clock::now();
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile_multi(expressions.data(), flags.data(), ids.data(), static_cast<unsigned>(count), HS_MODE_BLOCK, nullptr,
                       &db, &error) == HS_SUCCESS) {
    hs_free_database(db);
  } else {
    hs_free_compile_error(error);
  }
  return Ms(start);
}

double ListsCpu(const std::string& raw, const std::string& reason = "Blacklisted (Subject)-'cheap pills'");

// Waits until the lists' sets are whole (ten minutes at most).
void AwaitWholeLists() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!modSettings::ListsWhole() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The peak memory of the processes this one started and waited for (the lists' make), in MB.
double ChildrenPeakMb() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_maxrss / 1024.0;
}

// The child: a start as the program's (the reference data, the lists' make started on a worker,
// then the listeners), the first message, and the time until the lists' sets are whole.
int Child() {
  const auto start = std::chrono::steady_clock::now();
  App::Event_Open();
  modRatingHelper::LoadReferenceData();
  const double listening = Ms(start);
  const auto first = std::chrono::steady_clock::now();
  const std::string lines = modRatingHelper::RateEmail(Message(4000), false);
  const double rated = Ms(first);
  const bool verdict = lines.find("Blacklisted (Subject)-'cheap pills'") != std::string::npos;
  const bool early = !modSettings::ListsWhole();
  AwaitWholeLists();
  const double made = Ms(start);
  const auto again = std::chrono::steady_clock::now();
  const std::string after = modRatingHelper::RateEmail(Message(4000), false);
  const double ratedAfter = Ms(again);
  std::printf("%.1f %.2f %d %d %.1f %.2f %zu\n", listening, rated, verdict ? 1 : 0, early ? 1 : 0, made, ratedAfter,
              modSettings::CurrentLists()->black.expressions.size());
  App::WaitForWork(std::chrono::steady_clock::now() + std::chrono::minutes(10));
  return 0;
}

// The child of rows that share their start: the start, the first fetch of 2 KB and then one of
// 200 KB (each full of the shortener's addresses, a blacklisted one last), the time until the
// sets are whole and the peak memory of the make's process.
int ChildShared() {
  const auto start = std::chrono::steady_clock::now();
  App::Event_Open();
  modRatingHelper::LoadReferenceData();
  const double listening = Ms(start);
  auto rate = [](size_t bytes, double& ms) {
    const std::string message = benchdata::ShortenedLinksMessage(bytes);
    const auto t = std::chrono::steady_clock::now();
    const std::string lines = modRatingHelper::RateEmail(message, false);
    ms = Ms(t);
    return lines.find("X-BRISKO-REASON: Blacklisted (") != std::string::npos ? 1 : 0;
  };
  double small = 0, large = 0, largeAfter = 0;
  const int smallVerdict = rate(2 * 1024, small);
  const int largeVerdict = rate(200 * 1024, large);
  const bool early = !modSettings::ListsWhole();
  AwaitWholeLists();
  const double whole = Ms(start);
  const int afterVerdict = rate(200 * 1024, largeAfter);
  App::WaitForWork(std::chrono::steady_clock::now() + std::chrono::minutes(10));
  std::printf("%.1f %.2f %d %.2f %d %d %.1f %.1f %.2f %d\n", listening, small, smallVerdict, large, largeVerdict,
              early ? 1 : 0, whole, ChildrenPeakMb(), largeAfter, afterVerdict);
  return 0;
}

struct Start {
  double listening = 0, rated = 0, made = 0, ratedAfter = 0;
  bool verdict = false, early = false;
};

Start RunStart() {
  Start s;
  int verdict = 0, early = 0;
  size_t rows = 0;
  const std::string out = benchdata::RunFresh({"--child"});
  if (std::sscanf(out.c_str(), "%lf %lf %d %d %lf %lf %zu", &s.listening, &s.rated, &verdict, &early, &s.made,
                  &s.ratedAfter, &rows) != 7)
    std::printf("  child said: %s\n", out.c_str());
  s.verdict = verdict == 1;
  s.early = early == 1;
  return s;
}

struct SharedStart {
  double listening = 0, small = 0, large = 0, whole = 0, peakMb = 0, largeAfter = 0;
  int smallVerdict = 0, largeVerdict = 0, early = 0, afterVerdict = 0;
};

SharedStart RunSharedStart() {
  SharedStart s;
  const std::string out = benchdata::RunFresh({"--child-shared"});
  if (std::sscanf(out.c_str(), "%lf %lf %d %lf %d %d %lf %lf %lf %d", &s.listening, &s.small, &s.smallVerdict, &s.large,
                  &s.largeVerdict, &s.early, &s.whole, &s.peakMb, &s.largeAfter, &s.afterVerdict) != 10)
    std::printf("  child said: %s\n", out.c_str());
  return s;
}

void PrintShared(const char* what, const SharedStart& s) {
  std::printf("    %-16s listening after %6.1f ms; first fetch of 2 KB %8.2f ms (%s), then 200 KB %8.2f ms (%s), %s; "
              "sets whole after %9.1f ms (the make's peak %6.1f MB); then 200 KB %7.2f ms (%s)\n",
              what, s.listening, s.small, s.smallVerdict ? "verdict" : "NO VERDICT", s.large,
              s.largeVerdict ? "verdict" : "NO VERDICT", s.early ? "sets not whole yet" : "sets already whole", s.whole,
              s.peakMb, s.largeAfter, s.afterVerdict ? "verdict" : "NO VERDICT");
}

// Rows that share their start, quiet and beside stress-ng --cpu 16: starts with 10 and `large`
// rows, without and with the pieces kept.
void SharedStarts(int large, const fs::path& pieces) {
  std::printf("\nRows that share their start (https://bit\\.ly/ and 7 letters or digits; fresh processes; each "
              "message full of the shortener's other addresses)\n");
  for (const bool busy : {false, true}) {
    pid_t stress = -1;
    if (busy) {
      stress = benchdata::StartStress(16);
      if (stress <= 0) {
        std::printf("  beside stress-ng: skipped, stress-ng is not installed\n");
        break;
      }
    }
    std::printf("  %s:\n", busy ? "beside stress-ng --cpu 16" : "quiet machine");
    SharedStart small{}, cold{}, warm{};
    for (int rows : {10, large}) {
      benchdata::FillSharedStart(rows);
      std::error_code ec;
      fs::remove(pieces, ec);
      const SharedStart first = RunSharedStart();
      const SharedStart again = RunSharedStart();
      std::printf("  %d rows:\n", rows);
      PrintShared("no pieces kept:", first);
      PrintShared("pieces kept:", again);
      if (rows == 10) small = first;
      else cold = first, warm = again;
    }
    std::printf("  %d rows beside 10, the first start after an import: first fetch of 2 KB %+.2f ms, of 200 KB %+.2f "
                "ms; the make %.1f s, its peak %.1f MB; with the pieces kept: 2 KB %+.2f ms, 200 KB %+.2f ms\n",
                large, cold.small - small.small, cold.large - small.large, cold.whole / 1000, cold.peakMb,
                warm.small - small.small, warm.large - small.large);
    benchdata::StopStress(stress);
  }
}

// A 1 MB check against 10,000 rows that share their start, their sets not whole yet (named by
// their texts) and whole.
void SharedCheck() {
  benchdata::FillSharedStart(10000);
  modSettings::MakeLists();
  const std::string message = benchdata::ShortenedLinksMessage(1024 * 1024);
  const bool early = !modSettings::ListsWhole();
  const double byTexts = ListsCpu(message, "Blacklisted (");
  AwaitWholeLists();
  const double byPieces = ListsCpu(message + " ", "Blacklisted (");
  std::printf("  a 1 MB message full of the shortener's addresses, one of them listed last, against 10,000 of them: "
              "lists' checks %.2f ms of "
              "processor time named by their texts%s, %.2f ms with the sets whole\n",
              byTexts, early ? "" : " (THE SETS WERE WHOLE ALREADY)", byPieces);
}

void Print(const char* what, const Start& s) {
  std::printf("    %-16s listening after %7.1f ms; first rating %8.2f ms (%s, %s); sets made after %9.1f ms, then a "
              "rating %6.2f ms\n",
              what, s.listening, s.rated, s.verdict ? "verdict" : "NO VERDICT",
              s.early ? "sets not made yet" : "sets already made", s.made, s.ratedAfter);
}

// The processor time of the three lists' checks of one message, on this thread.
double ListsCpu(const std::string& raw, const std::string& reason) {
  clsRatingEngine engine;
  engine.RawMessageSource(raw);
  const double cpu = benchdata::ListsChecksCpu(engine);
  if (engine.BlacklistReason().rfind(reason, 0) != 0) std::printf("  WRONG VERDICT: %s\n", engine.BlacklistReason().c_str());
  return cpu;
}

double ProcessCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// The process's resident memory now and at its peak since the last reset, in MB.
double StatusMb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::string(field).size()) / 1024.0;
  }
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Shape {
  const char* name;
  const char* format;  // %d: the expression's number, twice at most
  // The form the pass was given before: none when it was searched on its own; the same when
  // "as now".
  enum Before { kAlone, kWidened, kAsNow } before;
  const char* widenedFormat = nullptr;  // kWidened
  const char* matching = nullptr;       // text that the last expression matches (%d)
};

const Shape kShapes[] = {
    {"\\Q..{1}\\E", "\\Qoffer%d{1}\\E", Shape::kAlone, nullptr, " offer%d{1} "},
    {"(?#..)\\b..\\b", "(?#rule %d)\\bword%d\\b", Shape::kAlone, nullptr, " word%d "},
    {"(?x) \\b w \\b", "(?x) \\b w%d \\b", Shape::kAlone, nullptr, " w%d "},
    {"word x{33} word", "word%d x{33} word%d", Shape::kWidened, "word%d x{1,} word%d",
     " word%d xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx word%d "},
    {"[a-z]{1,1000}", "abc%d[a-z]{1,1000}xyz", Shape::kAsNow, nullptr, " abc%dqqqxyz "},
    {"\\b words \\b", "\\b(w%da|b1|c2|d3|e4|f5|g6|h7|i8|j9)\\b", Shape::kAsNow, nullptr, " w%da "},
};

std::string Format(const char* format, int i) {
  char out[512];
  std::snprintf(out, sizeof out, format, i, i);
  return out;
}

// A text of `bytes` made of words that no expression of the shapes matches, the last
// expression's text near its end.
std::string Body(size_t bytes, const std::string& tail) {
  std::string body;
  const char* words[] = {"meeting ", "tomorrow ", "report ", "agenda ", "coffee ", "project ", "budget ", "team\n"};
  for (size_t i = 0; body.size() < bytes; ++i) body += words[(i * 7) % 8];
  return body + tail;
}

struct Cost {
  double compileCpu = 0, peakMb = 0, searchMs = 0;
  bool found = false;
  bool extrapolated = false;
};

// The set of `patterns` as made now: compiled on the lowest priority, then the text searched as
// a list check searches it (the pass, the candidates and the expressions left alone confirmed).
Cost AsNow(const std::vector<std::string>& patterns, const std::string& text) {
  Cost c;
  const double rss = StatusMb("VmRSS:");
  ResetPeak();
  const double cpu = ProcessCpuMs();
  size_t compiled = 0;
  const auto set = platform::RegexSet::Make(patterns, {}, nullptr, compiled);
  c.compileCpu = ProcessCpuMs() - cpu;
  c.peakMb = std::max(0.0, StatusMb("VmHWM:") - rss);
  // Each expression compiled as the lists hold it: those left alone to machine code.
  std::vector<platform::Regex> confirm(patterns.size());
  for (size_t id = 0; id < patterns.size(); ++id) confirm[id].Compile(patterns[id]);
  platform::RegexOptions jit;
  jit.jit = true;
  for (uint32_t id : set->Unsearched()) confirm[id].Compile(patterns[id], jit);
  const double start = benchdata::ThreadCpuMs();
  std::vector<uint32_t> ids;
  set->Candidates(text, ids);
  ids.insert(ids.end(), set->Unsearched().begin(), set->Unsearched().end());
  for (uint32_t id : ids) {
    if (confirm[id].Matches(text) && id + 1 == patterns.size()) c.found = true;
  }
  c.searchMs = benchdata::ThreadCpuMs() - start;
  return c;
}

// Searched on its own, each expression compiled to machine code, as before: a search of the
// text for every expression (at most 20 s of them, the rest in proportion).
Cost Alone(const std::vector<std::string>& patterns, const std::string& text) {
  Cost c;
  const double rss = StatusMb("VmRSS:");
  ResetPeak();
  const double cpu = ProcessCpuMs();
  platform::RegexOptions jit;
  jit.jit = true;
  std::vector<platform::Regex> regexes;
  regexes.reserve(patterns.size());
  for (const auto& p : patterns) regexes.emplace_back(p, jit);
  c.compileCpu = ProcessCpuMs() - cpu;
  c.peakMb = std::max(0.0, StatusMb("VmHWM:") - rss);
  const double start = benchdata::ThreadCpuMs();
  size_t searched = 0;
  for (size_t i = patterns.size(); i-- > 0;) {  // the last, which matches, first
    if (regexes[i].Matches(text) && i + 1 == patterns.size()) c.found = true;
    if (++searched % 100 == 0 && benchdata::ThreadCpuMs() - start > 20000) break;
  }
  c.searchMs = (benchdata::ThreadCpuMs() - start) * static_cast<double>(patterns.size()) / static_cast<double>(searched);
  c.extrapolated = searched < patterns.size();
  return c;
}

// The widened forms as before, compiled as the pieces are (a thousand a piece, on one thread
// each) and the text scanned once per piece.
Cost Widened(const std::vector<std::string>& patterns, const std::string& text) {
  Cost c;
  const double rss = StatusMb("VmRSS:");
  ResetPeak();
  const double cpu = ProcessCpuMs();
  std::vector<hs_database_t*> dbs;
  for (size_t first = 0; first < patterns.size(); first += 1000) {
    std::vector<const char*> expressions;
    std::vector<unsigned> flags, ids;
    for (size_t i = first; i < std::min(patterns.size(), first + 1000); ++i) {
      expressions.push_back(patterns[i].c_str());
      flags.push_back(HS_FLAG_CASELESS | HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH);
      ids.push_back(static_cast<unsigned>(i));
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile_multi(expressions.data(), flags.data(), ids.data(), static_cast<unsigned>(expressions.size()),
                         HS_MODE_BLOCK, nullptr, &db, &error) == HS_SUCCESS) {
      dbs.push_back(db);
    } else {
      hs_free_compile_error(error);
    }
  }
  c.compileCpu = ProcessCpuMs() - cpu;
  c.peakMb = std::max(0.0, StatusMb("VmHWM:") - rss);
  hs_scratch_t* scratch = nullptr;
  for (hs_database_t* db : dbs) hs_alloc_scratch(db, &scratch);
  const double start = benchdata::ThreadCpuMs();
  std::vector<unsigned> named;
  for (hs_database_t* db : dbs) {
    hs_scan(db, text.data(), static_cast<unsigned>(text.size()), 0, scratch,
            [](unsigned id, unsigned long long, unsigned long long, unsigned, void* context) {
              static_cast<std::vector<unsigned>*>(context)->push_back(id);
              return 0;
            },
            &named);
  }
  for (unsigned id : named) {
    if (platform::Regex(patterns[id]).Matches(text) && id + 1 == patterns.size()) c.found = true;
  }
  c.searchMs = benchdata::ThreadCpuMs() - start;
  hs_free_scratch(scratch);
  for (hs_database_t* db : dbs) hs_free_database(db);
  return c;
}

void PrintCost(const char* form, const Cost& c) {
  std::printf("      %-8s compile %9.0f ms of processor, peak growth %7.1f MB; a 1 MB message %s%9.1f ms%s\n", form, c.compileCpu,
              c.peakMb, c.extrapolated ? "~" : " ", c.searchMs, c.found ? "" : " (NOT FOUND)");
}

void CostlyShapes(int large) {
  std::printf("\nThe costly shapes of real lists, as given to the pass now and before (a 1 MB message: the list "
              "check's processor time)\n");
  for (const Shape& shape : kShapes) {
    for (int n : {10000, large}) {
      std::vector<std::string> now, before;
      for (int i = 0; i < n; ++i) {
        now.push_back(Format(shape.format, i));
        if (shape.before == Shape::kWidened) before.push_back(Format(shape.widenedFormat, i));
      }
      const std::string text = Body(1024 * 1024, Format(shape.matching, n - 1));
      std::printf("  %-18s %6d expressions:\n", shape.name, n);
      const Cost a = AsNow(now, text);
      PrintCost("now:", a);
      switch (shape.before) {
        case Shape::kAlone: {
          const Cost b = Alone(now, text);
          PrintCost("before:", b);
          std::printf("      the message now costs %.3f of before\n", a.searchMs / b.searchMs);
          break;
        }
        case Shape::kWidened: {
          const Cost b = Widened(before, text);
          PrintCost("before:", b);
          std::printf("      the compile now costs %.3f of before\n", a.compileCpu / b.compileCpu);
          break;
        }
        case Shape::kAsNow:
          std::printf("      before:  as now\n");
          break;
      }
      platform::GiveBackFreedMemory();
    }
  }
}

// Repeats of written-out text nested in repeats, 120,000 rows (N with --rows): the one-pass
// sets' compile (the make's work) as its time, its processor time and its peak memory, beside
// the same number of rows of plain text made in the same run; and one row of the first shape
// as Hyperscan took it before, written out.
const char* const kNestedShapes[] = {"w%d(?:x{256}|y{256}){32}", "w%d(?:x{256}){32}", "n%d((?:ab){8}c){8}",
                                     "m%d(?:x{16}){16}z{16}"};

struct MakeCost {
  double wallMs = 0, cpuMs = 0, peakMb = 0;
  bool made = false;
};

MakeCost MakeOf(const std::vector<std::string>& patterns) {
  MakeCost c;
  const double rss = StatusMb("VmRSS:");
  ResetPeak();
  const double cpu = ProcessCpuMs();
  const auto start = std::chrono::steady_clock::now();
  size_t compiled = 0;
  c.made = platform::RegexSet::Make(patterns, {}, nullptr, compiled) != nullptr;
  c.wallMs = Ms(start);
  c.cpuMs = ProcessCpuMs() - cpu;
  c.peakMb = std::max(0.0, StatusMb("VmHWM:") - rss);
  platform::GiveBackFreedMemory();
  return c;
}

void NestedRepeats(int rows) {
  std::printf("\n%d rows of repeats of text nested in repeats (%s, %s, %s, %s): the sets' compile\n", rows,
              kNestedShapes[0], kNestedShapes[1], kNestedShapes[2], kNestedShapes[3]);
  std::vector<std::string> nested, plain;
  for (int i = 0; i < rows; ++i) {
    char expression[512];
    std::snprintf(expression, sizeof expression, kNestedShapes[i % std::size(kNestedShapes)], i);
    nested.push_back(expression);
    plain.push_back("spam" + std::to_string(i) + "\\.example\\.net");
  }
  const MakeCost base = MakeOf(plain);
  const MakeCost made = MakeOf(nested);
  auto print = [](const char* what, const MakeCost& c) {
    std::printf("  %-14s %9.0f ms (%9.0f ms of processor), peak growth %8.1f MB%s\n", what, c.wallMs, c.cpuMs, c.peakMb,
                c.made ? "" : " (NOT MADE)");
  };
  print("nested:", made);
  print("plain text:", base);
  std::printf("  nested beside plain text: time x%.2f, processor x%.2f, peak x%.2f\n", made.wallMs / base.wallMs,
              made.cpuMs / base.cpuMs, made.peakMb / std::max(base.peakMb, 0.1));
  std::printf("  one row of %s as given before (written out): Hyperscan's compile %.0f ms\n", kNestedShapes[0],
              CompiledAsWritten(kNestedShapes[0], 1));
}

}  // namespace

// A drawn row of nested and repeated groups (words, classes, alternations, bounded repeats) and a
// text it matches.
struct DrawnRow {
  std::string pattern, sample;
};
DrawnRow DrawGroups(std::mt19937& random, int depth) {
  DrawnRow row;
  const int items = 1 + static_cast<int>(random() % 3);
  for (int i = 0; i < items; ++i) {
    DrawnRow atom;
    switch (depth > 0 ? random() % 6 : random() % 4) {
      case 0: atom = {"(?:ab)", "ab"}; break;
      case 1: atom = {"\\w", "q"}; break;
      case 2: atom = {"\\s", " "}; break;
      case 3: atom = {"[a-z]", "k"}; break;
      default: {
        const DrawnRow first = DrawGroups(random, depth - 1), second = DrawGroups(random, depth - 1);
        atom.pattern = std::string(random() % 2 ? "(" : "(?:") + first.pattern + (random() % 2 ? "|" + second.pattern : "") + ")";
        atom.sample = first.sample;
        break;
      }
    }
    const char* quantifiers[] = {"", "*", "+", "?", "{1,3}", "{2}", "{0,4}"};
    const int copies[] = {1, 2, 2, 1, 2, 2, 3};
    const int q = static_cast<int>(random() % std::size(quantifiers));
    row.pattern += atom.pattern + quantifiers[q];
    for (int k = 0; k < copies[q]; ++k) row.sample += atom.sample;
  }
  return row;
}

// A row's search against texts of growing length, per byte: drawn rows of nested and repeated
// groups that the sets hold exactly (the sets' match their verdict, its text found in one pass of
// the row alone), and rows the sets hold widened (a lookahead added: each candidate searched by
// backtracking within PCRE2's limits, then by the matcher that follows every path, within the
// rating's 5 s). Per row a text of its own: one word (which the groups could take apart in ways
// without end), then the row's match; the set's pass over it and that row's search, met once
// (the first search of a new text), summed over the rows.
void PerByte() {
  std::mt19937 random(43);
  std::vector<DrawnRow> exact, widened;
  while (exact.size() < 100 || widened.size() < 20) {
    DrawnRow row = DrawGroups(random, 2);
    if (exact.size() < 100) {
      DrawnRow held{row.pattern + "@spam\\.example", row.sample + "@spam.example"};
      if (platform::RegexSet::HoldsExactly(held.pattern)) exact.push_back(held);
    }
    if (widened.size() < 20) widened.push_back({row.pattern + "(?=@)@spam\\.example", row.sample + "@spam.example"});
  }
  exact.push_back({"(?:\\w+\\s*){1,20}@spam\\.example", "write to foo@spam.example"});
  exact.push_back({"(\\w+\\s*)+@spam\\.example", "write to foo@spam.example"});
  std::printf("\nA row's search per byte of text (a word, then the row's match), the first search of each text\n");
  for (auto* rows : {&exact, &widened}) {
    std::vector<std::string> patterns;
    for (const DrawnRow& row : *rows) patterns.push_back(row.pattern);
    size_t compiled = 0;
    const auto set = platform::RegexSet::Make(patterns, {}, nullptr, compiled);
    std::vector<std::unique_ptr<platform::Regex>> regexes;
    std::vector<std::unique_ptr<platform::RegexSet::ExactText>> texts;
    for (const auto& p : patterns) {
      regexes.push_back(std::make_unique<platform::Regex>(p));
      texts.push_back(std::make_unique<platform::RegexSet::ExactText>(*regexes.back()));
    }
    // A row's search compiles the row alone at its first match in a process's life (where it is
    // held exactly): met once per row, apart from the texts' cost.
    std::vector<double> compiles;
    if (rows == &exact) {
      for (size_t id = 0; id < rows->size(); ++id) {
        const double start = benchdata::ThreadCpuMs();
        std::string whole;
        (void)texts[id]->Find((*rows)[id].sample, whole);
        compiles.push_back(benchdata::ThreadCpuMs() - start);
      }
      std::sort(compiles.begin(), compiles.end());
    }
    std::printf("  %zu rows %s:\n", rows->size(),
                rows == &exact ? "held exactly (two of them the issue's)" : "held widened (a lookahead each)");
    if (!compiles.empty())
      std::printf("    each row's first match in a process (its compile alone): median %.1f ms, longest %.1f ms\n",
                  compiles[compiles.size() / 2], compiles.back());
    double first = 0;
    for (size_t length : {size_t{1} << 10, size_t{1} << 14, size_t{1} << 17, size_t{1} << 20}) {
      double ms = 0, bytes = 0;
      int matched = 0, heldCount = 0, undecided = 0;
      for (size_t id = 0; id < rows->size(); ++id) {
        std::string text = "U";
        while (text.size() < length) text += static_cast<char>('a' + random() % 26);
        text += ", " + (*rows)[id].sample;
        bytes += static_cast<double>(text.size());
        const double start = benchdata::ThreadCpuMs();
        platform::Regex::Deadline rating(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        std::vector<uint32_t> ids, held;
        set->Candidates(text, ids, &held);
        const bool sure = std::find(held.begin(), held.end(), id) != held.end();
        std::string whole;
        const auto found = sure ? texts[id]->Find(text, whole) : regexes[id]->Find(text, whole);
        ms += benchdata::ThreadCpuMs() - start;
        heldCount += sure;
        matched += found == platform::Regex::Found::kMatch;
        undecided += found == platform::Regex::Found::kNotDecided;
      }
      platform::Regex::Deadline::TakeRefused();
      const double perKb = ms * 1000.0 / (bytes / 1024.0);
      if (first == 0) first = perKb;
      std::printf("    %7zu KB: %10.1f ms in all, %9.2f us per KB (%5.2f times the 1 KB texts'), %d of %zu matched "
                  "(%d decided by the sets), %d not decided\n",
                  length / 1024, ms, perKb, perKb / first, matched, rows->size(), heldCount, undecided);
    }
  }
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--child") return Child();
  if (argc >= 2 && std::string(argv[1]) == "--child-shared") return ChildShared();
  int large = 120000;
  bool shapesOnly = false, sharedOnly = false, nestedOnly = false, perByteOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--rows" && i + 1 < argc) large = std::atoi(argv[++i]);
    if (std::string(argv[i]) == "--shapes-only") shapesOnly = true;
    if (std::string(argv[i]) == "--shared-only") sharedOnly = true;
    if (std::string(argv[i]) == "--nested-only") nestedOnly = true;
    if (std::string(argv[i]) == "--per-byte-only") perByteOnly = true;
  }
  if (perByteOnly) {
    PerByte();
    return 0;
  }
  if (nestedOnly) {
    NestedRepeats(large);
    return 0;
  }
  if (shapesOnly) {
    CostlyShapes(large);
    return 0;
  }
  const auto profile = benchdata::OpenListsProfile("brisko-lists");
  if (!profile) return 1;
  const fs::path& pieces = profile->pieces;
  if (sharedOnly) {
    SharedStarts(large, pieces);
    App::Event_Open();
    modRatingHelper::LoadReferenceFiles();
    SharedCheck();
    std::error_code ec;
    fs::remove_all(profile->work, ec);
    return 0;
  }

  std::printf("Starts (fresh processes; ms from the start to the listeners, the first message rated, the lists' "
              "one-pass sets made)\n");
  Start small{}, cold{}, warm{};
  for (int rows : {10, large}) {
    benchdata::FillBlacklist(rows, "spam");
    std::error_code ec;
    fs::remove(pieces, ec);
    const Start first = RunStart();
    const Start again = RunStart();
    std::printf("  %d rows:\n", rows);
    Print("no pieces kept:", first);
    Print("pieces kept:", again);
    if (rows == 10) small = again;
    else cold = first, warm = again;
  }
  std::printf("  first start with %d rows: listening %+.1f ms beside 10 rows, first rating %.2f ms\n", large,
              cold.listening - small.listening, cold.rated);
  // The first rating of a start waits for the rows' compile and the kept pieces' read (not for the
  // sets' compile); the listeners no longer wait for the lists, so the former target (the first
  // rating with 120,000 rows within 100 ms of 10 rows, the listeners having waited) counts from
  // the start of the process here.
  std::printf("  a start's first rating with %d rows kept beside 10 rows: %+.2f ms; counted from the start of the "
              "process %+.2f ms (within 100 ms: %s)\n",
              large, warm.rated - small.rated, warm.listening + warm.rated - small.listening - small.rated,
              warm.listening + warm.rated - small.listening - small.rated < 100 && warm.verdict ? "met" : "NOT MET");

  std::printf("\n1,000 expressions of costly shapes (%s, %s, %s, %s)\n", kRepeatShapes[0], kRepeatShapes[1],
              "\\b(26 words)\\b", kRepeatShapes[3]);
  for (const char* shape : kRepeatShapes)
    std::printf("  100 of %.40s... as written: Hyperscan's compile %8.1f ms\n", shape, CompiledAsWritten(shape, 100));
  FillRepeatShapes(1000);
  std::error_code ec;
  fs::remove(pieces, ec);
  Print("no pieces kept:", RunStart());
  Print("pieces kept:", RunStart());

  SharedStarts(large, pieces);

  std::printf("\nThe lists' checks of one message (processor time, first rating of each message, the sets whole)\n");
  App::Event_Open();
  modRatingHelper::LoadReferenceFiles();
  SharedCheck();
  for (size_t kb : {16, 128, 512, 1024}) {
    benchdata::FillBlacklist(10, "few");
    modSettings::MakeLists();
    AwaitWholeLists();
    const double few = ListsCpu(Message(kb * 1024));
    benchdata::FillBlacklist(10000, "many" + std::to_string(kb));  // a list of its own: not searched before
    modSettings::MakeLists();
    AwaitWholeLists();
    const double many = ListsCpu(Message(kb * 1024 + 1));
    clsMessageParser parsed;
    parsed.RawMessageSource(Message(kb * 1024));
    std::printf("  %5zu KB (plain text searched %7zu bytes): 10,000 expressions %7.2f ms, 10 expressions %7.2f ms%s\n",
                kb, parsed.BodyPlainText().size(), many, few,
                kb == 1024 ? (many < 100 ? " (target under 100 ms: met)" : " (target under 100 ms: NOT MET)") : "");
  }

  std::printf("\nA rating while %d new rows are made on a worker (the previous lists serve until their rows are "
              "read and checked)\n", large);
  benchdata::FillBlacklist(10, "before");
  modSettings::MakeLists();
  AwaitWholeLists();
  benchdata::FillBlacklist(large, "during");
  modFilterLists::MakeRatingListsAhead();  // as a save does
  const auto t = std::chrono::steady_clock::now();
  const std::string lines = modRatingHelper::RateEmail(Message(4000), false);
  const auto now = modSettings::CurrentLists();
  std::printf("  rated in %.2f ms (%s), the new lists %s\n", Ms(t),
              lines.find("cheap pills") != std::string::npos ? "verdict" : "NO VERDICT",
              now->black.expressions.size() != static_cast<size_t>(large) ? "still being made"
              : now->black.set && now->black.set->Whole()              ? "made, their sets whole"
                                                                        : "made, their sets not whole yet");
  App::WaitForWork(std::chrono::steady_clock::now() + std::chrono::minutes(10));
  modSettings::MakeLists();
  std::printf("  then a 1 MB message against all %d: lists' checks %.2f ms of processor time\n", large,
              ListsCpu(Message(1024 * 1024 + 2)));
  CostlyShapes(large);
  NestedRepeats(large);
  fs::remove_all(profile->work, ec);
  return 0;
}
