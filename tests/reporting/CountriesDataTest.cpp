// The data side of the obfuscated-word list, the country filter and the shared blacklist:
// real SQLite files in a private folder tree and a Python HTTP server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <stop_token>
#include <thread>

#include "support/TestEnv.h"
#include "classifiers/ClassifierFixtures.h"
#include "classifiers/clsObfuscationChecker.h"
#include "classifiers/modCountryFilter.h"
#include "classifiers/modObfuscatedWords.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modSettings.h"
#include "platform/Folders.h"
#include "platform/Regex.h"
#include "platform/RegexSet.h"
#include "rating/clsRatingEngine.h"
#include "reporting/modSharedBlacklist.h"
#include "support/BlacklistServer.h"
#include "support/ListMakes.h"
#include "support/Patience.h"

namespace {

using namespace std::string_literals;
using Words = std::vector<std::string>;

// A file that gives no value reads as empty text, so a search in a missing log finds nothing and
// the expectation fails without a crash.
std::string ReadAll(const std::filesystem::path& file) { return platform::ReadFile(file).value_or(""); }

// Reads the table over a connection of its own, so a test sees what is in the file and not what
// the module holds in memory. A file that can't be opened gives an empty list. There is no ORDER
// BY: the comparisons rely on SQLite walking the table in row order.
Words TableWords(const std::filesystem::path& file) {
  platform::Database db(file);
  Words words;
  if (!db.Connect()) return words;
  db.ForEach("SELECT word FROM words", {}, [&](const std::vector<platform::DbValue>& row) {
    words.push_back(row[0].StringValue());
  });
  return words;
}

// Asks for the shared checker anew at each call, so it sees a swap made by Save or Reload just
// before. The word found is dropped.
bool Hits(const std::string& text) {
  std::string word;
  return clsObfuscationChecker::Shared()->IsObfuscated(text, word);
}

// The checker is shared by the whole process and can outlast a test, so SetUp writes the table
// first and reloads afterwards. In the other order a test could start with the list of the one
// before it.
class ObfuscatedWordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::WriteObfuscated(env.AppFolder(), {"cialis", "casino", "cialis"});
    clsObfuscationChecker::Reload();
    App::Debug(true);
  }
  // Save's result is read here, in the profile folder. The table that SetUp writes lies in the
  // application folder and is a different file.
  std::filesystem::path WorkingCopy() const { return env.BriskoFolder() / "obfuscated.data"; }
  TestEnv env;
};

TEST_F(ObfuscatedWordsTest, LoadsTheTableInOrderWithDuplicates) {
  EXPECT_EQ(modObfuscatedWords::Load(), (Words{"cialis", "casino", "cialis"}));
}

TEST_F(ObfuscatedWordsTest, SaveRewritesTheTableAndTheSharedCheckerTakesItAtOnce) {
  EXPECT_FALSE(Hits("v1agra"));
  const auto before = clsObfuscationChecker::Shared();
  // The last two entries probe the writing: the quote in o'clock would end a string literal if the
  // word were pasted into the SQL, and the blanks and capital of " Spaced " must come back
  // unchanged.
  ASSERT_TRUE(modObfuscatedWords::Save({"cialis", "casino", "cialis", "viagra", "o'clock", " Spaced "}));
  EXPECT_EQ(TableWords(WorkingCopy()), (Words{"cialis", "casino", "cialis", "viagra", "o'clock", " Spaced "}));
  EXPECT_TRUE(Hits("v1agra"));
  EXPECT_NE(clsObfuscationChecker::Shared(), before);  // swapped whole, never emptied in place
  std::string word;
  EXPECT_FALSE(before->IsObfuscated("v1agra", word));  // a rating that holds the old list keeps it

  // A second save with a change rewrites the whole table again.
  ASSERT_TRUE(modObfuscatedWords::Save({"viagra"}));
  // The six earlier rows are gone, so a save replaces the table and does not append. With cialis
  // off the list, c1alis stops hitting as well.
  EXPECT_EQ(TableWords(WorkingCopy()), (Words{"viagra"}));
  EXPECT_FALSE(Hits("c1alis"));

  // An empty list is a valid save and no failure: it returns true, empties the table and leaves a
  // checker that finds nothing.
  ASSERT_TRUE(modObfuscatedWords::Save({}));
  EXPECT_TRUE(TableWords(WorkingCopy()).empty());
  EXPECT_FALSE(Hits("v1agra"));
}

TEST_F(ObfuscatedWordsTest, AFailedRewriteIsRolledBackLoggedAndLeavesTheChecker) {
  ASSERT_TRUE(modObfuscatedWords::Load());  // puts the working copy in place
  {
    // The trigger is stored in the database file, so it also acts on the connection that Save
    // uses. The block ends this connection before the save starts.
    platform::Database db(WorkingCopy());
    ASSERT_TRUE(db.Connect());
    // viagra gets in and boom is refused, so the save fails partway through the list. ABORT undoes
    // the failing statement alone and leaves the transaction open with its earlier changes; the
    // old three rows come back only if Save rolls back.
    ASSERT_TRUE(db.Execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON words WHEN NEW.word = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  const auto before = clsObfuscationChecker::Shared();
  EXPECT_FALSE(modObfuscatedWords::Save({"viagra", "boom"}));
  EXPECT_EQ(TableWords(WorkingCopy()), (Words{"cialis", "casino", "cialis"}));
  // Compares the pointers, not the contents: a failed save must not even swap in an equal list.
  EXPECT_EQ(clsObfuscationChecker::Shared(), before);
  EXPECT_FALSE(Hits("v1agra"));
  EXPECT_NE(ReadAll(env.LogFile()).find("Error saving obfuscated words, "), std::string::npos);
}

// --- Country filter ----------------------------------------------------------------------

void WriteCountries(const std::filesystem::path& app) {
  auto db = fixtures::CreateFile(app / "countries.data");
  db.Execute("CREATE TABLE countries (countrycode text, countrydesc text, region text, filter integer)");
  // The table has no unique key, so US can stand in it twice. CN alone starts with a mark, which
  // makes the filter column 0, 1, 0, 0.
  for (const auto& row : std::vector<std::vector<platform::DbValue>>{{"FR", "France", "Europe", 0},
                                                                      {"CN", "China", "Asia", 1},
                                                                      {"US", "United States", "North America", 0},
                                                                      {"US", "Second row", "", 0}}) {
    db.Execute("INSERT INTO countries VALUES (?, ?, ?, ?)", row);
  }
}

// Gives the marks by position, in the order WriteCountries inserts them: FR, CN, the first US, the
// second US. As in TableWords, a file that can't be opened gives an empty list.
std::vector<int64_t> Filters(const std::filesystem::path& file) {
  platform::Database db(file);
  std::vector<int64_t> out;
  if (!db.Connect()) return out;
  db.ForEach("SELECT filter FROM countries", {}, [&](const std::vector<platform::DbValue>& row) {
    out.push_back(row[0].IntegerValue());
  });
  return out;
}

class CountryFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteCountries(env.AppFolder()); }
  std::filesystem::path WorkingCopy() const { return env.BriskoFolder() / "countries.data"; }
  TestEnv env;
};

TEST_F(CountryFilterTest, LoadsEveryCountryInTableOrder) {
  const auto countries = modCountryFilter::Load();
  ASSERT_TRUE(countries);
  ASSERT_EQ(countries->size(), 4u);
  EXPECT_EQ((*countries)[1].code, "CN");
  EXPECT_EQ((*countries)[1].name, "China");
  EXPECT_EQ((*countries)[1].region, "Asia");
  EXPECT_TRUE((*countries)[1].excluded);
  EXPECT_FALSE((*countries)[0].excluded);
}

// Each step builds on the marks left by the one before: 0,1,0,0 becomes 1,1,0,0 with FR set,
// 1,0,0,0 with CN cleared and 1,0,1,0 with US set.
TEST_F(CountryFilterTest, WritesOneMarkAtOnceWithTheCodeAsAValue) {
  ASSERT_TRUE(modCountryFilter::Load());
  EXPECT_TRUE(modCountryFilter::SetExcluded("FR", true));
  EXPECT_EQ(Filters(WorkingCopy()), (std::vector<int64_t>{1, 1, 0, 0}));
  EXPECT_TRUE(modCountryFilter::SetExcluded("CN", false));
  EXPECT_EQ(Filters(WorkingCopy()), (std::vector<int64_t>{1, 0, 0, 0}));
  // Only the first row of a code is changed.
  EXPECT_TRUE(modCountryFilter::SetExcluded("US", true));
  EXPECT_EQ(Filters(WorkingCopy()), (std::vector<int64_t>{1, 0, 1, 0}));
  // A code that is not listed, or that tries to reach other rows, changes nothing.
  EXPECT_FALSE(modCountryFilter::SetExcluded("ZZ", true));
  // Pasted between quotes into a WHERE clause, this text would make the condition true for every
  // row. Bound as a value it is just a code that no row has, so the call reports false and the
  // marks stay.
  EXPECT_FALSE(modCountryFilter::SetExcluded("' OR '1'='1", true));
  EXPECT_EQ(Filters(WorkingCopy()), (std::vector<int64_t>{1, 0, 1, 0}));
}

// The file is removed before the first Load of this test. Load then gives no value at all, which a
// caller can tell from a list with no countries in it.
TEST_F(CountryFilterTest, NoCountryFileGivesNoList) {
  std::filesystem::remove(env.AppFolder() / "countries.data");
  EXPECT_FALSE(modCountryFilter::Load());
  EXPECT_FALSE(modCountryFilter::SetExcluded("FR", true));
}

TEST(GeoIPVersionTest, CaptionFromTheFirstVersionRowElseTheFallback) {
  struct Case {
    const char* name;
    std::vector<std::vector<int>> rows;
    bool table;
    std::string caption;
  };
  // The fallback is in lower case and differs from the built caption, so each case shows which way
  // was taken. A Version table without rows and a missing one must both end in the fallback,
  // returned unchanged.
  const Case cases[] = {
      {"version row", {{2, 0, 7}}, true, "GeoIP Database Version 2.0.7"},
      {"first of two rows", {{1, 2, 3}, {9, 9, 9}}, true, "GeoIP Database Version 1.2.3"},
      {"empty table", {}, true, "geoip database version (legacy)"},
      {"no table", {}, false, "geoip database version (legacy)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case, so that the geoip.data of one case can't answer for the
    // next.
    TestEnv env;
    auto db = fixtures::CreateFile(env.AppFolder() / "geoip.data");
    db.Execute("CREATE TABLE CountryIP (begin_ip text, end_ip text, country text, name text)");
    if (c.table) db.Execute("CREATE TABLE Version (VersionMajor INTEGER, VersionMinor INTEGER, VersionBug INTEGER)");
    for (const auto& r : c.rows) db.Execute("INSERT INTO Version VALUES (?, ?, ?)", {r[0], r[1], r[2]});
    db.Close();
    EXPECT_EQ(modCountryFilter::GeoIPCaption("geoip database version (legacy)"), c.caption);
  }
}

// --- Shared blacklist --------------------------------------------------------------------

TEST(SharedBlacklistTest, SourceFromTheEnvironment) {
  ::unsetenv("BRISKO_BLACKLIST_HOST");
  ::unsetenv("BRISKO_BLACKLIST_PATH");
  ::unsetenv("BRISKO_BLACKLIST_TIMEOUT");
  // The variables belong to the process and could be left over from elsewhere, hence the unsetting
  // first. With none set, host, port 80, path and 60 seconds of silence all come from the
  // defaults.
  EXPECT_EQ(modSharedBlacklist::Url(modSharedBlacklist::ConfiguredSource()),
            "http://www.brisko.example:80/blacklist/blacklist.txt");
  EXPECT_EQ(modSharedBlacklist::ConfiguredSource().silenceSeconds, 60);
  ::setenv("BRISKO_BLACKLIST_HOST", "127.0.0.2:8080", 1);
  ::setenv("BRISKO_BLACKLIST_PATH", "/lists/b.txt", 1);
  ::setenv("BRISKO_BLACKLIST_TIMEOUT", "5", 1);
  const auto source = modSharedBlacklist::ConfiguredSource();
  EXPECT_EQ(modSharedBlacklist::Url(source), "http://127.0.0.2:8080/lists/b.txt");
  EXPECT_EQ(source.silenceSeconds, 5);
  // An IPv6 address is a host, in the URL in brackets.
  ::setenv("BRISKO_BLACKLIST_HOST", "::1", 1);
  // The colons of a bare IPv6 address must not be taken for a port separator: all of ::1 is the
  // host and the port falls back to 80. In the bracketed form below, the colon after the closing
  // bracket does start a port.
  EXPECT_EQ(modSharedBlacklist::Url(modSharedBlacklist::ConfiguredSource()), "http://[::1]:80/lists/b.txt");
  ::setenv("BRISKO_BLACKLIST_HOST", "[::1]:8080", 1);
  EXPECT_EQ(modSharedBlacklist::Url(modSharedBlacklist::ConfiguredSource()), "http://[::1]:8080/lists/b.txt");
  ::setenv("BRISKO_BLACKLIST_HOST", "lists.example", 1);
  ::setenv("BRISKO_BLACKLIST_TIMEOUT", "nonsense", 1);
  // A host without a port gets 80 and does not keep the 8080 of the setting before. A timeout that
  // is no number gives the default of 60, not zero.
  EXPECT_EQ(modSharedBlacklist::ConfiguredSource().port, 80);
  EXPECT_EQ(modSharedBlacklist::ConfiguredSource().host, "lists.example");
  EXPECT_EQ(modSharedBlacklist::ConfiguredSource().silenceSeconds, 60);
  ::unsetenv("BRISKO_BLACKLIST_HOST");
  ::unsetenv("BRISKO_BLACKLIST_PATH");
  ::unsetenv("BRISKO_BLACKLIST_TIMEOUT");
}

TEST(SharedBlacklistTest, ExpressionsOfADownloadedText) {
  TestEnv env;
  App::Debug(true);
  const std::string longLine(modSharedBlacklist::kMaxLineBytes + 1, 'a');
  // The s suffix keeps the text beyond the NUL, which a plain literal would lose on conversion.
  // "chars" is a literal of its own because its c is a hex digit and would be drawn into the \x7f
  // escape. Of the ten lines, two are blank and one is too long, which leaves seven rows.
  const std::string text = "abc\r\n  padded\t \n\n \t\r\nnul\0led\n"s + "bad(group\n" + longLine +
                           "\n" + "ctl\x01\x7f" + "chars\r\n" + "tab\tinside\n" + "last";
  // A line that does not compile is kept in its place: the blacklist pane says it, the checks leave it out.
  EXPECT_EQ(modSharedBlacklist::Expressions(text),
            (Words{"abc", "padded", "nulled", "bad(group", "ctlchars", "tab\tinside", "last"}));
  const std::string log = platform::ReadFile(env.LogFile()).value_or("");
  EXPECT_EQ(log.find("line 6"), std::string::npos) << log;
  // Line numbers count the downloaded lines, blank ones included: abc is 1, the two blank lines
  // are 3 and 4, bad(group is 6 and the long line is 7.
  EXPECT_NE(log.find("Shared blacklist, line 7 skipped: longer than"), std::string::npos) << log;
  EXPECT_TRUE(modSharedBlacklist::Expressions("").empty());
  EXPECT_TRUE(modSharedBlacklist::Expressions("\n\r\n").empty());
}

// A downloaded list with bad lines of random kinds at random places (rows that do not compile,
// lines too long, blank or of control characters only, CR LF ends, blanks around): each line
// becomes its row or none, in its place, whatever the others are; stored in the blacklist, every
// row that PCRE2 finds in a drawn text is named, by its texts as a start offers the lists and by
// the one-pass sets once made, a row that does not compile never, and a rating's verdict is that
// of the first row PCRE2 finds; the error window (the log,
// without a window) names each such row once, in its place.
TEST(SharedBlacklistTest, BadLinesLeaveEveryOtherRowAlone) {
  TestEnv env;
  App::Debug(true);
  // Whether a row counts as bad is decided further down by asking Valid() of its compiled form,
  // not by its being in this list.
  const Words uncompiled = {"*free*", "zqb3(?<!x{0,3})y", "(unclosed", "[also", "a{2,1}b", "cheap**", "tail\\",
                            "+lead",  "x)y",              "(?<=a+)b",  "[z-a]"};
  // Each row is paired with a text meant to contain a match for it, both numbered by the turn. A
  // text can also match another row: p[il]+s1 finds a match in pills12. The checks therefore ask
  // the regexes which rows match and don't assume the pairing.
  const struct {
    const char* row;
    const char* text;
  } shapes[] = {{"spam%d\\.example", "SPAM%d.example"}, {"p[il]+s%d", "pills%d"}, {"\\bbulk%d\\b", "a bulk%d b"},
                {"lottery\\s+winner%d", "lottery \t winner%d"}, {"w%d(?:x{2}y){2}z", "w%dxxyxxyz"}};
  auto format = [](const char* shape, int n) {
    char out[128];
    std::snprintf(out, sizeof out, shape, n);
    return std::string(out);
  };
  // A fixed seed gives the same draws in each run, so a failure can be repeated. Adding or moving
  // a draw changes everything drawn after it.
  std::mt19937 random(93);
  std::string body;
  Words rows, texts;
  // Builds the download and its expected result side by side: raw goes into the body, row into the
  // list that Expressions must return. An empty row stands for a line that must give nothing.
  auto line = [&](const std::string& raw, const std::string& row) {
    body += raw + (random() % 3 == 0 ? "\r\n" : "\n");
    if (!row.empty()) rows.push_back(row);
  };
  line(uncompiled[0], uncompiled[0]);  // one first
  // Each turn adds one good line, and about three turns in ten put a bad, overlong or blank line
  // before it.
  for (int n = 0; n < 400; ++n) {
    switch (random() % 10) {
      case 0: {
        const std::string& row = uncompiled[random() % uncompiled.size()];
        line(" \t" + row + " ", row);
        break;
      }
      case 1:
        // Lengths run from one to a hundred bytes past the limit.
        line(std::string(modSharedBlacklist::kMaxLineBytes + 1 + random() % 100, 'z'), "");
        break;
      case 2:
        line(random() % 2 ? " \t " : "\x01\x02\x7f", "");
        break;
      default:
        break;
    }
    const auto& shape = shapes[random() % std::size(shapes)];
    line(format(shape.row, n), format(shape.row, n));
    texts.push_back(format(shape.text, n));
  }
  // An ASSERT, because everything below uses the position in rows as the row's number, in the
  // database, in regexes and in the lists.
  ASSERT_EQ(modSharedBlacklist::Expressions(body), rows);

  auto db = modDatabase::OpenPreferencesDatabase();
  ASSERT_TRUE(db->Begin());
  for (const std::string& row : rows)
    ASSERT_TRUE(db->Execute("INSERT INTO BlacklistExpressions (expression) VALUES (?)", {row}));
  ASSERT_TRUE(db->Commit());
  db->Close();
  // The reference: one regex per row at the same index, against which the lists and the rating are
  // measured.
  std::vector<platform::Regex> regexes(rows.begin(), rows.end());
  // Compares one make of the lists with the reference. A failed ASSERT in here leaves only the
  // lambda, and the test goes on after the call.
  auto check = [&](const modSettings::Lists& lists, const char* which) {
    SCOPED_TRACE(which);
    const modSettings::ExpressionList& black = lists.black;
    ASSERT_EQ(black.expressions, rows);
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(black.compiled[i].Compiles(), regexes[i].Valid()) << rows[i];
    for (int draw = 0; draw < 60; ++draw) {
      // The text spells out several of the bad rows literally, so a set that searched for them as
      // plain text would name them and be caught.
      std::string text = "x (unclosed [also *free* zqb3xy cheap** +lead x)y ";
      for (int k = 0; k < 3; ++k) text += texts[random() % texts.size()] + " ";
      std::vector<uint32_t> named;
      ASSERT_TRUE(black.set->Candidates(text, named));
      // Rows the set reports as unsearched count as named too, so a matching row is missed only if
      // it is in neither list.
      named.insert(named.end(), black.set->Unsearched().begin(), black.set->Unsearched().end());
      const std::set<uint32_t> candidates(named.begin(), named.end());
      for (uint32_t id = 0; id < rows.size(); ++id) {
        if (!regexes[id].Valid()) {
          EXPECT_EQ(candidates.count(id), 0u) << "a bad row named: " << rows[id];
        } else if (regexes[id].Matches(text)) {
          // The check runs one way: a row that matches must be named, while a valid row named
          // without a match is accepted, since candidates need only include every match.
          EXPECT_EQ(candidates.count(id), 1u) << rows[id] << " not named in " << text;
        }
      }
    }
  };
  std::shared_ptr<const modSettings::Lists> early;
  // The callback's copy of the pointer keeps the offered lists alive after the call. If the
  // callback does not run, early stays null, which is tested before it is dereferenced.
  ASSERT_TRUE(modSettings::MakeListsFrom(nullptr, [&](auto offered) { early = offered; }));
  ASSERT_TRUE(early);
  check(*early, "named by their texts");
  // The second check is about the finished sets, so it must wait for the background work. The
  // deadline turns a make that hangs into a failure.
  ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + testsupport::kPatience)) << "the make never ended";
  ASSERT_TRUE(modSettings::ListsWhole());
  check(*modSettings::MakeLists(), "the one-pass sets");
  // The rating's verdict: that of the first row in list order that PCRE2 finds in the subject.
  for (int draw = 0; draw < 60; ++draw) {
    std::string subject = "x (unclosed [also *free* zqb3xy cheap** +lead x)y";
    // Every sixth subject, 10 of the 60, holds only the bad spellings and no drawn text, so no
    // good row matches and the engine must report no fault.
    if (draw % 6 != 0) subject += " " + texts[random() % texts.size()];
    std::string reason;
    // Stops at the first row found, as later matches must not change the verdict. The reason
    // quotes the matched part and not the row: p[il]+s7 on pills71 gives 'pills7'.
    for (size_t id = 0; id < rows.size() && reason.empty(); ++id) {
      std::string whole;
      if (regexes[id].Valid() && regexes[id].Find(subject, whole) == platform::Regex::Found::kMatch)
        reason = "Blacklisted (Subject)-'" + whole + "'";
    }
    // A new engine for each subject, so no verdict is carried over from the draw before.
    clsRatingEngine engine;
    engine.RawMessageSource("From: someone@sender.net\r\nTo: me@home.org\r\nSubject: " + subject +
                            "\r\nMessage-ID: <m@x>\r\n\r\nhello\r\n");
    engine.CheckBlacklist();
    EXPECT_EQ(engine.BlacklistFault(), !reason.empty()) << subject;
    EXPECT_EQ(engine.BlacklistReason(), reason) << subject;
  }

  const std::string log = ReadAll(env.LogFile());
  std::set<std::string> said;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (regexes[i].Valid()) continue;
    // Row and character are counted from 1 in the message and from 0 in the code, hence both
    // additions. The comma after the number keeps row 1 from also matching row 12.
    const std::string mark = "Lists: The blacklist's row " + std::to_string(i + 1) + ", " + rows[i] + " : " +
                             regexes[i].CompileError() + " (at character " +
                             std::to_string(regexes[i].CompileErrorOffset() + 1) + "). It is left out of the checks.";
    size_t count = 0;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++count;
    // insert reports true only the first time a row's text is seen. If x)y stood at rows 12 and
    // 40, row 12 would be expected once and row 40 not at all, although the lists were made and
    // used several times above.
    EXPECT_EQ(count, said.insert(rows[i]).second ? 1u : 0u) << mark;  // the first of equal rows
  }
  EXPECT_TRUE(testsupport::EndListMakes());
}

class SharedBlacklistServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App::Debug(true);
    ASSERT_TRUE(server.Ready());
  }
  // env must be declared before server: the server's folder is derived from it, and members are
  // destroyed in reverse order, so the server goes first.
  TestEnv env;
  countriestest::BlacklistServer server{env.Root() / "http"};
};

TEST_F(SharedBlacklistServerTest, A200BodyGivesItsExpressions) {
  server.Serve("abc\r\nxyz\r\n");
  // Sets the source that ConfiguredSource reads, so it has to come before that call.
  server.PointAt("blacklist");
  const auto source = modSharedBlacklist::ConfiguredSource();
  // Fetch hands back the body byte for byte, line ends included. Download gives the rows made from
  // it, with the CR LF gone.
  const auto answer = modSharedBlacklist::Fetch(source);
  EXPECT_EQ(answer.outcome, modSharedBlacklist::Outcome::Ok);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "abc\r\nxyz\r\n");
  EXPECT_EQ(modSharedBlacklist::Download(source), (Words{"abc", "xyz"}));
}

TEST_F(SharedBlacklistServerTest, FailedDownloadsGiveNothingAndAreLogged) {
  struct Case {
    const char* kind;
    modSharedBlacklist::Outcome outcome;
    const char* log;
  };
  // The size limit in the log text is 4 * 1024 * 1024 bytes, and the 2 seconds must agree with the
  // silence passed to PointAt below.
  const Case cases[] = {
      {"missing", modSharedBlacklist::Outcome::NotOk, "answered with status 404"},
      {"big", modSharedBlacklist::Outcome::TooLarge, "is larger than 4194304 bytes"},
      {"bigstream", modSharedBlacklist::Outcome::TooLarge, "is larger than 4194304 bytes"},
      {"partial", modSharedBlacklist::Outcome::Silent, "sent nothing for 2 seconds; download given up"},
      {"stall", modSharedBlacklist::Outcome::Silent, "sent nothing for 2 seconds; download given up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Several cases expect the same message, so a log left from the case before could satisfy the
    // check.
    std::filesystem::remove(env.LogFile());
    // Only the silent servers meet the short silence; the others answer however slowly.
    const bool silent = c.outcome == modSharedBlacklist::Outcome::Silent;
    server.PointAt(c.kind, silent ? 2 : 600);
    const auto source = modSharedBlacklist::ConfiguredSource();
    const auto started = std::chrono::steady_clock::now();
    const auto answer = modSharedBlacklist::Fetch(source);
    EXPECT_EQ(answer.outcome, c.outcome);
    // Holds for the partial answer as well: bytes that came before the silence are not handed on.
    EXPECT_TRUE(answer.body.empty());
    // Far below the 120 s that the silent servers stay silent.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    // Download gives an empty list on failure, the same as for an empty blacklist. The reason can
    // be had from Fetch's outcome or the log.
    EXPECT_TRUE(modSharedBlacklist::Download(source).empty());
    EXPECT_NE(platform::ReadFile(env.LogFile()).value_or("").find(c.log), std::string::npos);
  }
}

TEST_F(SharedBlacklistServerTest, NoServerAndAStopRequestEndTheDownload) {
  ::setenv("BRISKO_BLACKLIST_HOST", "127.0.0.1:1", 1);
  EXPECT_EQ(modSharedBlacklist::Fetch(modSharedBlacklist::ConfiguredSource()).outcome,
            modSharedBlacklist::Outcome::NoConnection);

  // With 600 seconds of silence allowed, the download's own limit can't end it within the test, so
  // the stop request has to.
  server.PointAt("stall", 600);
  std::stop_source stop;
  // Declared after stop, which it uses by reference: a jthread joins when it is destroyed, so it
  // has ended before stop goes.
  std::jthread stopper([&] {  // once the server holds the request, the download waits for it
    const auto asked = [&] {
      const auto requests = server.Requests();
      return std::find(requests.begin(), requests.end(), "/stall/blacklist.txt") != requests.end();
    };
    // If the request never shows up, the loop ends at the deadline and the stop is still sent, so
    // the test can fail but does not wait forever.
    for (const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
         !asked() && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(modSharedBlacklist::Fetch(modSharedBlacklist::ConfiguredSource(), stop.get_token()).outcome,
            modSharedBlacklist::Outcome::Stopped);
  // Far below the server's silence of 120 s and the download's own 600 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

}  // namespace
