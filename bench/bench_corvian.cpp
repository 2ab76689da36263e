// Cost of rating and training one typical 5 KB message with the word-statistics filter,
// with 20,000 words in each word table and 50 listed obfuscated words, against the same
// work with the word tables read afresh from the file for every filter (the baseline,
// measured in the same run).
//
//   bench_corvian [iterations] [rate-only]
//
// Rows (median, 90th percentile and least of single operations, and the median CPU time):
//   rate             build a filter, Rate the message
//   train            build a filter, AddToFilter the message (no write)
//   train+save       the same, and the rewrite of the three tables when the filter goes
// Each row is given with the kept snapshot of the word tables and read afresh.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "classifiers/clsCorvian.h"
#include "classifiers/clsObfuscationChecker.h"
#include "classifiers/clsSpellChecker.h"
#include "classifiers/modWordTables.h"
#include "core/modDatabase.h"
#include "platform/Database.h"
#include "support/TestEnv.h"
#include "WordTables.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::mt19937 g_random(7);

std::string RandomWord(size_t minLength, size_t maxLength) {
  std::uniform_int_distribution<size_t> length(minLength, maxLength);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string w(length(g_random), 'a');
  for (char& c : w) c = static_cast<char>(letter(g_random));
  return w;
}

void WordTable(platform::Database& db, const std::string& table, const std::vector<std::string>& words) {
  db.Execute("CREATE TABLE " + table + " (word text)");
  for (const auto& w : words) db.Execute("INSERT INTO " + table + " VALUES (?)", {w});
}

struct Setup {
  std::vector<std::string> dictionary;
  std::vector<std::string> listed;
};

Setup WriteFiles(const fs::path& app) {
  Setup s;
  for (int i = 0; i < 40000; ++i) s.dictionary.push_back(RandomWord(3, 10));
  s.listed.push_back("viagra");
  for (int i = 1; i < 50; ++i) s.listed.push_back(RandomWord(5, 8));

  platform::Database dict(app / "dictionary.data");
  dict.CreateDatabaseFile();
  dict.Begin();
  WordTable(dict, "words", s.dictionary);
  WordTable(dict, "articles", {"the", "a", "an"});
  WordTable(dict, "conjunctions", {"and", "or", "but"});
  WordTable(dict, "prepositions", {"in", "on", "for", "with"});
  WordTable(dict, "pronouns", {"we", "you", "it"});
  WordTable(dict, "verbs", std::vector<std::string>(s.dictionary.begin(), s.dictionary.begin() + 300));
  dict.Commit();

  platform::Database obf(app / "obfuscated.data");
  obf.CreateDatabaseFile();
  obf.Begin();
  WordTable(obf, "words", s.listed);
  obf.Commit();

  benchdata::FillWordTables(s.dictionary, 500, 1000, g_random);
  return s;
}

// About 5 KB: a plain-text part and its HTML twin, mostly dictionary words, some unknown
// words, punctuation, two web addresses, a run-together phrase and a look-alike of a
// listed word (so the rating also reads the listed-word switch).
std::string Message(const Setup& s) {
  std::uniform_int_distribution<size_t> pick(0, s.dictionary.size() - 1);
  auto sentence = [&](int words) {
    std::string t;
    for (int i = 0; i < words; ++i) {
      t += i % 11 == 5 ? RandomWord(4, 9) : s.dictionary[pick(g_random)];
      t += i % 9 == 8 ? ". " : i % 7 == 6 ? ", " : " ";
    }
    return t;
  };
  std::string plain = sentence(180) + "\r\nSee http://www.example.com/offer and BestPriceToday now.\r\n" + sentence(150);
  plain += " V1agr@\r\n";
  std::string html = "<html><body><p>" + sentence(170) + "</p><a href=\"http://shop.example.net/x\">" +
                     sentence(5) + "</a><p>" + sentence(150) + "</p></body></html>";
  std::string m = "From: Sender <sender@example.com>\r\nTo: bob@example.org\r\nSubject: " + sentence(6) +
                  "\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\nMessage-ID: <bench@example.com>\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n" +
                  plain + "\r\n--b1\r\nContent-Type: text/html\r\n\r\n" + html + "\r\n--b1--\r\n";
  return m;
}

struct Figures {
  double median_us;
  double p90_us;
  double cpu_median_us;  // the thread's CPU time: what a busy machine's waits leave out
  double min_us;         // the least disturbed run
};

double ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

Figures Measure(int iterations, const std::function<void()>& op) {
  op();  // warm up (and fill the snapshot)
  std::vector<double> us;
  std::vector<double> cpu;
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock::now();
    double c0 = ThreadCpuUs();
    op();
    cpu.push_back(ThreadCpuUs() - c0);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::sort(cpu.begin(), cpu.end());
  return {us[us.size() / 2], us[us.size() * 9 / 10], cpu[cpu.size() / 2], us.front()};
}

void Row(const char* name, const Figures& kept, const Figures& afresh) {
  std::printf("%-11s kept %8.1f us (p90 %8.1f, cpu %8.1f, min %8.1f)  afresh %8.1f us (p90 %8.1f, cpu %8.1f, min %8.1f)"
              "  afresh/kept %5.1fx\n",
              name, kept.median_us, kept.p90_us, kept.cpu_median_us, kept.min_us, afresh.median_us, afresh.p90_us,
              afresh.cpu_median_us, afresh.min_us, afresh.median_us / kept.median_us);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
  TestEnv env;
  const Setup setup = WriteFiles(env.AppFolder());
  clsSpellChecker::Reload();
  clsObfuscationChecker::Reload();
  const std::string message = Message(setup);

  double rating = 0;
  std::string reason;
  auto rate = [&] {
    clsCorvian f;
    rating = f.Rate(message);
    reason = f.RatingResult();
  };
  auto train = [&] {
    clsCorvian f;
    f.AddToFilter(message, modDatabase::TrainingStatus::kBad, false);
    f.Dirty(false);
  };
  auto trainSave = [&] {
    clsCorvian f;
    f.AddToFilter(message, modDatabase::TrainingStatus::kBad, false);
  };

  if (argc > 2 && std::string(argv[2]) == "rate-only") {  // for profilers
    Figures f = Measure(iterations, rate);
    std::printf("rate %.1f us median (cpu %.1f us, min %.1f us)\n", f.median_us, f.cpu_median_us, f.min_us);
    return 0;
  }
  std::printf("message %zu bytes; word tables 20000 + 20000 words; 50 listed words; %d iterations\n",
              message.size(), iterations);
  Figures rateKept = Measure(iterations, rate);
  std::string keptReason = reason;
  Figures trainKept = Measure(iterations, train);
  modWordTables::ReadAfresh(true);
  Figures rateAfresh = Measure(std::max(5, iterations / 10), rate);
  std::string afreshReason = reason;
  Figures trainAfresh = Measure(std::max(5, iterations / 10), train);
  modWordTables::ReadAfresh(false);
  const int saves = std::max(5, iterations / 20);
  Figures saveKept = Measure(saves, trainSave);
  modWordTables::ReadAfresh(true);
  Figures saveAfresh = Measure(saves, trainSave);
  modWordTables::ReadAfresh(false);

  std::printf("rating %.6g, \"%s\" (afresh: \"%s\")\n", rating, keptReason.c_str(), afreshReason.c_str());
  Row("rate", rateKept, rateAfresh);
  Row("train", trainKept, trainAfresh);
  Row("train+save", saveKept, saveAfresh);

  return keptReason == afreshReason ? 0 : 1;
}
