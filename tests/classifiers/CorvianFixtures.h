/*
 * Sets up what a training or rating test starts from: a small vocabulary on disk, the settings and
 * threshold, and mail text to feed in. The word files are written before the checkers reload; the
 * settings go through the rows helpers.
 */
#pragma once
// Reference files, switches and messages for the training and rating tests.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "classifiers/ClassifierFixtures.h"
#include "classifiers/clsObfuscationChecker.h"
#include "classifiers/clsSpellChecker.h"
#include "core/modDatabase.h"
#include "support/Rows.h"
#include "support/WordRows.h"

namespace fixtures {

inline void WriteCorvianReferenceFiles(const std::filesystem::path& appFolder) {
  WriteDictionary(appFolder, {.words = {"cheap", "pills", "now", "meeting", "agenda", "tomorrow", "the", "is", "and",
                                        "we", "for", "alpha", "beta", "gamma", "delta", "epsilon", "hello", "best",
                                        "offer", "report", "viagra"},
                              .articles = {"the"},
                              .conjunctions = {"and"},
                              .prepositions = {"for"},
                              .pronouns = {"we"},
                              .verbs = {"is"}});
  WriteObfuscated(appFolder, {"viagra", "cialis"});
  // Reloading comes after both writes, since a reload before them could not pick up these words.
  clsSpellChecker::Reload();
  clsObfuscationChecker::Reload();
}

// A failed ASSERT leaves just this helper, not the calling test.
inline void Switches(bool obfuscatedWordsAreSpam, bool countryFilterForURLs) {
  ASSERT_TRUE(rows::SaveSettings([&](auto& v) {
    v.SetOn(modGeneralSettings::kObfuscatedWordsAreSpam, obfuscatedWordsAreSpam);
    v.SetOn(modGeneralSettings::kEnforceCountryFilterForURLs, countryFilterForURLs);
  }));
}

inline void Threshold(int percent) { ASSERT_TRUE(rows::SetThreshold(percent)); }

// A message with a plain-text body and, when `html` is given, an HTML alternative.
inline std::string Message(const std::string& from, const std::string& subject, const std::string& plain,
                           const std::string& html = "") {
  // The Message-ID hashes subject and plain body alone, so two calls with "cheap pills" and "cheap
  // pills now" give the same ID, whatever the sender or HTML.
  std::string m = "From: " + from + "\r\nTo: bob@example.org\r\nSubject: " + subject +
                  "\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\nMessage-ID: <" + std::to_string(std::hash<std::string>{}(subject + plain)) +
                  "@example.com>\r\nMIME-Version: 1.0\r\n";
  if (html.empty()) return m + "Content-Type: text/plain\r\n\r\n" + plain + "\r\n";
  // The plain part comes first and the HTML last, the order of rising preference in
  // multipart/alternative. Neither body may hold a line starting with "--b1", which would end its
  // part early.
  return m + "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n" +
         plain + "\r\n--b1\r\nContent-Type: text/html\r\n\r\n" + html + "\r\n--b1--\r\n";
}

}  // namespace fixtures
