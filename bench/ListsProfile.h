#pragma once
// What the lists' benchmarks share: a profile of their own with the reference files, a blacklist
// of many rows, and a plain-text message that one of its rows names.
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ReferenceFiles.h"
#include "core/modDatabase.h"
#include "core/modPreferences.h"
#include "rating/clsRatingEngine.h"
#include "support/TestEnv.h"

namespace benchdata {

// The processor time this thread has had, in ms.
inline double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The white, ignore and black lists' checks of the engine's message: the processor time they
// took on this thread, in ms.
inline double ListsChecksCpu(clsRatingEngine& engine) {
  const double before = ThreadCpuMs();
  engine.CheckWhitelist();
  engine.CheckIgnorelist();
  engine.CheckBlacklist();
  return ThreadCpuMs() - before;
}

struct ListsProfile {
  std::filesystem::path work;    // removed by the caller
  std::filesystem::path pieces;  // where the compiled pieces are kept
};

// A fresh profile under the temporary folder, its databases open; none when the reference files
// cannot be copied.
inline std::optional<ListsProfile> OpenListsProfile(const std::string& name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  ListsProfile profile;
  profile.work = ::mkdtemp(tmpl.data());
  TestEnv::UseFolders(profile.work);
  if (!CopyReferenceFiles(profile.work / "app")) return std::nullopt;
  modDatabase::OpenPreferencesDatabase();
  modDatabase::OpenBriskoDatabase();
  profile.pieces = *modPreferences::PreferencesFolderItemPath("lists.compiled");
  return profile;
}

// A blacklist of `rows` expressions of the shapes a shared list brings (domains with a choice
// of endings, words), every one its own; 'cheap pills' last.
inline void FillBlacklist(int rows, const std::string& family = "spam") {
  auto db = modDatabase::OpenPreferencesDatabase();
  db->Execute("DELETE FROM BlacklistExpressions");
  db->Execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO BlacklistExpressions (expression) SELECT CASE i % 3 WHEN 0 THEN ? || i || '\\.example\\.(com|net)' "
      "WHEN 1 THEN '\\b' || ? || i || 'x\\b' ELSE ? || i || '@bulk\\.example' END FROM n",
      {rows - 2, family, family, family});
  db->Execute("INSERT INTO BlacklistExpressions (expression) VALUES ('cheap pills')");
}

// The 7 letters and digits of the `n`th address of a link shortener, each its own (n below 2^32).
inline std::string ShortCode(uint64_t n) {
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr uint64_t kCodes = 3521614606208ull;  // 62^7
  n = (n * 2654435761u + 12345u) % kCodes;  // spread, one to one (the factor is prime to 62)
  std::string code;
  for (int i = 0; i < 7; ++i) {
    code += kDigits[n % 62];
    n /= 62;
  }
  return code;
}

// A blacklist of `rows` addresses of one link shortener, all sharing their start
// (https://bit\.ly/ and 7 letters or digits); 'cheap pills' last.
inline void FillSharedStart(int rows) {
  auto db = modDatabase::OpenPreferencesDatabase();
  db->Execute("DELETE FROM BlacklistExpressions");
  db->Begin();
  for (int i = 0; i < rows - 1; ++i)
    db->Execute("INSERT INTO BlacklistExpressions (expression) VALUES (?)", {"https://bit\\.ly/" + ShortCode(i)});
  db->Execute("INSERT INTO BlacklistExpressions (expression) VALUES ('cheap pills')");
  db->Commit();
}

// A plain-text message of `bodyBytes` of body at least, a line of words and an address of the
// shortener by turns, none of them blacklisted, then the first blacklisted address last: only a
// search of the whole body finds it.
inline std::string ShortenedLinksMessage(size_t bodyBytes) {
  std::string body;
  for (uint64_t i = 0; body.size() < bodyBytes; ++i)
    body += "see the report at https://bit.ly/" + ShortCode(i + (uint64_t{1} << 30)) + " before the meeting\r\n";
  body += "and https://bit.ly/" + ShortCode(0) + "\r\n";
  return "From: Ann <ann@example.net>\r\nTo: me@home.org\r\nSubject: quarterly report\r\nDate: Mon, 1 Jun 2026 "
         "10:00:00 +0000\r\nContent-Type: text/plain\r\n\r\n" + body;
}

// A plain-text message of everyday words, `bodyBytes` of body at least.
inline std::string WordsMessage(const std::string& subject, size_t bodyBytes) {
  std::string body;
  const char* words[] = {"meeting ", "tomorrow ", "report ", "agenda ", "coffee ", "project ", "budget ", "team "};
  for (size_t i = 0; body.size() < bodyBytes; ++i) {
    body += words[(i * 7) % 8];
    if (i % 12 == 11) body += "\r\n";
  }
  return "Received: from relay.example.net (relay.example.net [198.51.100.7]) by mx.home.org; Mon, 1 Jun 2026 "
         "10:00:00 +0000\r\nFrom: Ann <ann@example.net>\r\nTo: me@home.org\r\nSubject: " +
         subject + "\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\nContent-Type: text/plain\r\n\r\n" + body + "\r\n";
}

}  // namespace benchdata
