#pragma once
// What the lists' benchmarks share: a profile of their own with the reference files, a blacklist
// of many rows, and a plain-text message that one of its rows names.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ReferenceFiles.h"
#include "core/modDatabase.h"
#include "core/modPreferences.h"
#include "support/TestEnv.h"

namespace benchdata {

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
