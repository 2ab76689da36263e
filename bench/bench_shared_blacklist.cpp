// The Blacklist pane's shared-blacklist download of 20,000, 60,000 and 120,000 expressions from
// a loopback HTTP server into a blacklist of 1,000, offscreen, a tenth of them copies in
// another letter case. Times the press until the rows are in the list and the longest time
// the window did not answer (a 10 ms timer on the event loop; target under 100 ms at any
// size; beside what the machine alone keeps it from answering), beside the data side alone
// (download, parse and copy test without the window) as a baseline. With --one-by-one it also
// times the old append, a list-wide copy test and a row per expression on the window's thread,
// for the 20,000. During each download a row the user adds once the first slice is in; after
// it, the "a" key that selects every row of the list, and the close of the window, which
// stores the list (the longest stall from the close until the window has gone). Last, the
// settings closed with the 120,000 stored: the longest stall over the next two turns of the
// forwarding timer (forwarding on, its domain answered "no such name" by a loopback DNS
// server), whose question on the window's thread must not make the lists, and the time until a
// worker has made them for the ratings.
//
// Runs offscreen unless QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "EventLoop.h"
#include "LoopbackResolver.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "platform/Folders.h"
#include "reporting/ForwardTimer.h"
#include "reporting/modSharedBlacklist.h"
#include "support/BlacklistServer.h"
#include "support/Rows.h"
#include "support/TestEnv.h"
#include "ui/settings/ListEntries.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/windows/ListBox.h"
#include "ui/windows/Window.h"

namespace {

using benchui::Clock;
using benchui::Ms;
using benchui::Pump;
using benchui::Stalls;

// The longest the window may keep from answering, whatever the size of the download.
constexpr double kStallTarget = 100;

// The downloads' expressions; the last round's are of a family of their own, so that none of
// them was compiled before.
std::string s_family = "spam";
std::string Expression(int i) { return s_family + std::to_string(i) + "\\.example\\.(com|net)"; }

// `count` expressions; every tenth one is a listed expression in capitals.
std::string Download(int count, int listed) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string e = Expression(i % 10 == 0 ? (i / 10) % listed : listed + i);
    if (i % 10 == 0) {
      for (char& c : e) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    text += e + "\n";
  }
  return text;
}

// The blacklist as the window loaded it.
std::vector<std::vector<std::string>> s_loaded;

void ResetBlacklist(PreferencesWindow* w) {
  ui::ListBox* lb = w->Blacklist().List();
  if (s_loaded.empty()) {
    for (int row = 0; row < lb->RowCount(); ++row) s_loaded.push_back({lb->Cell(row, 0), lb->Cell(row, 1)});
  }
  lb->DeleteAllRows();
  lb->AddRows(s_loaded);
  Pump(100);
}

void Round(PreferencesWindow* w, const countriestest::BlacklistServer& server, int count, int listed) {
  server.Serve(Download(count, listed));
  ResetBlacklist(w);
  ui::ListBox* lb = w->Blacklist().List();
  const int before = lb->RowCount();

  auto t = Clock::now();
  const auto added = listentries::NewEntries(listentries::Listed(lb),
                                             modSharedBlacklist::Download(modSharedBlacklist::ConfiguredSource()));
  const double data = Ms(t);

  Stalls stalls;
  stalls.Start();
  t = Clock::now();
  w->SharedBlacklist().LoadtrelkBlacklistBevelButton()->click();
  // A row the user adds once the first slice is in: the slices after it check only that row.
  bool typed = false;
  double add = 0;
  while (!w->SharedBlacklist().LoadtrelkBlacklistBevelButton()->isEnabled()) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!typed && lb->RowCount() > before) {
      typed = true;
      w->Blacklist().Field()->Text("added\\.during\\.the\\.fill");
      const auto at = Clock::now();
      w->Blacklist().AddButton()->click();
      add = Ms(at);
    }
  }
  const double press = Ms(t);
  Pump(200);  // the list's layout and repaint after the rows came
  const double stall = stalls.Stop();
  std::printf("%6d expressions into %d: %6d rows added in %8.1f ms (data side alone %.1f ms, ratio %.2f); "
              "longest stall %.0f ms (target under %.0f ms: %s); a row added during the fill %.1f ms\n",
              count, before, lb->RowCount() - before - (typed ? 1 : 0), press, data, press / data, stall, kStallTarget,
              stall < kStallTarget ? "met" : "NOT MET", add);
  if (lb->RowCount() - before - (typed ? 1 : 0) != static_cast<int>(added.size()))
    std::printf("  MISMATCH: %zu new\n", added.size());
}

// Closes the window with its list as it stands: the longest the window did not answer from the
// close until it has gone, and the time until then, with what it stored. The stored list is
// then put back as it was.
// The blacklist as it was before a round: the rows it added removed, as the list pane's save removes them.
void RemoveRowsAfter(int64_t lastListedKey) {
  std::vector<int32_t> added;
  for (const auto& row : modFilterLists::Load(modFilterLists::List::Blacklist).value_or(std::vector<modFilterLists::Row>{}))
    if (const auto key = std::stoll(row.key); key > lastListedKey) added.push_back(static_cast<int32_t>(key));
  std::vector<modFilterLists::Row> none;
  modFilterLists::Save(modFilterLists::List::Blacklist, added, none);
}

void CloseRound(PreferencesWindow* w, int64_t lastListedKey) {
  const int rows = w->Blacklist().List()->RowCount();
  ui::Guarded<PreferencesWindow> open(w);
  Stalls stalls;
  stalls.Start();
  const auto t = Clock::now();
  w->Close();
  while (!open.isNull()) QApplication::processEvents(QEventLoop::AllEvents, 5);
  const double gone = Ms(t);
  Pump(100);
  const double stall = stalls.Stop();
  const auto stored = modFilterLists::Load(modFilterLists::List::Blacklist);
  std::printf("  close with its %d rows: gone after %.1f ms, %zu rows stored; longest stall %.0f ms (target under %.0f "
              "ms: %s)\n",
              rows, gone, stored ? stored->size() : 0, stall, kStallTarget, stall < kStallTarget ? "met" : "NOT MET");
  RemoveRowsAfter(lastListedKey);
  // The ratings' lists of the stored rows are made on a worker: not during the next round.
  App::WaitForWork(std::chrono::steady_clock::now() + std::chrono::minutes(10));
}

// How many times the log holds `line`; the last line that holds it in `last`.
int Count(const TestEnv& env, const std::string& line, std::string* last = nullptr) {
  const std::string log = platform::ReadFile(env.LogFile()).value_or("");
  int count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
    ++count;
    if (last != nullptr) *last = log.substr(at, log.find('\n', at) - at);
  }
  return count;
}

// The settings closed with 120,000 downloaded rows stored, then two turns of the forwarding
// timer: the longest stall from the window's end until the second turn has asked whether
// forwarding is on (while a worker compiles the lists), and when the ratings' lists were made.
void ForwardingRound(PreferencesWindow* w, const countriestest::BlacklistServer& server, const TestEnv& env,
                     int64_t lastListedKey) {
  s_family = "junk";
  Round(w, server, 120000, 1000);
  s_family = "spam";
  const int rows = w->Blacklist().List()->RowCount();
  benchdata::LoopbackResolver dns(benchdata::LoopbackResolver::Mode::kInstant);
  setenv("BRISKO_DNS_SERVERS", "127.0.0.1", 1);
  setenv("BRISKO_DNS_PORT", std::to_string(dns.Port()).c_str(), 1);
  setenv("BRISKO_FORWARD_INTERVAL", "300", 1);
  App::Debug(true);
  const int madeBefore = Count(env, "Lists made: ");
  ui::Guarded<PreferencesWindow> open(w);
  const auto closed = Clock::now();
  w->Close();
  while (!open.isNull()) QApplication::processEvents(QEventLoop::AllEvents, 5);
  const double gone = Ms(closed);
  // Forwarding on, once the window has saved its General pane.
  rows::ForwardTo("me@nowhere.example", 25);
  ForwardTimer timer;
  Stalls stalls;
  stalls.Start();
  const auto started = Clock::now();
  timer.Start();
  const auto asked = [&] { return Count(env, "Collecting forwarding messages ON"); };
  double turns = -1;
  double made = -1;
  std::string madeLine;
  while ((turns < 0 || made < 0) && Ms(started) < 120000) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    if (turns < 0 && asked() >= 2) turns = Ms(started);
    if (made < 0 && Count(env, "Lists made: ", &madeLine) > madeBefore) made = Ms(closed);
  }
  Pump(200);
  const double stall = stalls.Stop();
  timer.Stop();
  App::Debug(false);
  std::printf("settings closed with %d rows (window gone after %.0f ms): the second forwarding turn asked %.0f ms "
              "after the timer's start; longest stall over its %d turns until the ratings' lists were made %.0f ms "
              "(target under %.0f ms: %s); the lists made on a worker %.0f ms after the close (\"%s\")\n",
              rows, gone, turns, asked(), stall, kStallTarget, stall < kStallTarget && turns >= 0 ? "met" : "NOT MET",
              made, madeLine.c_str());
  RemoveRowsAfter(lastListedKey);
  rows::SaveSettings([](auto& v) { v.SetOn(modGeneralSettings::kForwardEmail, false); });
  App::WaitForWork(std::chrono::steady_clock::now() + std::chrono::minutes(1));
}

// The "a" key on the filled list, which selects every row.
void SelectEveryRow(PreferencesWindow* w) {
  ui::ListBox* lb = w->Blacklist().List();
  Stalls stalls;
  stalls.Start();
  const auto t = Clock::now();
  lb->KeyDown("a");
  const double took = Ms(t);
  Pump(200);
  const double stall = stalls.Stop();
  std::printf("  the \"a\" key on its %d rows: %.1f ms, longest stall %.0f ms (target under %.0f ms: %s)\n",
              lb->RowCount(), took, stall, kStallTarget, stall < kStallTarget ? "met" : "NOT MET");
}

// The append as it was: a copy test over the whole list and a row per expression, on the
// window's thread.
void OneByOne(PreferencesWindow* w, int count, int listed) {
  ResetBlacklist(w);
  ui::ListBox* lb = w->Blacklist().List();
  const int before = lb->RowCount();
  const auto expressions = modSharedBlacklist::Expressions(Download(count, listed));
  Stalls stalls;
  stalls.Start();
  const auto t = Clock::now();
  for (const std::string& expression : expressions) {
    if (listentries::IsCopy(lb, expression)) continue;
    lb->AddRow("-1");
    lb->Cell(lb->LastIndex(), 1, expression);
  }
  const double took = Ms(t);
  Pump(200);
  std::printf("one by one, %6d expressions into %d: %5d rows added in %8.1f ms; longest stall %.0f ms\n", count,
              before, lb->RowCount() - before, took, stalls.Stop());
}

}  // namespace

int main(int argc, char** argv) {
  const bool oneByOne = argc > 1 && std::strcmp(argv[1], "--one-by-one") == 0;
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  TestEnv env;
  countriestest::BlacklistServer server{env.Root() / "http"};
  if (!server.Ready()) {
    std::fprintf(stderr, "the loopback HTTP server did not start\n");
    return 1;
  }
  server.PointAt("blacklist");

  constexpr int kListed = 1000;
  std::vector<int32_t> none;
  std::vector<modFilterLists::Row> rows;
  for (int i = 0; i < kListed; ++i) rows.push_back({modFilterLists::kNewKey, Expression(i)});
  modFilterLists::Save(modFilterLists::List::Blacklist, none, rows);

  auto lastKey =
      modDatabase::OpenPreferencesDatabase()->Query("SELECT max(expressionnumber) FROM BlacklistExpressions");
  const int64_t lastListedKey = lastKey && !lastKey->AtEnd() ? lastKey->IdxField(1).IntegerValue() : 0;

  PreferencesWindow* w = PreferencesWindow::PreferencesWindowInstance();
  w->ShowPane(3);
  Pump(200);
  // What the machine alone keeps the loop from answering: the floor of the stalls below.
  Stalls idle;
  idle.Start();
  Pump(1000);
  std::printf("the open window alone for 1 s: longest stall %.0f ms\n", idle.Stop());
  for (int count : {20000, 60000, 120000}) {
    Round(w, server, count, kListed);
    SelectEveryRow(w);
    CloseRound(w, lastListedKey);
    w = PreferencesWindow::PreferencesWindowInstance();
    w->ShowPane(3);
    Pump(200);
  }
  if (oneByOne) OneByOne(w, 20000, kListed);
  ForwardingRound(w, server, env, lastListedKey);
  return 0;
}
