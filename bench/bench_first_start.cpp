// The first start after an import: a blacklist of 120,000 rows and no compiled pieces kept
// beside brisko.data. A fresh process starts as the program does (the reference data loaded, the
// lists' make started on a worker, the listeners listening) and from that moment four threads,
// as four relay sessions would, rate a 200 KB blacklisted message and a 0.9 MB message in turn
// until the lists' one-pass sets are whole (made apart by brisko-listmaker) and ten seconds more
// (two minutes at most). Two such starts: with nothing kept (the rows put in place while Brisko
// did not run), and after an import in a run that ended before the make apart was through (the
// lists' early index kept beside the pieces, the pieces not). Printed:
// the answer times of those ratings (the first, the median, the 95th centile, the longest), how
// many were not decided or answered past the rating's 5 s, any wrong verdict, and when the sets
// were made; beside the same start with a blacklist of 10 rows, and each on a quiet machine and
// beside stress-ng --cpu with 16 workers, or as many as asked (started by this program, so that it
// shares its session and the lists' make competes with it at its own priority).
//
//   bench_first_start [--rows N] [--busy-only] [--stress N]   (default 120,000 rows, 16 workers)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FreshProcess.h"
#include "ListsProfile.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modPreferences.h"
#include "core/modSettings.h"
#include "rating/modRatingHelper.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

// The child: the start, then the ratings on four threads.
int Child() {
  const auto start = Clock::now();
  App::Event_Open();
  modRatingHelper::LoadReferenceData();
  const double listening = Ms(start);
  const std::string blacklisted = benchdata::WordsMessage("cheap pills for the team", 200 * 1024);
  const std::string large = benchdata::WordsMessage("quarterly report", 900 * 1024);
  std::mutex lock;
  std::vector<double> answers;
  int notDecided = 0, wrong = 0, late = 0;
  std::string lateOnes;  // when each answer past 5 s was asked for, and of which message
  double first = -1, madeAt = -1;
  std::atomic<bool> stop{false};
  auto rate = [&](int thread) {
    for (int n = thread; !stop; ++n) {
      const bool spam = n % 2 == 0;
      const auto t = Clock::now();
      const double asked = Ms(start);
      const std::string lines = modRatingHelper::RateEmail(spam ? blacklisted : large, false);
      const double took = Ms(t);
      std::lock_guard hold(lock);
      if (first < 0) first = took;
      answers.push_back(took);
      if (took > 5000) {
        ++late;
        lateOnes += " " + std::to_string(static_cast<int>(asked)) + (spam ? "b" : "l") + std::to_string(static_cast<int>(took));
      }
      if (lines.find("Not decided in time") != std::string::npos) ++notDecided;
      else if (spam && lines.find("Blacklisted (Subject)-'cheap pills'") == std::string::npos) ++wrong;
    }
  };
  std::vector<std::thread> raters;
  for (int t = 0; t < 4; ++t) raters.emplace_back(rate, t);
  while (Ms(start) < 120000) {
    if (madeAt < 0 && modSettings::ListsWhole()) madeAt = Ms(start);
    if (madeAt >= 0 && Ms(start) > madeAt + 10000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (auto& r : raters) r.join();
  std::sort(answers.begin(), answers.end());
  auto at = [&](double q) { return answers.empty() ? 0.0 : answers[static_cast<size_t>(q * (answers.size() - 1))]; };
  std::printf("%.1f %.1f %zu %.1f %.1f %.1f %d %d %d %.1f\n%s\n", listening, first, answers.size(), at(0.5), at(0.95),
              answers.empty() ? 0.0 : answers.back(), notDecided, late, wrong, madeAt, lateOnes.c_str());
  App::RequestQuit();
  App::WaitForWork(Clock::now() + std::chrono::minutes(10));
  return 0;
}

// The run of the import: the lists made as a save makes them (their early index kept), and the
// run ended before the make apart is through.
int ChildImport() {
  App::Event_Open();
  (void)modSettings::MakeLists();
  App::RequestQuit();
  App::WaitForWork(Clock::now() + std::chrono::minutes(1));
  return 0;
}

struct Start {
  double listening = 0, first = 0, median = 0, p95 = 0, longest = 0, madeAt = 0;
  size_t ratings = 0;
  int notDecided = 0, late = 0, wrong = 0;
  std::string lateOnes;
};

// `imported`: after a run that imported the rows; else with nothing kept of them.
Start RunStart(const fs::path& pieces, bool imported) {
  std::error_code ec;
  fs::path index = pieces.parent_path() / "lists.index";
  fs::remove(index, ec);
  if (imported) benchdata::RunFresh({"--import"});
  fs::remove(pieces, ec);  // the first start after an import
  Start s;
  const std::string out = benchdata::RunFresh({"--child"});
  if (std::sscanf(out.c_str(), "%lf %lf %zu %lf %lf %lf %d %d %d %lf", &s.listening, &s.first, &s.ratings, &s.median,
                  &s.p95, &s.longest, &s.notDecided, &s.late, &s.wrong, &s.madeAt) != 10)
    std::printf("  child said: %s\n", out.c_str());
  if (const size_t line = out.find('\n'); line != std::string::npos) s.lateOnes = out.substr(line + 1);
  while (!s.lateOnes.empty() && (s.lateOnes.back() == '\n' || s.lateOnes.back() == ' ')) s.lateOnes.pop_back();
  return s;
}

void Print(const char* what, const Start& s) {
  std::printf("    %-9s listening after %6.0f ms; %4zu ratings, first answer %7.1f ms, median %7.1f, 95th centile "
              "%7.1f, longest %7.1f ms; not decided %d, past 5 s %d, wrong %d; sets made after %s%.0f ms\n",
              what, s.listening, s.ratings, s.first, s.median, s.p95, s.longest, s.notDecided, s.late, s.wrong,
              s.madeAt < 0 ? "(not in 2 min) " : "", s.madeAt);
  // Each as "<ms from the start when it was asked for><b: the blacklisted one, l: the large one><ms it took>".
  if (!s.lateOnes.empty()) std::printf("              past 5 s:%s\n", s.lateOnes.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--child") return Child();
  if (argc >= 2 && std::string(argv[1]) == "--import") return ChildImport();
  int large = 120000;
  unsigned workers = 16;
  bool busyOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--rows" && i + 1 < argc) large = std::atoi(argv[++i]);
    if (std::string(argv[i]) == "--stress" && i + 1 < argc) workers = static_cast<unsigned>(std::atoi(argv[++i]));
    if (std::string(argv[i]) == "--busy-only") busyOnly = true;
  }
  const auto profile = benchdata::OpenListsProfile("brisko-first-start");
  if (!profile) return 1;
  const fs::path& pieces = profile->pieces;

  std::printf("The first start after an import (fresh processes, no compiled pieces kept): four threads rate a 200 KB "
              "blacklisted and a 0.9 MB message in turn from the moment the listeners listen\n");
  for (const bool busy : {false, true}) {
    if (busyOnly && !busy) continue;
    pid_t stress = -1;
    if (busy) {
      stress = benchdata::StartStress(workers);
      if (stress <= 0) {
        std::printf("  beside stress-ng: skipped, stress-ng is not installed\n");
        break;
      }
      std::printf("  beside stress-ng --cpu %u:\n", workers);
    } else {
      std::printf("  quiet machine:\n");
    }
    benchdata::FillBlacklist(10);
    const Start small = RunStart(pieces, false);
    benchdata::FillBlacklist(large);
    const Start bare = RunStart(pieces, false);
    const Start imported = RunStart(pieces, true);
    benchdata::StopStress(stress);
    Print("10 rows:", small);
    const std::string rows = std::to_string(large / 1000) + "k rows";
    Print((rows + ", nothing kept:").c_str(), bare);
    Print((rows + ", after an import:").c_str(), imported);
    for (const auto& [what, big] : {std::pair{"nothing kept", &bare}, std::pair{"after an import", &imported}}) {
      std::printf("    %d rows (%s) beside 10: first answer %+.0f ms; median answer %.2f times, 95th centile %.2f "
                  "times, longest %.2f times\n",
                  large, what, big->first - small.first, big->median / std::max(small.median, 0.001),
                  big->p95 / std::max(small.p95, 0.001), big->longest / std::max(small.longest, 0.001));
    }
  }
  std::error_code ec;
  fs::remove_all(profile->work, ec);
  return 0;
}
