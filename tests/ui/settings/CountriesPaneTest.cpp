// The obfuscated-word list, the shared blacklist download and the country filter pane in
// the settings window, offscreen: real data files, a loopback HTTP server, and ratings
// through a POP3 relay against a scripted server.
#include <gtest/gtest.h>

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "support/Rows.h"
#include "support/TestEnv.h"
#include "classifiers/ClassifierFixtures.h"
#include "classifiers/clsCountry.h"
#include "classifiers/clsObfuscationChecker.h"
#include "classifiers/modObfuscatedWords.h"
#include "core/App.h"
#include "core/Services.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "platform/Folders.h"
#include "platform/Regex.h"
#include "rating/RatingFixture.h"
#include "support/Pop3Peers.h"
#include "support/UiHarness.h"
#include "ui/settings/PreferencesLayout.h"
#include "ui/settings/PreferencesWindow.h"
#include "support/BlacklistServer.h"
#include "support/FullDisk.h"
#include "DataFileHolds.h"

namespace {

using Words = std::vector<std::string>;

std::string Bytes(const std::filesystem::path& file) { return platform::ReadFile(file).value_or(""); }

Words TableWords(const std::filesystem::path& file) {
  platform::Database db(file);
  Words words;
  if (db.Connect()) {
    db.ForEach("SELECT word FROM words", {}, [&](const std::vector<platform::DbValue>& row) {
      words.push_back(row[0].StringValue());
    });
  }
  return words;
}

int64_t Filter(const std::filesystem::path& file, const std::string& code) {
  platform::Database db(file);
  if (!db.Connect()) return -1;
  auto rs = db.Query("SELECT filter FROM countries WHERE countrycode = ?", {code});
  return rs && !rs->AtEnd() ? rs->IdxField(1).IntegerValue() : -1;
}

bool Hits(const std::string& text) {
  std::string word;
  return clsObfuscationChecker::Shared()->IsObfuscated(text, word);
}

Words Column(ui::ListBox* lb, int column) {
  Words out;
  for (int row = 0; row < lb->RowCount(); ++row) out.push_back(lb->Cell(row, column));
  return out;
}

int RowOf(ui::ListBox* lb, const std::string& code) {
  for (int row = 0; row < lb->RowCount(); ++row) {
    if (lb->Cell(row, 1) == code) return row;
  }
  return -1;
}

// A list box's rows as the view draws them, and where a cell stands in that picture.
QImage Drawn(ui::ListBox* lb) { return lb->viewport()->grab().toImage(); }
QRect Cell(ui::ListBox* lb, int row, int column) { return lb->visualRect(lb->model()->index(row, column)); }

// The colour that covers most of `area` of the picture: a cell's background beside its text.
QColor CommonColour(const QImage& image, const QRect& area) {
  std::map<QRgb, int> counts;
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y)];
  if (counts.empty()) return {};
  return QColor(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                  return a.second < b.second;
                })->first);
}

// Whether the colour is the list's selection colour (of an active window or not).
bool Highlight(ui::ListBox* lb, const QColor& colour) {
  return colour == lb->palette().color(QPalette::Active, QPalette::Highlight) ||
         colour == lb->palette().color(QPalette::Inactive, QPalette::Highlight);
}

// The colour that a paint hook fills a cell with.
QColor PaintedColour(const std::function<void(ui::Graphics&)>& paint) {
  QImage image(20, 10, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  ui::Graphics g{painter, 20, 10};
  paint(g);
  painter.end();
  return image.pixelColor(5, 5);
}
template <typename Pane>
QColor PaintedColour(Pane& pane, int row, bool (Pane::*paint)(ui::Graphics&, int, int)) {
  return PaintedColour([&](ui::Graphics& g) { (pane.*paint)(g, row, 1); });
}

void WriteCountries(const std::filesystem::path& app) {
  auto db = fixtures::CreateFile(app / "countries.data");
  db.Execute("CREATE TABLE countries (countrycode text, countrydesc text, region text, filter integer)");
  for (const auto& row : std::vector<std::vector<platform::DbValue>>{{"FR", "France", "Europe", 0},
                                                                      {"CN", "China", "Asia", 0},
                                                                      {"RU", "Russia", "Europe", 1},
                                                                      {"QQ", "Nowhere", "", 0}}) {
    db.Execute("INSERT INTO countries VALUES (?, ?, ?, ?)", row);
  }
}

void WriteGeoIP(const std::filesystem::path& app, bool versionRow) {
  auto db = fixtures::CreateFile(app / "geoip.data");
  db.Execute("CREATE TABLE CountryIP (begin_ip text, end_ip text, country text, name text)");
  db.Execute("CREATE TABLE Version (VersionMajor INTEGER, VersionMinor INTEGER, VersionBug INTEGER)");
  if (versionRow) db.Execute("INSERT INTO Version VALUES (2, 0, 7)");
}

void LinkFlags(const std::filesystem::path& app) {
  std::error_code ec;
  std::filesystem::create_symlink(std::filesystem::path(BRISKO_BIN_DIR) / "flags", app / "flags", ec);
}

class PaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::LinkImages(env.AppFolder());
    LinkFlags(env.AppFolder());
    WriteCountries(env.AppFolder());
    WriteGeoIP(env.AppFolder(), true);
    fixtures::WriteObfuscated(env.AppFolder(), {"cialis", "o'clock"});
    clsObfuscationChecker::Reload();
    App::Debug(true);
  }
  void TearDown() override { uitest::CloseAllWindows(); }

  static PreferencesWindow* Open() { return PreferencesWindow::PreferencesWindowInstance(); }
  static void Close(PreferencesWindow* w) {
    w->Close();
    uitest::Settle();
  }
  std::filesystem::path Working(const char* name) const { return env.BriskoFolder() / name; }

  TestEnv env;
  uitest::ScriptedRunnerScope runner;
};

// --- Obfuscated words --------------------------------------------------------------------

TEST_F(PaneTest, ObfuscatedListLoadsSelectsEditsAndRewritesOnClose) {
  PreferencesWindow* w = Open();
  ui::ListBox* lb = w->ObfuscatedWords().ObfuscationListBox();
  EXPECT_EQ(Column(lb, 1), (Words{"cialis", "o'clock"}));
  EXPECT_EQ(Column(lb, 0), (Words{"-1", "-1"}));
  EXPECT_FALSE(w->ObfuscatedWords().ObfuscatedEditBevelButton()->isEnabled());
  EXPECT_FALSE(w->ObfuscatedWords().ObfuscatedDeleteBevelButton()->isEnabled());
  EXPECT_TRUE(w->ObfuscatedWords().ObfuscatedAddBevelButton()->isEnabled());
  EXPECT_FALSE(w->ObfuscatedWords().Changed());

  lb->ListIndex(1);
  EXPECT_EQ(w->ObfuscatedWords().ObfuscatedWordEditField()->Text(), "o'clock");
  EXPECT_TRUE(w->ObfuscatedWords().ObfuscatedEditBevelButton()->isEnabled());
  EXPECT_TRUE(w->ObfuscatedWords().ObfuscatedDeleteBevelButton()->isEnabled());
  lb->ListIndex(-1);
  EXPECT_EQ(w->ObfuscatedWords().ObfuscatedWordEditField()->Text(), "");
  EXPECT_FALSE(w->ObfuscatedWords().ObfuscatedDeleteBevelButton()->isEnabled());

  w->ObfuscatedWords().ObfuscatedWordEditField()->Text("viagra");
  w->ObfuscatedWords().ObfuscatedAddBevelButton()->click();
  w->ObfuscatedWords().ObfuscatedWordEditField()->Text("CIALIS");  // already listed in another letter case
  w->ObfuscatedWords().ObfuscatedAddBevelButton()->click();
  EXPECT_EQ(Column(lb, 1), (Words{"cialis", "o'clock", "viagra"}));
  lb->ListIndex(0);
  w->ObfuscatedWords().ObfuscatedDeleteBevelButton()->click();
  EXPECT_EQ(Column(lb, 1), (Words{"o'clock", "viagra"}));
  EXPECT_TRUE(w->ObfuscatedWords().Changed());
  EXPECT_FALSE(Hits("v1agra"));  // nothing reaches the checker before the save

  Close(w);
  EXPECT_EQ(TableWords(Working("obfuscated.data")), (Words{"o'clock", "viagra"}));
  EXPECT_TRUE(Hits("v1agra"));
  EXPECT_FALSE(Hits("c1alis"));
}

TEST_F(PaneTest, ClosingWithoutEditsWritesNothingAndKeepsTheChecker) {
  PreferencesWindow* w = Open();
  const std::string before = Bytes(Working("obfuscated.data"));
  ASSERT_FALSE(before.empty());
  const auto checker = clsObfuscationChecker::Shared();
  w->ObfuscatedWords().ObfuscationListBox()->ListIndex(0);  // selecting is no edit
  Close(w);
  EXPECT_EQ(Bytes(Working("obfuscated.data")), before);
  EXPECT_EQ(clsObfuscationChecker::Shared(), checker);

  // Update without a selection changes no row but marks the list: the same words are
  // written again and the checker is rebuilt.
  w = Open();
  w->ObfuscatedWords().ObfuscatedEditBevelButton()->setEnabled(true);
  w->ObfuscatedWords().ObfuscatedEditBevelButton()->click();
  EXPECT_TRUE(w->ObfuscatedWords().Changed());
  Close(w);
  EXPECT_EQ(TableWords(Working("obfuscated.data")), (Words{"cialis", "o'clock"}));
  EXPECT_NE(clsObfuscationChecker::Shared(), checker);
}

TEST_F(PaneTest, ObfuscatedListStripesAndSelectAllKey) {
  PreferencesWindow* w = Open();
  EXPECT_EQ(PaintedColour(w->ObfuscatedWords(), 0, &ObfuscatedWordsPane::ObfuscationListBox_CellBackgroundPaint),
            QColor(0xFF, 0xE5, 0xE9));
  EXPECT_EQ(PaintedColour(w->ObfuscatedWords(), 1, &ObfuscatedWordsPane::ObfuscationListBox_CellBackgroundPaint),
            QColor(Qt::white));
  EXPECT_TRUE(w->ObfuscatedWords().ObfuscationListBox_KeyDown("A"));
  EXPECT_EQ(w->ObfuscatedWords().ObfuscationListBox()->ListIndex(),
            1);  // single selection: the last row stays selected
  EXPECT_TRUE(w->ObfuscatedWords().ObfuscationListBox_KeyDown("x"));
}

// --- Country filter ------------------------------------------------------------------------

TEST_F(PaneTest, CountryListShowsMarksFlagsAndVersionAndOpeningWritesNothing) {
  PreferencesWindow* w = Open();
  ASSERT_FALSE(Bytes(Working("countries.data")).empty());
  const std::string before = Bytes(Working("countries.data"));
  ui::ListBox* lb = w->Countries().CountriesListbox();
  EXPECT_EQ(Column(lb, 1), (Words{"FR", "CN", "RU", "QQ"}));
  EXPECT_EQ(Column(lb, 2), (Words{"France", "China", "Russia", "Nowhere"}));
  EXPECT_EQ(Column(lb, 3), (Words{"Europe", "Asia", "Europe", ""}));
  EXPECT_EQ(Column(lb, 0), (Words{"", "", "", ""}));
  EXPECT_FALSE(lb->CellCheck(1, 0));
  EXPECT_TRUE(lb->CellCheck(2, 0));
  EXPECT_FALSE(lb->RowIcon(1).isNull());  // CN has a flag
  EXPECT_TRUE(lb->RowIcon(3).isNull());   // QQ has none
  EXPECT_EQ(PaintedColour(w->Countries(), 2, &CountriesPane::CountriesListbox_CellBackgroundPaint),
            QColor(0xFF, 0xE5, 0xE9));
  EXPECT_EQ(PaintedColour(w->Countries(), 1, &CountriesPane::CountriesListbox_CellBackgroundPaint),
            QColor(0xE4, 0xFF, 0xF4));
  EXPECT_EQ(w->Countries().GeoIPDatabaseVersionStaticText()->Text(), "GeoIP Database Version 2.0.7");
  Close(w);
  EXPECT_EQ(Bytes(Working("countries.data")), before);
}

// Every flag file the build installs is shown for its code (among them AX and TL); a code
// without a file (AC, AQ) has none.
TEST_F(PaneTest, EveryInstalledFlagFileIsShownForItsCode) {
  const clsCountry country;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(BRISKO_BIN_DIR) / "flags")) {
    if (entry.path().extension() != ".png") continue;
    ++files;
    const std::string code = entry.path().stem().string();
    EXPECT_FALSE(country.ConvertCountryCodeToResource(code).isNull()) << code;
  }
  EXPECT_GT(files, 200);
  EXPECT_FALSE(country.ConvertCountryCodeToResource(" AX ").isNull());
  EXPECT_FALSE(country.ConvertCountryCodeToResource("tl").isNull());
  EXPECT_TRUE(country.ConvertCountryCodeToResource("AC").isNull());
  EXPECT_TRUE(country.ConvertCountryCodeToResource("AQ").isNull());
}

TEST_F(PaneTest, TickingWritesTheMarkAtOnceAndTheNextRatingSeesIt) {
  PreferencesWindow* w = Open();
  ui::ListBox* lb = w->Countries().CountriesListbox();
  const int cn = RowOf(lb, "CN");
  ASSERT_GE(cn, 0);
  clsCountry country;
  EXPECT_FALSE(country.IsCountryFault("CN"));

  lb->model()->setData(lb->model()->index(cn, 0), Qt::Checked, Qt::CheckStateRole);  // as the user's click does
  EXPECT_EQ(Filter(Working("countries.data"), "CN"), 1);
  EXPECT_TRUE(country.IsCountryFault("CN"));
  EXPECT_EQ(PaintedColour(w->Countries(), cn, &CountriesPane::CountriesListbox_CellBackgroundPaint),
            QColor(0xFF, 0xE5, 0xE9));

  lb->model()->setData(lb->model()->index(cn, 0), Qt::Unchecked, Qt::CheckStateRole);
  EXPECT_EQ(Filter(Working("countries.data"), "CN"), 0);
  EXPECT_FALSE(country.IsCountryFault("CN"));
  EXPECT_EQ(PaintedColour(w->Countries(), cn, &CountriesPane::CountriesListbox_CellBackgroundPaint),
            QColor(0xE4, 0xFF, 0xF4));
  EXPECT_FALSE(w->Countries().Changed());
  Close(w);
  EXPECT_EQ(Filter(Working("countries.data"), "CN"), 0);
  EXPECT_EQ(Filter(Working("countries.data"), "RU"), 1);
}

// The country pane and the obfuscated-word list as they are drawn: each country's row in the
// colour of its filter, the selected row in the selection's colour, a flag in the first cell of
// a country that has one; the obfuscated words striped. (With BRISKO_SHOTS_DIR set, under Xvfb,
// also as pictures for looking at.)
TEST_F(PaneTest, PanesShowFiltersFlagsSelectionAndStripes) {
  PreferencesWindow* w = Open();
  w->ShowPane(prefs_layout::kCountryPage);
  ui::ListBox* countries = w->Countries().CountriesListbox();
  const int fr = RowOf(countries, "FR"), cn = RowOf(countries, "CN"), ru = RowOf(countries, "RU"),
            qq = RowOf(countries, "QQ");
  ASSERT_TRUE(fr >= 0 && cn >= 0 && ru >= 0 && qq >= 0);
  countries->ListIndex(fr);
  uitest::Shot(*w, "countries-pane");
  QImage drawn = Drawn(countries);
  EXPECT_TRUE(Highlight(countries, CommonColour(drawn, Cell(countries, fr, 2))));
  EXPECT_EQ(CommonColour(drawn, Cell(countries, ru, 2)), QColor(0xFF, 0xE5, 0xE9));  // blocked
  EXPECT_EQ(CommonColour(drawn, Cell(countries, cn, 2)), QColor(0xE4, 0xFF, 0xF4));  // allowed
  EXPECT_EQ(CommonColour(drawn, Cell(countries, qq, 2)), QColor(0xE4, 0xFF, 0xF4));
  // China and Nowhere differ only in the flag that China has.
  EXPECT_NE(drawn.copy(Cell(countries, cn, 0)), drawn.copy(Cell(countries, qq, 0)));

  w->ShowPane(prefs_layout::kBlacklistPage);
  ui::ListBox* words = w->ObfuscatedWords().ObfuscationListBox();
  ASSERT_EQ(words->RowCount(), 2);
  words->ListIndex(1);
  uitest::Shot(*w, "countries-obfuscated");
  drawn = Drawn(words);
  EXPECT_EQ(CommonColour(drawn, Cell(words, 0, 1)), QColor(0xFF, 0xE5, 0xE9));  // the stripe
  EXPECT_TRUE(Highlight(words, CommonColour(drawn, Cell(words, 1, 1))));
}

TEST_F(PaneTest, LegacyCaptionWithoutAVersionRow) {
  WriteGeoIP(env.AppFolder(), false);
  PreferencesWindow* w = Open();
  EXPECT_EQ(w->Countries().GeoIPDatabaseVersionStaticText()->Text(), "geoip database version (legacy)");
}

TEST_F(PaneTest, NoCountryFileLeavesTheListEmptyAndTheOtherPanesLoad) {
  std::filesystem::remove(env.AppFolder() / "countries.data");
  PreferencesWindow* w = Open();
  EXPECT_EQ(w->Countries().CountriesListbox()->RowCount(), 0);
  EXPECT_EQ(Column(w->ObfuscatedWords().ObfuscationListBox(), 1), (Words{"cialis", "o'clock"}));
}

TEST_F(PaneTest, AWordListThatCouldNotBeReadIsNotOverwritten) {
  std::filesystem::remove(env.AppFolder() / "obfuscated.data");
  std::filesystem::remove(Working("obfuscated.data"));
  const auto checker = clsObfuscationChecker::Shared();
  PreferencesWindow* w = Open();
  EXPECT_EQ(w->ObfuscatedWords().ObfuscationListBox()->RowCount(), 0);
  w->ObfuscatedWords().ObfuscatedWordEditField()->Text("viagra");
  w->ObfuscatedWords().ObfuscatedAddBevelButton()->click();
  Close(w);
  EXPECT_FALSE(std::filesystem::exists(Working("obfuscated.data")));
  EXPECT_EQ(clsObfuscationChecker::Shared(), checker);
  EXPECT_NE(Bytes(env.LogFile()).find("Obfuscated words not saved"), std::string::npos);
}

// --- Shared blacklist -----------------------------------------------------------------------

class DownloadTest : public PaneTest {
 protected:
  void SetUp() override {
    PaneTest::SetUp();
    ASSERT_TRUE(server.Ready());
  }
  // Presses the button and waits for the download to end.
  void Press(PreferencesWindow* w) {
    w->SharedBlacklist().LoadtrelkBlacklistBevelButton()->click();
    EXPECT_TRUE(uitest::WaitFor([&] { return w->SharedBlacklist().LoadtrelkBlacklistBevelButton()->isEnabled(); }))
        << "the download never ended";
  }
  countriestest::BlacklistServer server{env.Root() / "http"};
};

TEST_F(DownloadTest, AppendsOnlyNewExpressionsAndMarksTheBlacklist) {
  server.Serve("abc\r\nxyz\r\n");
  server.PointAt("blacklist");
  PreferencesWindow* w = Open();
  ui::ListBox* lb = w->Blacklist().List();
  lb->DeleteAllRows();
  lb->AddRow(std::vector<std::string>{"7", "XYZ"});
  lb->ListIndex(0);
  w->Blacklist().Field()->Text("typed");
  Press(w);
  EXPECT_EQ(Column(lb, 1), (Words{"XYZ", "abc"}));
  EXPECT_EQ(Column(lb, 0), (Words{"7", "-1"}));
  EXPECT_EQ(lb->ListIndex(), 0);
  EXPECT_EQ(w->Blacklist().Field()->Text(), "typed");
  EXPECT_TRUE(w->Blacklist().Changed());
  EXPECT_EQ(modBusy::TimerCount(), 0);

  Press(w);  // a second press appends nothing twice
  EXPECT_EQ(Column(lb, 1), (Words{"XYZ", "abc"}));
}

// The copy test of a download runs on the worker against the list as it was at the press; a
// row the user adds meanwhile is still no copy, and the new rows come in slices of the list,
// not one change per row.
TEST_F(DownloadTest, ManyLinesComeInSlicesWithoutCopiesOfRowsAddedMeanwhile) {
  std::string text;
  Words expected = {"listed0"};
  for (int i = 0; i < 3000; ++i) {
    text += "new" + std::to_string(i) + "\n";
    text += "NEW" + std::to_string(i / 2) + "\n";  // a copy of an earlier line
    if (i == 10 || i == 20) text += "LISTED" + std::to_string(i / 20) + "\n";  // listed, or added meanwhile
    expected.push_back("new" + std::to_string(i));
  }
  expected.insert(expected.begin() + 1, "Listed1");
  server.Serve(text);
  server.PointAt("blacklist");
  PreferencesWindow* w = Open();
  ui::ListBox* lb = w->Blacklist().List();
  lb->DeleteAllRows();
  lb->AddRow(Words{"3", "listed0"});
  int inserts = 0;
  QObject::connect(lb->model(), &QAbstractItemModel::rowsInserted, [&] { ++inserts; });

  w->SharedBlacklist().LoadtrelkBlacklistBevelButton()->click();
  w->Blacklist().Field()->Text("Listed1");
  w->Blacklist().AddButton()->click();  // before the download's end can be handled
  ASSERT_TRUE(uitest::WaitFor([&] { return w->SharedBlacklist().LoadtrelkBlacklistBevelButton()->isEnabled(); }));
  EXPECT_EQ(Column(lb, 1), expected);
  EXPECT_EQ(inserts, 3);  // the added row, then the download's 3,000 rows in two slices
  EXPECT_TRUE(w->Blacklist().Changed());
}

// The rows of a large download go in a slice per turn of the event loop, the window answering
// between them: a row added between two slices is no copy of a later one. A close before the
// last slice stores every row, the long list saved off the window's thread: the close returns
// while the save waits for the settings file, the window staying disabled until it is stored.
TEST_F(DownloadTest, RowsGoInSlicesAndACloseBeforeTheLastStoresThemAllOffTheWindowsThread) {
  std::string text;
  for (int i = 0; i < 7000; ++i) text += "n" + std::to_string(i) + "\n";
  server.Serve(text);
  server.PointAt("blacklist");
  // A profile with every row: the blacklist is the only pane the close saves.
  ASSERT_TRUE(rows::SaveSettings([](auto& v) { v.SetOn(modGeneralSettings::kDebug, true); }));
  PreferencesWindow* w = Open();
  ASSERT_FALSE(w->AnyPaneChanged());
  ui::ListBox* lb = w->Blacklist().List();
  lb->DeleteAllRows();
  lb->AddRow(Words{"-1", "kept"});
  w->SharedBlacklist().LoadtrelkBlacklistBevelButton()->click();
  // One turn of the event loop at a time, until the first slice is in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (lb->RowCount() == 1 && std::chrono::steady_clock::now() < deadline) QApplication::processEvents();
  ASSERT_GT(lb->RowCount(), 1) << "no row of the download came";
  ASSERT_LT(lb->RowCount(), 7001) << "every row came in one turn of the event loop";
  EXPECT_FALSE(w->SharedBlacklist().LoadtrelkBlacklistBevelButton()->isEnabled())
      << "the download shows as done before its rows are in";
  w->Blacklist().Field()->Text("N6999");
  w->Blacklist().AddButton()->click();
  ui::Guarded<PreferencesWindow> guarded(w);
  {
    settingstest::HeldLock held("protectpreferences");  // the list's save waits for it
    EXPECT_FALSE(w->Close());
    EXPECT_TRUE(held.Held()) << "the close waited for the save";
    uitest::Settle();
    ASSERT_FALSE(guarded.isNull()) << "the window went before its list was stored";
    EXPECT_FALSE(w->isEnabled()) << "the window takes edits while its list is saved";
  }
  ASSERT_TRUE(uitest::WaitFor([&] { return guarded.isNull(); })) << "the window never went";
  const auto stored = modFilterLists::Load(modFilterLists::List::Blacklist);
  ASSERT_TRUE(stored);
  Words texts;
  for (const auto& row : *stored) texts.push_back(row.text);
  ASSERT_EQ(texts.size(), 7001u);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "kept"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "N6999"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "n6999"), 0);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "n6998"), 1);
}

// A long list that cannot be stored (a full disk) keeps the window open with every row, shown
// or not yet, and the error names the file; the next close, with room again, stores them.
TEST_F(DownloadTest, ALongListThatCannotBeStoredStaysInTheWindowWithEveryRow) {
  std::vector<std::string> errors;
  services::InstallErrorWindow([&](const std::string& e, const std::string& h) { errors.push_back(e + "\n" + h); });
  std::string text;
  for (int i = 0; i < 6000; ++i) text += "n" + std::to_string(i) + "\n";
  server.Serve(text);
  server.PointAt("blacklist");
  PreferencesWindow* w = Open();
  ui::ListBox* lb = w->Blacklist().List();
  lb->DeleteAllRows();
  lb->AddRow(Words{"-1", "kept"});
  w->SharedBlacklist().LoadtrelkBlacklistBevelButton()->click();
  ASSERT_TRUE(uitest::WaitFor([&] { return lb->RowCount() > 1; })) << "no row of the download came";
  {
    FullDisk full;
    EXPECT_FALSE(w->Close());
    EXPECT_TRUE(uitest::WaitFor([&] { return w->isEnabled(); })) << "the save never ended";
  }
  services::InstallErrorWindow([](const std::string&, const std::string&) {});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error saving settings.\nThe disk is full: ", 0), 0u) << errors[0];
  EXPECT_EQ(PreferencesWindow::Current(), w);
  Words expected = {"kept"};
  for (int i = 0; i < 6000; ++i) expected.push_back("n" + std::to_string(i));
  EXPECT_EQ(Column(lb, 1), expected);
  EXPECT_EQ(Column(lb, 0), Words(6001, "-1"));
  EXPECT_TRUE(w->Blacklist().Changed());
  EXPECT_TRUE(w->SharedBlacklist().LoadtrelkBlacklistBevelButton()->isEnabled());

  ui::Guarded<PreferencesWindow> guarded(w);
  w->Close();
  ASSERT_TRUE(uitest::WaitFor([&] { return guarded.isNull(); })) << "the window never went";
  const auto stored = modFilterLists::Load(modFilterLists::List::Blacklist);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 6001u);
}

// Downloaded rows that the checks leave out, or only backtracking searches, go in with the others,
// marked as typed ones are, and are said once for the download, each with why.
TEST_F(DownloadTest, RowsTheChecksLeaveOutAreMarkedAndSaidOnce) {
  server.Serve("lottery\\s+winner\n*free*\n(a)\\1b\nok\n");
  server.PointAt("blacklist");
  PreferencesWindow* w = Open();
  ui::ListBox* lb = w->Blacklist().List();
  lb->DeleteAllRows();
  const int boxes = runner->Count("told");
  Press(w);
  EXPECT_EQ(Column(lb, 1), (Words{"lottery\\s+winner", "*free*", "(a)\\1b", "ok"}));
  EXPECT_EQ(runner->Count("told"), boxes + 1);
  const std::string told = runner->shownIn["blacklist rows"];
  EXPECT_NE(told.find("2 rows downloaded into the blacklist"), std::string::npos) << told;
  EXPECT_NE(told.find("*free*\nNot a regular expression: " + platform::Regex("*free*").CompileError()), std::string::npos)
      << told;
  EXPECT_NE(told.find("(a)\\1b\nThis row can only be searched by backtracking"), std::string::npos) << told;
  EXPECT_EQ(told.find("lottery"), std::string::npos) << told;
  auto painted = [&](int row) { return PaintedColour([&](ui::Graphics& g) { lb->CellBackgroundPaint(g, row, 1); }); };
  EXPECT_EQ(painted(1), ListPane::kLeftOutColour);
  EXPECT_EQ(painted(2), ListPane::kBacktrackingColour);
  EXPECT_NE(painted(3), ListPane::kLeftOutColour);
}

TEST_F(DownloadTest, A404AppendsNothingButMarksTheBlacklist) {
  server.PointAt("missing");
  PreferencesWindow* w = Open();
  ui::ListBox* lb = w->Blacklist().List();
  const int rows = lb->RowCount();
  Press(w);
  EXPECT_EQ(lb->RowCount(), rows);
  EXPECT_TRUE(w->Blacklist().Changed());
}

TEST_F(DownloadTest, AStalledServerIsAbandonedWhileTheWindowStaysResponsive) {
  server.PointAt("stall", 2);
  PreferencesWindow* w = Open();
  ui::ListBox* lb = w->Blacklist().List();
  const int rows = lb->RowCount();
  QElapsedTimer whole;
  whole.start();
  auto* button = w->SharedBlacklist().LoadtrelkBlacklistBevelButton();
  int ticks = 0;  // while the download runs
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ticks += button->isEnabled() ? 0 : 1; });
  timer.start(100);
  button->click();
  // The press has returned and the download still runs, on a worker.
  EXPECT_FALSE(button->isEnabled());
  EXPECT_TRUE(uitest::WaitFor([&] { return button->isEnabled(); })) << "the download never ended";
  EXPECT_GE(whole.elapsed(), 1500);
  EXPECT_GE(ticks, 3);  // the event loop kept running meanwhile
  EXPECT_EQ(lb->RowCount(), rows);
  EXPECT_NE(Bytes(env.LogFile()).find("sent nothing for 2 seconds; download given up"), std::string::npos);
  EXPECT_EQ(modBusy::TimerCount(), 0);
}

TEST_F(DownloadTest, ClosingTheWindowStopsARunningDownload) {
  server.PointAt("stall", 600);
  PreferencesWindow* w = Open();
  w->SharedBlacklist().LoadtrelkBlacklistBevelButton()->click();
  EXPECT_FALSE(w->SharedBlacklist().LoadtrelkBlacklistBevelButton()->isEnabled());
  EXPECT_EQ(modBusy::TimerCount(), 1);
  QElapsedTimer closing;
  closing.start();
  ui::Guarded<PreferencesWindow> guarded(w);
  Close(w);
  EXPECT_TRUE(uitest::WaitFor([&] { return guarded.isNull(); }));
  EXPECT_LT(closing.elapsed(), 60000);  // far below the server's silence of two minutes
  EXPECT_TRUE(uitest::WaitFor([] { return modBusy::TimerCount() == 0; }));
  uitest::Settle();
}

// --- Ratings through the relay --------------------------------------------------------------

// Fetches one message through a POP3 relay from a scripted server; the rating lines.
std::string RatingThroughRelay(const std::string& message) {
  std::string body = message;
  if (body.size() < 2 || body.compare(body.size() - 2, 2, "\r\n") != 0) body += "\r\n";
  pop3test::ScriptedServer server;
  server.script["USER me"] = {"+OK\r\n"};
  server.script["PASS pw"] = {"+OK\r\n"};
  server.script["RETR 1"] = {"+OK " + std::to_string(body.size()) + " octets\r\n" + body + ".\r\n"};
  pop3test::RelaySession session(server.Port());
  session.Ask("USER me");
  session.Ask("PASS pw");
  const std::string answer = session.Ask("RETR 1", "\r\n.\r\n");
  const size_t at = answer.find("X-BRISKO-RATING: ");
  return at == std::string::npos ? answer : answer.substr(at, 120);
}

class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ratingtest::LoopbackDns::Start(); }
  static void TearDownTestSuite() { ratingtest::LoopbackDns::Stop(); }
  void SetUp() override {
    ASSERT_TRUE(ratingtest::LoopbackDns::Ready());
    world = std::make_unique<ratingtest::RatingWorld>();
    uitest::LinkImages(world->Env().AppFolder());
    ratingtest::Settings settings;
    settings.obfuscatedWordIsSpam = true;
    world->Apply(settings);
    world->Train();
  }
  void TearDown() override {
    uitest::CloseAllWindows();
    world.reset();
  }
  std::unique_ptr<ratingtest::RatingWorld> world;
  uitest::ScriptedRunnerScope runner;
};

TEST_F(RelayTest, AnAddedObfuscatedWordHitsInTheNextRating) {
  ASSERT_TRUE(modObfuscatedWords::Save({"cialis"}));
  const std::string message = ratingtest::Fixture("corvian-obfuscated.eml");
  const std::string before = RatingThroughRelay(message);
  EXPECT_NE(before.find("X-BRISKO-RATING: HAM"), std::string::npos) << before;

  PreferencesWindow* w = PreferencesWindow::PreferencesWindowInstance();
  w->ObfuscatedWords().ObfuscatedWordEditField()->Text("viagra");
  w->ObfuscatedWords().ObfuscatedAddBevelButton()->click();
  w->Close();
  uitest::Settle();

  const std::string lines = RatingThroughRelay(message);
  EXPECT_NE(lines.find("X-BRISKO-RATING: SPAM"), std::string::npos) << lines;
  EXPECT_NE(lines.find("X-BRISKO-REASON: Corvian KO Pln Txt, viagra found v1agra"), std::string::npos) << lines;
}

TEST_F(RelayTest, ATickedCountryIsTheFaultOfTheNextRating) {
  PreferencesWindow* w = PreferencesWindow::PreferencesWindowInstance();
  ui::ListBox* lb = w->Countries().CountriesListbox();
  const int cn = RowOf(lb, "CN");
  ASSERT_GE(cn, 0);
  lb->model()->setData(lb->model()->index(cn, 0), Qt::Unchecked, Qt::CheckStateRole);  // the world starts with CN excluded
  const std::string message = ratingtest::Fixture("country-origin.eml");
  EXPECT_EQ(RatingThroughRelay(message).find("Country fault"), std::string::npos);

  lb->model()->setData(lb->model()->index(cn, 0), Qt::Checked, Qt::CheckStateRole);
  const std::string lines = RatingThroughRelay(message);
  EXPECT_NE(lines.find("X-BRISKO-RATING: SPAM"), std::string::npos) << lines;
  EXPECT_NE(lines.find("X-BRISKO-REASON: Country fault CN, China"), std::string::npos) << lines;
}

}  // namespace
