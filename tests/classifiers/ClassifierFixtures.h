/*
 * Builds small databases from plain lists and structs, so that a test holds just the rows it
 * names. Each Write function takes the same path: CreateFile starts a new file, then one
 * transaction creates the tables and fills them.
 */
#pragma once
// Small reference files for the classifier tests, written into the test's application
// folder the way the delivered ones stand there.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/Database.h"

namespace fixtures {

inline platform::Database CreateFile(const std::filesystem::path& file) {
  // Without this, a second write to the same folder would meet its old tables and CREATE TABLE
  // would fail; a missing file is no error here.
  std::filesystem::remove(file);
  platform::Database db(file);
  db.CreateDatabaseFile();
  return db;
}

// The table name is joined into the SQL because a name can't be bound, so it must be a plain
// identifier; words are bound and may hold quotes. A word given twice makes two rows.
inline void WordTable(platform::Database& db, const std::string& table, const std::vector<std::string>& words) {
  db.Execute("CREATE TABLE " + table + " (word text)");
  for (const auto& w : words) db.Execute("INSERT INTO " + table + " VALUES (?)", {w});
}

struct Dictionary {
  std::vector<std::string> words, articles, conjunctions, prepositions, pronouns, verbs;
};

// The lists are stored as given: an article is also in words just when the caller lists it in
// both.
inline void WriteDictionary(const std::filesystem::path& appFolder, const Dictionary& d) {
  auto db = CreateFile(appFolder / "dictionary.data");
  db.Begin();
  WordTable(db, "words", d.words);
  WordTable(db, "articles", d.articles);
  WordTable(db, "conjunctions", d.conjunctions);
  WordTable(db, "prepositions", d.prepositions);
  WordTable(db, "pronouns", d.pronouns);
  WordTable(db, "verbs", d.verbs);
  db.Commit();
}

inline void WriteObfuscated(const std::filesystem::path& appFolder, const std::vector<std::string>& words) {
  auto db = CreateFile(appFolder / "obfuscated.data");
  db.Begin();
  WordTable(db, "words", words);
  db.Commit();
}

struct Range {
  std::string begin, end, country, name;
};

inline void WriteGeoIP(const std::filesystem::path& appFolder, const std::vector<Range>& ranges) {
  auto db = CreateFile(appFolder / "geoip.data");
  db.Begin();
  db.Execute("CREATE TABLE CountryIP (begin_ip text, end_ip text, country text, name text)");
  for (const auto& r : ranges) db.Execute("INSERT INTO CountryIP VALUES (?, ?, ?, ?)", {r.begin, r.end, r.country, r.name});
  db.Commit();
}

struct Country {
  std::string code;
  int filter;
};

inline void WriteCountries(const std::filesystem::path& appFolder, const std::vector<Country>& countries) {
  auto db = CreateFile(appFolder / "countries.data");
  db.Begin();
  db.Execute("CREATE TABLE countries (countrycode text, countrydesc text, region text, filter integer)");
  // The code doubles as the description.
  for (const auto& c : countries) db.Execute("INSERT INTO countries VALUES (?, ?, '', ?)", {c.code, c.code, c.filter});
  db.Commit();
}

}  // namespace fixtures
