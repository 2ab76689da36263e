// The white, black and ignore lists at any size. Each start is a fresh process on a profile of
// its own, as the program starts: the lists made (what the listeners wait for), then the first
// message rated; with a blacklist of 10 and of 120,000 rows, without the compiled pieces kept
// beside brisko.data (the first start after an import) and with them (every start after).
// Then the processor time of the lists' checks of a message of 16 KB to 1 MB against 10,000
// expressions, beside the same against 10, and a rating while 120,000 new rows are made.
//
//   bench_lists [--rows N]   (N rows for the large start, default 120,000)
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "FreshProcess.h"
#include "ReferenceFiles.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "core/modPreferences.h"
#include "core/modSettings.h"
#include "parsing/clsMessageParser.h"
#include "rating/clsRatingEngine.h"
#include "rating/modRatingHelper.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

double Ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// A blacklist of `rows` expressions of the shapes a shared list brings (domains with a choice
// of endings, words), every one its own; the message's own expression last.
void FillBlacklist(int rows, const std::string& family) {
  auto db = modDatabase::OpenPreferencesDatabase();
  db->Execute("DELETE FROM BlacklistExpressions");
  db->Execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO BlacklistExpressions (expression) SELECT CASE i % 3 WHEN 0 THEN ? || i || '\\.example\\.(com|net)' "
      "WHEN 1 THEN '\\b' || ? || i || 'x\\b' ELSE ? || i || '@bulk\\.example' END FROM n",
      {rows - 2, family, family, family});
  db->Execute("INSERT INTO BlacklistExpressions (expression) VALUES ('cheap pills')");
}

std::string Message(size_t bodyBytes) {
  std::string body;
  const char* words[] = {"meeting ", "tomorrow ", "report ", "agenda ", "coffee ", "project ", "budget ", "team "};
  for (size_t i = 0; body.size() < bodyBytes; ++i) {
    body += words[(i * 7) % 8];
    if (i % 12 == 11) body += "\r\n";
  }
  return "Received: from relay.example.net (relay.example.net [198.51.100.7]) by mx.home.org; Mon, 1 Jun 2026 "
         "10:00:00 +0000\r\nFrom: Ann <ann@example.net>\r\nTo: me@home.org\r\nSubject: cheap pills for the "
         "team\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\nContent-Type: text/plain\r\n\r\n" +
         body + "\r\n";
}

// The child: a start as the program's (the reference data, the lists the listeners wait for),
// then the first message.
int Child() {
  const auto start = std::chrono::steady_clock::now();
  App::Event_Open();
  modRatingHelper::LoadReferenceFiles();
  const auto lists = modSettings::MakeLists();
  const double listening = Ms(start);
  const auto first = std::chrono::steady_clock::now();
  const std::string lines = modRatingHelper::RateEmail(Message(4000), false);
  const double rated = Ms(first);
  const bool verdict = lines.find("Blacklisted (Subject)-'cheap pills'") != std::string::npos;
  std::printf("%.1f %.2f %d %zu\n", listening, rated, verdict ? 1 : 0, lists->black.expressions.size());
  return 0;
}

struct Start {
  double listening = 0, rated = 0;
  bool verdict = false;
};

Start RunStart() {
  Start s;
  int verdict = 0;
  size_t rows = 0;
  const std::string out = benchdata::RunFresh({"--child"});
  if (std::sscanf(out.c_str(), "%lf %lf %d %zu", &s.listening, &s.rated, &verdict, &rows) != 4)
    std::printf("  child said: %s\n", out.c_str());
  s.verdict = verdict == 1;
  return s;
}

// The processor time of the three lists' checks of one message, on this thread.
double ListsCpu(const std::string& raw) {
  clsRatingEngine engine;
  engine.RawMessageSource(raw);
  const double before = ThreadCpuMs();
  engine.CheckWhitelist();
  engine.CheckIgnorelist();
  engine.CheckBlacklist();
  const double cpu = ThreadCpuMs() - before;
  if (engine.BlacklistReason() != "Blacklisted (Subject)-'cheap pills'")
    std::printf("  WRONG VERDICT: %s\n", engine.BlacklistReason().c_str());
  return cpu;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--child") return Child();
  int large = 120000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rows") large = std::atoi(argv[++i]);
  }
  std::string tmpl = (fs::temp_directory_path() / "brisko-lists-XXXXXX").string();
  const fs::path work = mkdtemp(tmpl.data());
  TestEnv::UseFolders(work);
  if (!benchdata::CopyReferenceFiles(work / "app")) return 1;
  modDatabase::OpenPreferencesDatabase();
  modDatabase::OpenBriskoDatabase();
  const auto pieces = *modPreferences::PreferencesFolderItemPath("lists.compiled");

  std::printf("Starts (fresh processes; ms from the start to the lists made, which the listeners wait for; then the "
              "first message rated)\n");
  Start small{}, cold{}, warm{};
  for (int rows : {10, large}) {
    FillBlacklist(rows, "spam");
    std::error_code ec;
    fs::remove(pieces, ec);
    const Start first = RunStart();
    const Start again = RunStart();
    std::printf("  %6d rows: no pieces kept: listening after %8.1f ms, first rating %6.2f ms (%s); pieces kept: "
                "listening after %7.1f ms, first rating %6.2f ms (%s)\n",
                rows, first.listening, first.rated, first.verdict ? "verdict" : "NO VERDICT", again.listening,
                again.rated, again.verdict ? "verdict" : "NO VERDICT");
    if (rows == 10) small = again;
    else cold = first, warm = again;
  }
  std::printf("  first rating with %d rows beside 10 rows: %+.2f ms (target within 100 ms: %s)\n", large,
              warm.rated - small.rated, warm.rated - small.rated < 100 && warm.verdict ? "met" : "NOT MET");
  std::printf("  start with %d rows: listening after %.0f ms with the pieces kept, %.0f ms the first time\n", large,
              warm.listening, cold.listening);

  std::printf("\nThe lists' checks of one message (processor time, first rating of each message)\n");
  App::Event_Open();
  modRatingHelper::LoadReferenceFiles();
  for (size_t kb : {16, 128, 512, 1024}) {
    FillBlacklist(10, "few");
    modSettings::MakeLists();
    const double few = ListsCpu(Message(kb * 1024));
    FillBlacklist(10000, "many" + std::to_string(kb));  // a list of its own: not searched before
    modSettings::MakeLists();
    const double many = ListsCpu(Message(kb * 1024 + 1));
    clsMessageParser parsed;
    parsed.RawMessageSource(Message(kb * 1024));
    std::printf("  %5zu KB (plain text searched %7zu bytes): 10,000 expressions %7.2f ms, 10 expressions %7.2f ms%s\n",
                kb, parsed.BodyPlainText().size(), many, few,
                kb == 1024 ? (many < 100 ? " (target under 100 ms: met)" : " (target under 100 ms: NOT MET)") : "");
  }

  std::printf("\nA rating while %d new rows are made on a worker (the previous lists serve)\n", large);
  FillBlacklist(10, "before");
  modSettings::MakeLists();
  FillBlacklist(large, "during");
  modFilterLists::MakeRatingListsAhead();  // as a save does; the make takes seconds
  const auto t = std::chrono::steady_clock::now();
  const std::string lines = modRatingHelper::RateEmail(Message(4000), false);
  std::printf("  rated in %.2f ms (%s), the new lists %s\n", Ms(t),
              lines.find("cheap pills") != std::string::npos ? "verdict" : "NO VERDICT",
              modSettings::CurrentLists()->black.expressions.size() == static_cast<size_t>(large) ? "already made"
                                                                                                 : "still being made");
  App::WaitForWork(std::chrono::steady_clock::now() + std::chrono::minutes(10));
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
