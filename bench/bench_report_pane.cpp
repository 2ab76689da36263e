// The settings window opened on the Report pane with 20,000 collected spams of 20 KB each,
// offscreen: the time until the window shows and until its list is filled, the longest time the
// event loop did not answer in each (a 10 ms timer), and the memory the open added. Beside it,
// in the same run, the same window on a file without collected spam (the window's own making),
// and the data side alone: the list's columns read without the window, and every column with
// the texts (what a list that read the texts would cost).
//
// Runs offscreen unless QT_QPA_PLATFORM says otherwise; a first argument sets the number of spams.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "EventLoop.h"
#include "core/modDatabase.h"
#include "support/TestEnv.h"
#include "ui/settings/PreferencesLayout.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/windows/Pictures.h"

namespace {

using benchui::Clock;
using benchui::Ms;
using benchui::Stalls;

int kSpams = 20000;  // or the first argument
constexpr size_t kSize = 20 * 1024;

// The process's resident memory now (kB).
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// Reads every row of a query without keeping it; the rows read.
int ReadAll(const char* sql) {
  int rows = 0;
  auto db = modDatabase::OpenBriskoDatabase();
  db->ForEach(sql, {}, [&rows](const std::vector<platform::DbValue>&) { ++rows; });
  return rows;
}

struct Open {
  double shown = 0;      // ms from the open to the window shown
  double openStall = 0;  // the longest stall up to then: the window's making
  double filled = 0;     // ms from the open to the list filled and enabled
  double fillStall = 0;  // the longest stall from shown until filled (and 200 ms more)
  int rows = 0;
  long rssAddedKb = 0;
};

Open OpenOnTheReportPane(int expected) {
  Open o;
  const long rssBefore = ResidentKb();
  Stalls stalls;
  stalls.Start();
  const auto t = Clock::now();
  PreferencesWindow* w = PreferencesWindow::PreferencesWindowInstance();
  w->ShowPane(prefs_layout::kReportPage);
  QApplication::processEvents();
  o.shown = Ms(t);
  o.openStall = stalls.Stop();
  stalls.Start();
  ui::ListBox* lb = w->Report().ReportingListBox();
  while (lb->RowCount() < expected || !lb->isEnabled()) QApplication::processEvents(QEventLoop::AllEvents, 5);
  o.filled = Ms(t);
  benchui::Pump(200);
  o.fillStall = stalls.Stop();
  o.rows = lb->RowCount();
  o.rssAddedKb = ResidentKb() - rssBefore;
  w->Close();
  QApplication::processEvents();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc > 1) kSpams = std::atoi(argv[1]);
  QApplication::setQuitOnLastWindowClosed(false);
  TestEnv env;
  std::error_code ec;
  std::filesystem::create_symlink(std::filesystem::path(BRISKO_BIN_DIR) / "images", env.AppFolder() / "images", ec);
  ui::ClearPictureCache();

  {
    auto db = modDatabase::OpenBriskoDatabase();
    db->Begin();
    std::string body;
    while (body.size() < kSize) body += "Buy cheap pills now, the best offer of the year, only today.\r\n";
    body.resize(kSize);
    for (int m = 0; m < kSpams; ++m) {
      const std::string subject = "offer " + std::to_string(m);
      db->Execute(
          "INSERT INTO ReportingMessages (status, messagesubject, messagefrom, messageguid, messagecontent, "
          "excludedcountry) VALUES (0, ?, 'seller@spam.example', ?, ?, 0)",
          {subject, "<s" + std::to_string(m) + "@spam.example>", "Subject: " + subject + "\r\n\r\n" + body});
    }
    db->Commit();
  }
  std::printf("%d collected spams of %zu KB (brisko.data %.0f MB)\n", kSpams, kSize / 1024,
              static_cast<double>(std::filesystem::file_size(env.BriskoFolder() / "brisko.data")) / 1e6);

  // The window first: what a user meets on opening it (the file as a collection left it).
  const Open full = OpenOnTheReportPane(kSpams);

  // The data side alone: the list's columns, then every column with the texts.
  auto t = Clock::now();
  const int listed = ReadAll("SELECT messagenumber, excludedcountry, status, messagesubject, messagefrom "
                             "FROM ReportingMessages");
  const double columns = Ms(t);
  t = Clock::now();
  ReadAll("SELECT * FROM ReportingMessages");
  const double texts = Ms(t);

  // The same window on a file without collected spam: the window's own making.
  modDatabase::OpenBriskoDatabase()->Execute("DELETE FROM ReportingMessages");
  const Open empty = OpenOnTheReportPane(0);

  std::printf("open on the Report pane: shown %.1f ms, longest stall %.0f ms (without collected spam, a second "
              "open: shown %.1f ms, longest stall %.0f ms)\n",
              full.shown, full.openStall, empty.shown, empty.openStall);
  std::printf("its list of %d filled %.1f ms after the open began; longest stall while it filled %.0f ms (%s 100 ms); "
              "RSS added %.1f MB\n",
              full.rows, full.filled, full.fillStall, full.fillStall < 100 ? "under" : "NOT under",
              full.rssAddedKb / 1024.0);
  std::printf("data side alone: the list's %d rows, its columns %.1f ms; every column with the texts %.1f ms "
              "(%.1f times the columns)\n",
              listed, columns, texts, texts / columns);
  return 0;
}
