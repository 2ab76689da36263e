// Rating the public mail corpus (tools/corpus/fetch_corpus.py lays it out) with a fresh profile
// whose filter was trained on the corpus' training half, DNS on loopback.
//
//   bench_corpus <corpus> [--threads N] [--limit N] [--verdicts FILE] [--compare FILE] [--exit-check] [--lists]
//
// Prints, each after a warm-up pass over the same messages (warm caches):
//   - whole ratings (modRatingHelper::RateEmail) with an instant DNS responder and with dnsmasq
//     (both answer "no such name"): messages per second and CPU per message on one thread and
//     on N threads (default 8), median, 99th percentile and the slowest five messages;
//   - the word-statistics filter alone on one and on N threads, beside bogofilter (trained on
//     the same messages, one process and N processes) when it is installed;
//   - training as the scripting commands do (each message with its save), from empty tables to
//     100,000 words, per 500 messages (--training-only runs just this).
// --verdicts writes every message's rating lines (one-thread pass, instant responder);
// --compare reads such a file and reports every message whose lines differ (exit status 3).
// --lists rates with a blacklist of 10,000 expressions and short white and ignore lists.
// --lists-paths rates on one thread with a blacklist of 120,000 expressions (or --rows N), once
// with its rows named by the texts they require (the make apart ended before it was through) and
// once with its one-pass sets whole: the processor time of each pass, and of the lists' checks
// alone both ways in turn per message (the searches the sets replace: the figure a machine whose
// pace changes from one pass to the next leaves fair), which the sets must never exceed, and any
// message whose lines or reasons differ between the two. --kept-pieces FILE takes the sets'
// compiled pieces from FILE where it holds them, else compiles them and keeps them there for the
// next run (the compile of 120,000 rows takes minutes).
// --exit-check only rates the messages on N threads and returns (for valgrind / sanitizers).
// --filter-only runs only the word-statistics filter on one thread (for a profiler);
// --filter-verdicts FILE writes its rating and reason for every message.
//
//   bench_corpus --sample FILE
// writes the rating lines of the generated sample of tests/classifiers/RatingSample.h (the
// expected lines of its test) and returns.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ListsProfile.h"
#include "LoopbackResolver.h"
#include "ReferenceFiles.h"
#include "classifiers/RatingSample.h"
#include "classifiers/clsCorvian.h"
#include "classifiers/modCorvianLists.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modPreferences.h"
#include "core/modSettings.h"
#include "platform/RegexSet.h"
#include "support/ListMakes.h"
#include "support/DnsServers.h"
#include "dns/clsDNSCache.h"
#include "platform/Database.h"
#include "rating/modRatingHelper.h"
#include "support/Rows.h"
#include "support/TestEnv.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Message {
  std::string name;
  std::string text;
};

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<Message> ReadFolder(const fs::path& folder, size_t limit) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  if (files.size() > limit) files.resize(limit);
  std::vector<Message> out;
  for (const auto& f : files) out.push_back({f.filename().string(), ReadAll(f)});
  return out;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void UseDNS(int port) {
  setenv("BRISKO_DNS_SERVERS", "127.0.0.1", 1);
  setenv("BRISKO_DNS_PORT", std::to_string(port).c_str(), 1);
}

struct Timing {
  double seconds = 0;
  double cpu = 0;
  std::vector<double> ms;  // per message, in message order
};

// Runs `work` on every message, spread over `threads` threads taking the next message in turn.
template <typename Work>
Timing Run(const std::vector<Message>& messages, int threads, Work work) {
  Timing t;
  t.ms.assign(messages.size(), 0);
  std::atomic<size_t> next{0};
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  auto worker = [&] {
    for (size_t i; (i = next++) < messages.size();) {
      const auto t0 = Clock::now();
      work(i);
      t.ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
  };
  if (threads <= 1) {
    worker();
  } else {
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(worker);
  }
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  t.cpu = CpuSeconds() - cpu0;
  return t;
}

void Report(const char* what, const std::vector<Message>& messages, const Timing& t, bool slowest) {
  const double n = static_cast<double>(messages.size());
  std::printf("  %-34s %7.0f msg/s  CPU %.3f ms/msg  median %.3f ms  p99 %.3f ms\n", what, n / t.seconds,
              t.cpu * 1000 / n, Percentile(t.ms, 0.5), Percentile(t.ms, 0.99));
  if (!slowest) return;
  std::vector<size_t> order(messages.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(5, order.size())),
                    order.end(), [&](size_t a, size_t b) { return t.ms[a] > t.ms[b]; });
  std::printf("    slowest:");
  for (size_t i = 0; i < 5 && i < order.size(); ++i)
    std::printf(" %s (%zu KB) %.1f ms;", messages[order[i]].name.c_str(), messages[order[i]].text.size() / 1024,
                t.ms[order[i]]);
  std::printf("\n");
}

void Train(const fs::path& corpus, size_t perKind) {
  clsCorvian filter;
  for (const char* kind : {"ham", "spam"}) {
    for (const auto& m : ReadFolder(corpus / "train" / kind, perKind))
      filter.AddToFilter(
          m.text, std::string(kind) == "spam" ? modDatabase::TrainingStatus::kBad : modDatabase::TrainingStatus::kGood,
          false);
  }
}

std::map<std::string, std::string> ReadVerdicts(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

std::string OneLine(std::string lines) {
  for (char& c : lines)
    if (c == '\r' || c == '\n' || c == '\t') c = '|';
  return lines;
}

bool HasProgram(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
    if (fs::exists(std::string(dir) + name)) return true;
  return false;
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

void Bogofilter(const fs::path& corpus, const fs::path& work, const std::vector<Message>& messages, int threads) {
  if (!HasProgram("bogofilter")) {
    std::printf("  bogofilter                          not installed\n");
    return;
  }
  const fs::path db = work / "bogofilter";
  fs::create_directories(db);
  for (const char* kind : {"ham", "spam"}) {
    std::ofstream list(work / (std::string(kind) + ".list"));
    for (const auto& e : fs::directory_iterator(corpus / "train" / kind)) list << e.path().string() << "\n";
  }
  // Registered one file a line, as bogofilter's bulk mode reads them.
  Shell("bogofilter -d '" + db.string() + "' -b -n < '" + (work / "ham.list").string() + "' > /dev/null");
  Shell("bogofilter -d '" + db.string() + "' -b -s < '" + (work / "spam.list").string() + "' > /dev/null");
  const fs::path rated = work / "rated";
  fs::create_directories(rated);
  std::vector<std::string> lists(static_cast<size_t>(threads));
  for (size_t i = 0; i < messages.size(); ++i) {
    const fs::path f = rated / messages[i].name;
    if (!fs::exists(f)) std::ofstream(f, std::ios::binary) << messages[i].text;
    lists[i % lists.size()] += f.string() + "\n";
  }
  for (int procs : {1, threads}) {
    std::string all;
    for (size_t i = 0; i < lists.size(); ++i) {
      std::ofstream(work / ("part" + std::to_string(i))) << lists[i];
      all += lists[i];
    }
    std::ofstream(work / "all") << all;
    std::string command;
    if (procs == 1) {
      command = "bogofilter -d '" + db.string() + "' -b -v < '" + (work / "all").string() + "' > /dev/null";
    } else {
      for (size_t i = 0; i < lists.size(); ++i)
        command += "bogofilter -d '" + db.string() + "' -b -v < '" + (work / ("part" + std::to_string(i))).string() +
                   "' > /dev/null & ";
      command += "wait";
    }
    const auto start = Clock::now();
    Shell(command);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  %-34s %7.0f msg/s\n", (std::string("bogofilter, ") + std::to_string(procs) + " process" +
                                          (procs == 1 ? "" : "es")).c_str(),
                static_cast<double>(messages.size()) / seconds);
  }
  // As a mail filter runs it: one process per message.
  const size_t n = std::min<size_t>(messages.size(), 1000);
  std::ofstream script(work / "each.sh");
  script << "while read -r f; do bogofilter -d '" << db.string() << "' < \"$f\" > /dev/null; done < '"
         << (work / "all").string() << "'\n";
  script.close();
  std::string firstN;
  {
    std::ifstream all(work / "all");
    std::string line;
    for (size_t i = 0; i < n && std::getline(all, line); ++i) firstN += line + "\n";
  }
  std::ofstream(work / "all") << firstN;
  const auto start = Clock::now();
  Shell("sh '" + (work / "each.sh").string() + "'");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  %-34s %7.0f msg/s (first %zu messages)\n", "bogofilter, one process per message",
              static_cast<double>(n) / seconds, n);
}

// Training as the scripting commands SRAT svrg and svrb do, one message after another with its
// save (the message's row, its words and the totals), from empty tables: the whole corpus, then
// 500 messages again with the tables topped up to 100,000 words, and 500 more, each after a
// message collected as a relay does.
bool TrainLikeScript(const Message& m) {
  return modCorvianLists::TrainOne(
      m.text, m.name.rfind("spam", 0) == 0 ? modDatabase::TrainingStatus::kBad : modDatabase::TrainingStatus::kGood,
      false).stored;
}

int64_t StoredWords() {
  auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT (SELECT count(*) FROM GoodWords) + (SELECT count(*) FROM BadWords)");
  return rs ? rs->IdxField(1).IntegerValue() : -1;
}

// Dictionary words that neither table holds (then made-up ones), added to each table in turn
// until they hold `total`.
void TopUpWords(const std::vector<std::string>& dictionary, int64_t total, std::mt19937& random) {
  auto db = modDatabase::OpenBriskoDatabase();
  std::set<std::string> held;
  for (const char* table : {"GoodWords", "BadWords"})
    db->ForEach(std::string("SELECT lower(word) FROM ") + table, {},
                [&](const std::vector<platform::DbValue>& row) { held.insert(row.at(0).StringValue()); });
  std::uniform_int_distribution<int> weight(1, 400);
  db->Begin();
  int64_t words = StoredWords();
  bool good = true;
  auto add = [&](const std::string& w) {
    std::string lower = w;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!held.insert(lower).second) return;
    db->Execute(std::string("INSERT INTO ") + (good ? "GoodWords" : "BadWords") + " (word, weight) VALUES (?, ?)",
                {w, weight(random)});
    good = !good;
    ++words;
  };
  for (size_t i = 0; i < dictionary.size() && words < total; ++i) add(dictionary[i]);
  for (int64_t i = 0; words < total; ++i) add("zq" + std::to_string(i));
  db->Commit();
}

void TrainingOne(const fs::path& corpus, const fs::path& work) {
  const fs::path data = work / "training";
  TestEnv::UseFolders(data);
  for (const char* file : {"dictionary.data", "obfuscated.data"})
    fs::copy_file(fs::path(BRISKO_BIN_DIR) / file, data / "app" / file, fs::copy_options::overwrite_existing);
  std::vector<std::string> dictionary;
  platform::Database words(data / "app" / "dictionary.data");
  if (words.Connect()) {
    words.ForEach("SELECT word FROM words", {}, [&](const std::vector<platform::DbValue>& row) {
      dictionary.push_back(row.at(0).StringValue());
    });
  }
  std::vector<Message> train = ReadFolder(corpus / "train" / "ham", SIZE_MAX);
  for (const char* folder : {"train/spam", "rate"}) {
    const auto more = ReadFolder(corpus / folder, SIZE_MAX);
    train.insert(train.end(), more.begin(), more.end());
  }
  std::mt19937 random(7);
  std::shuffle(train.begin(), train.end(), random);
  std::printf("training as SRAT svrg/svrb does (one message and its save), from empty tables; per 500 messages:\n");
  std::vector<double> all;
  size_t failed = 0;
  auto block = [&](const std::vector<Message>& messages, size_t from, size_t to, bool collecting = false) {
    std::vector<double> ms, cpu;
    for (size_t i = from; i < to; ++i) {
      // As a relay does between two trainings: another table of the file changes. A key of its
      // own, since every message of the corpus is held already and would store nothing.
      if (collecting)
        modDatabase::SaveTrainingMessage("Message-ID: <collected-" + std::to_string(i) + "@bench.test>\r\n" +
                                             messages[(i + 1) % messages.size()].text,
                                         modDatabase::TrainingStatus::kCollected);
      const double c0 = CpuSeconds();
      const auto t0 = Clock::now();
      if (!TrainLikeScript(messages[i])) ++failed;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      cpu.push_back((CpuSeconds() - c0) * 1000);
    }
    all.insert(all.end(), ms.begin(), ms.end());
    std::printf("    messages %5zu-%5zu: median %6.2f ms, p99 %6.2f ms (CPU median %5.2f ms, p99 %5.2f ms); %lld words stored after\n",
                from + 1, to, Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(cpu, 0.5), Percentile(cpu, 0.99),
                static_cast<long long>(StoredWords()));
  };
  for (size_t from = 0; from < train.size(); from += 500) block(train, from, std::min(train.size(), from + 500));
  TopUpWords(dictionary, 100000, random);
  std::printf("  tables topped up to %lld words:\n", static_cast<long long>(StoredWords()));
  block(train, 0, std::min<size_t>(500, train.size()));
  std::printf("  each after a message collected by a relay:\n");
  block(train, 500, std::min<size_t>(1000, train.size()), true);
  std::printf("  all %zu trainings: median %.2f ms, p99 %.2f ms; %zu failed\n", all.size(), Percentile(all, 0.5),
              Percentile(all, 0.99), failed);
}

}  // namespace

// A blacklist of 10,000 expressions of every shape a user keeps, some of which match the
// corpus at places spread over the list (so that the order decides the reason), and short
// white and ignore lists: the verdicts and reasons must not depend on how the lists are searched.
void AddLists(int rows = 10000, rows::Sets sets = rows::Sets::kMade) {
  const std::vector<std::string> matching = {
      "click here", "unsubscribe", "\\$\\d+(,\\d{3})*", "free (money|offer|gift)", "(?<=dear )friend",
      "(\\w)\\1{3}", "remove\\s+me", "mortgage", "^re:", "viagra|cialis", "\\bcash\\b", "100% (free|guaranteed)",
      "(?i)LIMITED TIME", "[A-Z]{12,}", "@(yahoo|hotmail)\\.com", "credit\\s+card", "\\bwin(ner)?\\b",
      "<font[^>]*color", "act now", "opt[- ]?out", "\\bsex\\b", "lowest (price|rate)", "a\\Rb", "\\x{e9}t\\x{e9}",
      "[\\x80-\\xff]{4}", "money back", "dear (sir|madam)", "^\\s*$", "no cost", "(?=.*free)(?=.*now)"};
  std::vector<std::string> blacklist;
  size_t next = 0;
  for (int i = 0; i < rows; ++i) {
    std::string e;
    if (i % (rows / 30) == rows / 50 && next < matching.size()) e = matching[next++];
    else if (i % 3 == 0) e = "spam" + std::to_string(i) + "\\.example\\.(com|net)";
    else if (i % 3 == 1) e = "\\bzq" + std::to_string(i) + "x\\b";
    else e = "bulk" + std::to_string(i) + "@[a-z]+\\.example";
    blacklist.push_back(e);
  }
  rows::AddToList(modFilterLists::List::Blacklist, blacklist, sets);
  rows::AddToList(modFilterLists::List::Whitelist, {"spamassassin", "\\[ilug\\]", "razor-users"}, sets);
  rows::AddToList(modFilterLists::List::Ignorelist, {"^\\[zzzzteana\\]", "exmh-(users|workers)"}, sets);
}

// The three lists' checks alone of every message on each of `lists`, in turn per message (the
// first first for even messages, the other first for odd ones, so that a machine's pace that
// changes meanwhile weighs on both alike): the processor time of each one's checks on this
// thread, and whether every message's reasons are the same on both.
std::array<double, 2> ListsChecks(const std::vector<Message>& messages,
                                  const std::array<std::shared_ptr<const modSettings::Lists>, 2>& lists, bool& same) {
  std::array<double, 2> cpu{0, 0};
  same = true;
  for (size_t i = 0; i < messages.size(); ++i) {
    std::array<std::string, 2> reasons;
    for (size_t k = 0; k < 2; ++k) {
      const size_t which = (i + k) % 2;
      clsRatingEngine engine;
      engine.RawMessageSource(messages[i].text);
      engine.UseLists(lists[which]);
      cpu[which] += benchdata::ListsChecksCpu(engine);
      reasons[which] = engine.WhitelistReason() + "|" + engine.IgnorelistReason() + "|" + engine.BlacklistReason();
    }
    same = same && reasons[0] == reasons[1];
  }
  return cpu;
}

// The lists' checks over the corpus, one thread, on both ways the rows are searched.
void ListsPaths(const std::vector<Message>& messages, const std::string& keptFile) {
  std::vector<std::string> lines(messages.size());
  auto rate = [&](size_t i) { lines[i] = modRatingHelper::RateEmail(messages[i].text, false); };
  const size_t rows = modSettings::MakeLists()->black.expressions.size();
  // The make apart ended before it was through: the rows stay named by their texts.
  testsupport::EndListMakes();
  if (modSettings::ListsWhole()) {
    std::printf("lists: the sets were whole before the make apart could be ended\n");
    return;
  }
  std::printf("a blacklist of %zu expressions, one thread (after a warm-up pass):\n", rows);
  Run(messages, 1, rate);
  const Timing texts = Run(messages, 1, rate);
  Report("rows named by their texts", messages, texts, true);
  const std::vector<std::string> byTexts = lines;
  const auto byTextsLists = modSettings::MakeLists();

  // The pieces compiled here, as the make apart keeps them, and the lists made again of them.
  const auto lists = modSettings::MakeLists();
  platform::RegexSet::KeptPieces kept;
  if (!keptFile.empty()) kept = platform::RegexSet::LoadPieces(keptFile);
  for (const modSettings::ExpressionList* list : {&lists->white, &lists->black, &lists->ignore}) {
    std::vector<std::string> patterns(list->expressions.size());
    for (size_t i = 0; i < patterns.size(); ++i)
      if (list->compiled[i].Compiles()) patterns[i] = list->expressions[i];
    size_t compiled = 0;
    platform::RegexSet::Make(patterns, kept, nullptr, compiled)->AddPieces(kept);
  }
  platform::RegexSet::SavePieces(*modPreferences::PreferencesFolderItemPath("lists.compiled"), kept);
  if (!keptFile.empty()) platform::RegexSet::SavePieces(keptFile, kept);
  rows::AddToList(modFilterLists::List::Friends, {"nobody@lists-paths.example"});
  (void)modSettings::MakeLists();
  if (!modSettings::ListsWhole()) {
    std::printf("lists: the sets are not whole of the kept pieces\n");
    return;
  }
  Run(messages, 1, rate);
  const Timing whole = Run(messages, 1, rate);
  Report("one-pass sets whole", messages, whole, true);
  bool same = true;
  ListsChecks(messages, {byTextsLists, modSettings::MakeLists()}, same);
  const auto checks = ListsChecks(messages, {byTextsLists, modSettings::MakeLists()}, same);
  const double n = static_cast<double>(messages.size());
  std::printf("  the lists' checks alone, both ways in turn: rows named by their texts CPU %.3f ms/msg, sets whole "
              "%.3f ms/msg: %.2f times; %s\n",
              checks[0] / n, checks[1] / n, checks[1] / std::max(checks[0], 1e-9),
              same ? "every reason the same" : "REASONS DIFFER");
  size_t differ = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == byTexts[i]) continue;
    if (++differ <= 5) std::printf("  rated otherwise: %s\n    by texts: %s\n    sets whole: %s\n", messages[i].name.c_str(),
                                   OneLine(byTexts[i]).c_str(), OneLine(lines[i]).c_str());
  }
  std::printf("  the sets whole cost %.2f times the rows named by their texts (processor time); %zu of %zu messages "
              "rated otherwise\n",
              whole.cpu / std::max(texts.cpu, 1e-9), differ, lines.size());
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--sample") {
    std::string tmpl = (fs::temp_directory_path() / "brisko-sample-XXXXXX").string();
    const fs::path root = mkdtemp(tmpl.data());
    const auto lines = ratingsample::RateSample(root, 150, 1);
    std::error_code ec;
    fs::remove_all(root, ec);
    if (lines.empty()) return 1;
    std::ofstream out(argv[2], std::ios::binary);
    for (const auto& [name, text] : lines) out << name << '\t' << OneLine(text) << '\n';
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: bench_corpus <corpus> [--threads N] [--limit N] [--verdicts FILE] [--compare FILE] "
                 "[--exit-check] [--filter-only] [--filter-verdicts FILE] [--training-only]\n");
    return 2;
  }
  const fs::path corpus = argv[1];
  int threads = 8;
  size_t limit = SIZE_MAX;
  std::string verdictsOut, compareWith, filterVerdictsOut, keptPieces;
  bool lists = false, listsPaths = false;
  int listRows = 120000;
  bool exitCheck = false, filterOnly = false, trainingOnly = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) threads = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--limit" && i + 1 < argc) limit = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    else if (arg == "--verdicts" && i + 1 < argc) verdictsOut = argv[++i];
    else if (arg == "--compare" && i + 1 < argc) compareWith = argv[++i];
    else if (arg == "--exit-check") exitCheck = true;
    else if (arg == "--filter-only") filterOnly = true;
    else if (arg == "--training-only") trainingOnly = true;
    else if (arg == "--lists") lists = true;
    else if (arg == "--lists-paths") listsPaths = true;
    else if (arg == "--kept-pieces" && i + 1 < argc) keptPieces = argv[++i];
    else if (arg == "--rows" && i + 1 < argc) listRows = std::max(60, std::atoi(argv[++i]));
    else if (arg == "--filter-verdicts" && i + 1 < argc) filterVerdictsOut = argv[++i];
  }
  const std::vector<Message> messages = ReadFolder(corpus / "rate", limit);
  if (messages.empty()) {
    std::fprintf(stderr, "no messages in %s/rate (run tools/corpus/fetch_corpus.py)\n", corpus.c_str());
    return 1;
  }

  std::string tmpl = (fs::temp_directory_path() / "brisko-corpus-XXXXXX").string();
  const fs::path work = mkdtemp(tmpl.data());
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{work};
  const fs::path data = work / "profile";
  TestEnv::UseFolders(data);
  if (!benchdata::CopyReferenceFiles(data / "app")) return 1;
  modDatabase::OpenPreferencesDatabase();
  if (lists) AddLists();
  App::LoadFriends();
  if (trainingOnly) {
    TrainingOne(corpus, work);
    return 0;
  }
  Train(corpus, exitCheck ? 100 : SIZE_MAX);  // a short training keeps the check quick under valgrind

  std::vector<std::string> lines(messages.size());
  auto rate = [&](size_t i) { lines[i] = modRatingHelper::RateEmail(messages[i].text, false); };

  auto instant = std::make_unique<benchdata::LoopbackResolver>(benchdata::LoopbackResolver::Mode::kInstant);
  UseDNS(instant->Port());
  if (exitCheck) {
    Run(messages, threads, rate);
    std::printf("rated %zu messages on %d threads\n", messages.size(), threads);
    return 0;
  }

  std::printf("corpus %s: %zu messages rated, filter trained on %s/train\n", corpus.c_str(), messages.size(),
              corpus.c_str());
  if (listsPaths) {
    // Put in after the training, so that no make apart has run through before the first pass.
    AddLists(listRows, rows::Sets::kEnded);  // the sets' makes ended: the first pass is the texts'
    ListsPaths(messages, keptPieces);
    return 0;
  }
  if (filterOnly || !filterVerdictsOut.empty()) {
    std::vector<std::string> results(messages.size());
    auto corvian = [&](size_t i) {
      clsCorvian filter;
      std::ostringstream line;
      line.precision(17);
      line << filter.Rate(messages[i].text) << '\t' << filter.RatingResult();
      results[i] = line.str();
    };
    Run(messages, 1, corvian);
    if (!filterVerdictsOut.empty()) {
      std::ofstream out(filterVerdictsOut, std::ios::binary);
      for (size_t i = 0; i < messages.size(); ++i) out << messages[i].name << '\t' << results[i] << '\n';
    }
    if (filterOnly) {
      Report("Corvian, 1 thread", messages, Run(messages, 1, corvian), false);
      return 0;
    }
  }
  std::printf("whole ratings, instant DNS responder on loopback (no such name):\n");
  Run(messages, 1, rate);  // warm-up
  Report("1 thread", messages, Run(messages, 1, rate), true);
  const std::vector<std::string> oneThread = lines;
  Report((std::to_string(threads) + " threads").c_str(), messages, Run(messages, threads, rate), true);
  std::printf("  DNS questions asked in all: %ld\n", instant->Questions());
  instant.reset();

  std::map<std::string, int> tally;
  for (const auto& l : oneThread) tally[l.size() > 17 ? l.substr(17, l.find(' ', 17) - 17) : "(failed)"]++;
  std::printf("  verdicts:");
  for (const auto& [v, n] : tally) std::printf(" %s %d", v.c_str(), n);
  std::printf("\n");
  int status = 0;
  if (!verdictsOut.empty()) {
    std::ofstream out(verdictsOut, std::ios::binary);
    for (size_t i = 0; i < messages.size(); ++i) out << messages[i].name << '\t' << OneLine(oneThread[i]) << '\n';
  }
  if (!compareWith.empty()) {
    const auto before = ReadVerdicts(compareWith);
    int differ = 0, compared = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
      auto it = before.find(messages[i].name);
      if (it == before.end()) continue;
      ++compared;
      if (it->second != OneLine(oneThread[i])) {
        if (++differ <= 10)
          std::printf("  DIFFERS %s\n    before %s\n    now    %s\n", messages[i].name.c_str(), it->second.c_str(),
                      OneLine(oneThread[i]).c_str());
      }
    }
    std::printf("  compared with %s: %d of %d messages differ\n", compareWith.c_str(), differ, compared);
    if (differ) status = 3;
  }

  {
    clsDNSCache::Shared().Clear();
    fs::create_directories(work / "dnsmasq");
    dnstest::Dnsmasq dnsmasq(work / "dnsmasq", "", {"--local=/#/"});
    if (dnsmasq.Ready()) {
      UseDNS(dnsmasq.Port());
      std::printf("whole ratings, dnsmasq on loopback (no such name):\n");
      Run(messages, 1, rate);
      Report("1 thread", messages, Run(messages, 1, rate), true);
      Report((std::to_string(threads) + " threads").c_str(), messages, Run(messages, threads, rate), true);
    } else {
      std::printf("dnsmasq did not start\n");
    }
  }

  std::printf("word-statistics filter alone:\n");
  auto corvian = [&](size_t i) {
    clsCorvian filter;
    filter.Rate(messages[i].text);
  };
  Run(messages, 1, corvian);
  Report("Corvian, 1 thread", messages, Run(messages, 1, corvian), false);
  Report(("Corvian, " + std::to_string(threads) + " threads").c_str(), messages, Run(messages, threads, corvian),
         false);
  Bogofilter(corpus, work, messages, threads);

  TrainingOne(corpus, work);
  return status;
}
