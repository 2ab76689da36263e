#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "classifiers/clsCorvian.h"
#include "classifiers/modWordTables.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "platform/Folders.h"
#include "support/TestEnv.h"

namespace {

void Insert(const char* table, const std::vector<std::pair<std::string, int>>& rows) {
  auto db = modDatabase::OpenBriskoDatabase();
  for (const auto& [word, weight] : rows) {
    db->Execute(std::string("INSERT INTO ") + table + " (word, weight) VALUES (?, ?)", {word, weight});
  }
}

// word -> weight, one entry per row; a word in two rows shows as "word#2".
std::map<std::string, int64_t> Rows(const char* table) {
  std::map<std::string, int64_t> rows;
  auto rs = modDatabase::OpenBriskoDatabase()->Query(std::string("SELECT word, weight FROM ") + table);
  for (; rs && !rs->AtEnd(); rs->MoveNext()) {
    std::string w = rs->Field("word").StringValue();
    while (rows.count(w)) w += "#2";
    rows[w] = rs->Field("weight").IntegerValue();
  }
  return rows;
}

std::vector<int64_t> Totals() {
  auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT total, spam, ham FROM TotalMessages");
  std::vector<int64_t> all;
  for (; rs && !rs->AtEnd(); rs->MoveNext()) {
    for (size_t i = 1; i <= 3; ++i) all.push_back(rs->IdxField(i).IntegerValue());
  }
  return all;
}

TEST(WordStore, EmptyTablesGiveAnEmptyFilter) {
  TestEnv env;
  clsCorvian f;
  EXPECT_EQ(f.FindBad("free"), 0);
  EXPECT_EQ(f.FindGood("free"), 0);
  EXPECT_EQ(f.TotalMessages(), 0);
  EXPECT_EQ(f.TotalSpam(), 0);
  EXPECT_EQ(f.TotalHam(), 0);
  EXPECT_EQ(f.FindBadInDB("free"), -1);
}

TEST(WordStore, StoringAddsWithTheCapOnGrowthOnly) {
  TestEnv env;
  Insert("BadWords", {{"zero", 0}, {"minus", -3}, {"high", 65535}});
  clsCorvian f;
  struct Case {
    const char* word;
    int32_t count;
    int32_t expected;
  } cases[] = {
      {"free", 5, 5},      {"free", 1, 6},       {"high", 1, 65536},  {"high", 1, 65536},
      {"huge", 70000, 70000}, {"huge", 1, 65536}, {"zero", 1, 1},     {"minus", 1, -2},
  };
  for (const auto& c : cases) {
    f.StoreBad(c.word, c.count);
    EXPECT_EQ(f.FindBad(c.word), c.expected) << c.word;
  }
  EXPECT_EQ(f.FindGood("free"), 0);
}

TEST(WordStore, LoadMergesLetterCaseAndSaveWritesOneRowPerWord) {
  TestEnv env;
  Insert("BadWords", {{"Free", 3}, {"free", 4}, {"o'clock", 2}});
  Insert("GoodWords", {{"meeting", 2}});
  {
    clsCorvian f;
    EXPECT_EQ(f.FindBad("FREE"), 7);
    EXPECT_EQ(f.FindBad("o'clock"), 2);
    EXPECT_EQ(f.FindBadInDB("o'clock"), 2);  // a quote in the word is bound, not spliced
    EXPECT_EQ(f.TotalMessages(), 0);
    f.StoreGood("Meeting", 1);
    f.Dirty(true);
  }
  auto bad = Rows("BadWords");
  EXPECT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad["Free"], 7);  // the spelling first stored stays
  EXPECT_EQ(bad["o'clock"], 2);
  EXPECT_EQ(Rows("GoodWords"), (std::map<std::string, int64_t>{{"meeting", 3}}));
  EXPECT_EQ(Totals(), (std::vector<int64_t>{0, 0, 0}));  // the first save writes the row
}

TEST(WordStore, AFilterThatWasNotMarkedWritesNothing) {
  TestEnv env;
  Insert("BadWords", {{"Free", 3}, {"free", 4}});
  {
    clsCorvian f;
    f.StoreBad("other", 1);  // changed in memory only
    EXPECT_FALSE(f.Dirty());
  }
  EXPECT_EQ(Rows("BadWords").size(), 2u);
  EXPECT_TRUE(Totals().empty());
}

TEST(WordStore, DeletingAndChangingSingleWords) {
  TestEnv env;
  Insert("BadWords", {{"one", 1}, {"two", 2}, {"gone", 9}});
  {
    clsCorvian f;
    f.DecrementBad("one");   // below 1: removed
    f.DecrementBad("two");   // 1
    f.IncrementBad("new");   // 1
    f.DeleteBad("gone");
    f.DeleteBad("absent");   // nothing to do
    EXPECT_EQ(f.FindBad("one"), 0);
    EXPECT_EQ(f.FindBad("gone"), 0);
    f.Dirty(true);
  }
  EXPECT_EQ(Rows("BadWords"), (std::map<std::string, int64_t>{{"new", 1}, {"two", 1}}));
}

TEST(WordStore, AFilterWhoseTablesDidNotLoadRefusesToSave) {
  TestEnv env;
  App::Debug(true);
  Insert("GoodWords", {{"meeting", 40}, {"agenda", 12}});
  modDatabase::OpenBriskoDatabase()->Execute("ALTER TABLE BadWords RENAME TO BadWordsAside");
  {
    clsCorvian f;
    EXPECT_EQ(f.FindGood("meeting"), 40);
    f.StoreGood("lunch", 1);
    f.Dirty(true);
  }
  EXPECT_EQ(Rows("GoodWords").size(), 2u);
  auto log = platform::ReadFile(env.LogFile());
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("Corvian word tables not saved"), std::string::npos);
}

TEST(WordStore, NewFiltersSeeCommitsOfOtherConnections) {
  TestEnv env;
  Insert("BadWords", {{"free", 1}});
  EXPECT_EQ(clsCorvian().FindBad("free"), 1);
  modDatabase::OpenBriskoDatabase()->Execute("UPDATE BadWords SET weight = 5");
  EXPECT_EQ(clsCorvian().FindBad("free"), 5);
  {
    clsCorvian f;
    f.StoreBad("free", 2);
    f.Dirty(true);
  }
  EXPECT_EQ(clsCorvian().FindBad("free"), 7);

  // A replaced file is read anew, and the kept snapshot gives what a fresh read gives.
  auto file = *platform::PreferencesFolder() / "Brisko" / "brisko.data";
  std::filesystem::remove(file);
  EXPECT_EQ(clsCorvian().FindBad("free"), 0);
  Insert("BadWords", {{"free", 3}});
  modWordTables::ReadAfresh(true);
  int32_t afresh = clsCorvian().FindBad("free");
  modWordTables::ReadAfresh(false);
  EXPECT_EQ(afresh, 3);
  EXPECT_EQ(clsCorvian().FindBad("free"), 3);
}

// Once a save has made the file count the changes to the word tables, a commit to another
// table (a relay collecting a message) keeps the snapshot; any change to the three tables,
// by whatever connection, is still seen.
TEST(WordStore, CommitsToOtherTablesKeepTheSnapshot) {
  TestEnv env;
  Insert("GoodWords", {{"meeting", 1}});
  {
    clsCorvian f;
    f.StoreGood("agenda", 2);
    f.Dirty(true);
  }
  const auto kept = modWordTables::Current();
  auto other = modDatabase::OpenBriskoDatabase();
  other->Execute("INSERT INTO TrainingMessages (status, messagesubject) VALUES (0, 'collected')");
  EXPECT_EQ(modWordTables::Current(), kept);
  const std::tuple<const char*, const char*, int32_t> changes[] = {
      {"UPDATE GoodWords SET weight = 5 WHERE word = 'meeting'", "meeting", 5},
      {"INSERT INTO GoodWords (word, weight) VALUES ('report', 4)", "report", 4},
      {"DELETE FROM GoodWords WHERE word = 'agenda'", "agenda", 0},
  };
  for (const auto& [sql, word, count] : changes) {
    SCOPED_TRACE(sql);
    other->Execute(sql);
    EXPECT_EQ(clsCorvian().FindGood(word), count);
  }
  other->Execute("UPDATE TotalMessages SET ham = 9");
  EXPECT_EQ(clsCorvian().TotalHam(), 9);
  // A count that one trigger no longer keeps tells of nothing: changes are seen all the same.
  ASSERT_TRUE(other->Execute("DROP TRIGGER GoodWordsChangedUPDATE"));
  other->Execute("UPDATE GoodWords SET weight = 6 WHERE word = 'meeting'");
  EXPECT_EQ(clsCorvian().FindGood("meeting"), 6);
}

// Writers save whole generations (every word at the generation's count); readers must
// see one generation at a time, never a mix.
TEST(WordStore, ConcurrentReadersNeverSeeAHalfSavedTable) {
  TestEnv env;
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) words.push_back("w" + std::to_string(i));
  {
    clsCorvian f;
    for (const auto& w : words) f.StoreBad(w, 1);
    f.Dirty(true);
  }
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        clsCorvian f;
        int32_t first = f.FindBad(words.front());
        if (first == 0) torn++;
        for (const auto& w : words) {
          if (f.FindBad(w) != first) torn++;
        }
        reads++;
      }
    });
  }
  for (int generation = 2; generation <= 12; ++generation) {
    clsCorvian f;
    for (const auto& w : words) f.StoreBad(w, 1);
    f.Dirty(true);
  }
  done = true;
  readers.clear();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(clsCorvian().FindBad("w7"), 12);
}

// Saving writes only the changed rows while the file holds the filter's starting tables; the
// stored rows and counts are those a whole rewrite gives, also after another save came first
// and with rows that the load merged.
TEST(WordStore, SavingChangedRowsStoresWhatARewriteStores) {
  struct Run {
    std::map<std::string, int64_t> good, bad;
    std::vector<int64_t> totals;
  };
  auto run = [](bool afresh, bool mergedRows) {
    TestEnv env;
    modWordTables::ReadAfresh(afresh);
    Insert("GoodWords", {{"meeting", 7}, {"alpha", 4}, {"gone", 2}, {"capped", 65535}});
    Insert("BadWords", {{"cheap", 4}, {"alpha", 1}, {"drop", 1}});
    if (mergedRows) Insert("BadWords", {{"CHEAP", 2}});
    Run r;
    {
      clsCorvian f;  // changes, insertions and deletions in both tables
      f.StoreGood("meeting", 1);
      f.StoreGood("new", 3);
      f.StoreGood("Capped", 5);
      f.DeleteGood("gone");
      f.IncrementBad("Cheap");
      f.DecrementBad("drop");
      f.StoreBad("fresh", 2);
      f.Dirty(true);
    }
    {
      clsCorvian second;  // a filter that starts from the saved tables
      second.IncrementBad("fresh");
      second.StoreGood("meeting", 2);
      second.Dirty(true);
      clsCorvian late;  // took its tables before `second` saved
      late.StoreBad("late", 1);
      second.Save();
      second.Dirty(false);
      late.Dirty(true);
    }
    clsCorvian third;
    EXPECT_EQ(third.FindBad("late"), 1);
    EXPECT_EQ(third.FindBad("fresh"), 2);
    r.good = Rows("GoodWords");
    r.bad = Rows("BadWords");
    r.totals = Totals();
    modWordTables::ReadAfresh(false);
    return r;
  };
  for (bool merged : {false, true}) {
    const Run rewrite = run(true, merged);
    const Run changed = run(false, merged);
    EXPECT_EQ(changed.good, rewrite.good) << merged;
    EXPECT_EQ(changed.bad, rewrite.bad) << merged;
    EXPECT_EQ(changed.totals, rewrite.totals) << merged;
  }
  const Run r = run(false, false);
  // The late filter's save replaced the second one's whole, as a rewrite always did.
  EXPECT_EQ(r.good, (std::map<std::string, int64_t>{{"alpha", 4}, {"capped", 65536}, {"meeting", 8}, {"new", 3}}));
  EXPECT_EQ(r.bad, (std::map<std::string, int64_t>{{"alpha", 1}, {"cheap", 5}, {"fresh", 2}, {"late", 1}}));
}

// Many saves in a row: the words saved on top of the table are made one table again once
// they are many; every filter sees what the file holds.
TEST(WordStore, ManySavesInARowKeepFiltersAndFileAlike) {
  TestEnv env;
  Insert("GoodWords", {{"base", 1}});
  for (int save = 0; save < 60; ++save) {
    clsCorvian f;
    for (int w = 0; w < 100; ++w) f.StoreGood("w" + std::to_string(save * 100 + w), save + 1);
    f.StoreGood("base", 1);
    if (save == 30) f.DeleteGood("w5");
    f.Dirty(true);
  }
  clsCorvian seen;
  const auto rows = Rows("GoodWords");
  EXPECT_EQ(rows.size(), 6000u);  // 6,000 words and "base", less the deleted one
  for (const auto& [word, weight] : rows) ASSERT_EQ(seen.FindGood(word), weight) << word;
  EXPECT_EQ(seen.FindGood("base"), 61);
  EXPECT_EQ(seen.FindGood("w5"), 0);
  EXPECT_EQ(seen.FindGood("w5999"), 60);
  modWordTables::ReadAfresh(true);
  clsCorvian fresh;
  modWordTables::ReadAfresh(false);
  EXPECT_EQ(fresh.FindGood("w4321"), seen.FindGood("w4321"));
}

TEST(WordStore, TrimPunctAndCheckLength) {
  TestEnv env;
  clsCorvian f;
  EXPECT_EQ(f.TrimPunct("'word,'"), "word,");
  EXPECT_EQ(f.TrimPunct(".,"), "");
  EXPECT_EQ(f.TrimPunct("plain"), "plain");
  EXPECT_FALSE(f.CheckLength(""));
  EXPECT_TRUE(f.CheckLength(std::string(64, 'a')));
  EXPECT_FALSE(f.CheckLength(std::string(65, 'a')));
  EXPECT_TRUE(f.CheckLength("HTTP" + std::string(80, 'a')));
}

}  // namespace
