// The Corvian pane on real-sized tables, offscreen. First a user who trains daily: 200,000 good
// and 200,000 bad words. The window opened on that pane (the longest the event loop did not
// answer until both lists were shown) and closed after one edit (the same until it had gone),
// while a relay's collector stores a message every few milliseconds: the longest a store took
// then, beside the longest without the window. Then 20,000 good and 20,000 bad words and 1,000
// training messages: times showing the window on that pane, training 100 selected messages as
// good, a save of an edited pane and a paste, each beside the data side alone (the same work
// without the window) as a baseline, and closing a window during a training of 800. Then
// 24,000 messages trained as good: a window opened while the training runs (the time to open,
// its lists disabled until their rows come), and a quit in its middle (how long the training
// takes to stop, what it stored, what the next start is told). A 10 ms timer on the event loop
// tells the longest time the window did not answer. With the heavy user's tables, 120 trainings
// from outside in a row (a mail client's brisko-script SRAT svrg, each asking the open pane to
// read its lists again): the most threads and memory meanwhile and how long after the last the
// lists came, beside the same trainings with the window closed. And the window's longest answer
// while a training from outside starts with an edit pending and brisko.data held by another
// program longer than a connection waits.
//
// Runs offscreen unless QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "EventLoop.h"
#include "WordTables.h"
#include "classifiers/ClassifierFixtures.h"
#include "classifiers/clsObfuscationChecker.h"
#include "classifiers/clsSpellChecker.h"
#include "classifiers/modCorvianLists.h"
#include "classifiers/modWordTables.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "platform/Database.h"
#include "support/TestEnv.h"
#include "ui/scripting/modScriptCommands.h"
#include "ui/settings/PreferencesLayout.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/windows/Desktop.h"
#include "ui/windows/Pictures.h"
#include "ui/windows/Runner.h"
#include "ui/windows/Window.h"

namespace {

using benchui::Clock;
using benchui::Ms;
using benchui::Pump;
using benchui::Stalls;

std::vector<std::string> Vocabulary(size_t count, size_t from = 0) {
  std::vector<std::string> words;
  for (size_t i = from; words.size() < count; ++i) {
    std::string w;
    for (size_t n = i + 26 * 26 * 26; n > 0; n /= 26) w += static_cast<char>('a' + n % 26);
    words.push_back(w);
  }
  return words;
}

// A relay's collector: stores a collected training message every 2 ms on a thread of its own and
// keeps the longest time a store took since the last Worst().
class Collector {
 public:
  Collector()
      : m_thread([this](std::stop_token stop) {
          for (int n = 0; !stop.stop_requested(); ++n) {
            const std::string id = "<c" + std::to_string(n) + "@example.com>";
            const auto start = Clock::now();
            modDatabase::SaveTrainingMessage("From: Sender <s@example.com>\r\nTo: bob@example.org\r\nSubject: note " +
                                                 std::to_string(n) + "\r\nMessage-ID: " + id +
                                                 "\r\nContent-Type: text/plain\r\n\r\nhello there\r\n",
                                             modDatabase::TrainingStatus::kCollected);
            const auto took = static_cast<int64_t>(Ms(start) * 1000);
            int64_t worst = m_worst.load();
            while (took > worst && !m_worst.compare_exchange_weak(worst, took)) {
            }
            m_stores.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  // The longest store since the last call, in milliseconds, and how many stores there were.
  double Worst() { return static_cast<double>(m_worst.exchange(0)) / 1000.0; }
  int Stores() { return m_stores.exchange(0); }

 private:
  std::atomic<int64_t> m_worst{0};
  std::atomic<int> m_stores{0};
  std::jthread m_thread;  // last
};

// The most threads and resident memory of the process while it lives, sampled every 5 ms.
class Peaks {
 public:
  Peaks()
      : m_thread([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::ifstream in("/proc/self/status");
            for (std::string line; std::getline(in, line);) {
              if (line.rfind("Threads:", 0) == 0) Raise(m_threads, std::atol(line.c_str() + 8));
              if (line.rfind("VmRSS:", 0) == 0) Raise(m_rssKb, std::atol(line.c_str() + 6));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  long Threads() const { return m_threads.load(); }
  double MB() const { return static_cast<double>(m_rssKb.load()) / 1024.0; }

 private:
  static void Raise(std::atomic<long>& peak, long now) {
    long was = peak.load();
    while (now > was && !peak.compare_exchange_weak(was, now)) {
    }
  }
  std::atomic<long> m_threads{0};
  std::atomic<long> m_rssKb{0};
  std::jthread m_thread;  // last
};

// 120 trainings as good from outside, one after the other on a thread of their own as the
// scripting service runs them, the event loop running meanwhile (each asks the window's thread to
// save and to read the lists again). The most threads and memory meanwhile.
struct Trainings {
  long threads;
  double mb;
};
Trainings TrainFromOutside(int round) {
  Peaks peaks;
  std::atomic<bool> done{false};
  std::thread script([&] {
    for (int i = 0; i < 120; ++i) {
      const std::string n = std::to_string(round * 1000 + i);
      modScriptCommands::SaveRatedAsGood("From: Sender <s" + n + "@example.com>\r\nTo: bob@example.org\r\nSubject: note " +
                                         n + "\r\nMessage-ID: <t" + n + "@example.com>\r\n\r\nmeeting agenda " +
                                         "minutes" + n + "\r\n");
    }
    done = true;
  });
  while (!done) QApplication::processEvents(QEventLoop::AllEvents, 5);
  script.join();
  return {peaks.Threads(), peaks.MB()};
}

// The pane with both word lists shown; the time it took.
void AwaitWordLists(PreferencesWindow* w) {
  while (w->Corvian().WordListsAwaited() || w->Corvian().TrainingMessagesAwaited())
    QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A heavy user's pane: the open and a close after one edit, the event loop's longest stall and a
// collector's longest store during each.
void HeavyUser() {
  constexpr size_t kWords = 200000;
  const std::vector<std::string> words = Vocabulary(2 * kWords, 100000);
  {
    auto db = modDatabase::OpenBriskoDatabase();
    db->Begin();
    for (size_t i = 0; i < 2 * kWords; ++i) {
      db->Execute(std::string("INSERT INTO ") + (i < kWords ? "GoodWords" : "BadWords") + " (word, weight) VALUES (?, ?)",
                  {words[i], static_cast<int64_t>(1 + i % 300)});
    }
    db->Commit();
  }
  // As a trained profile's file: it counts the changes to its word tables (the filter's first
  // save makes it).
  modWordTables::KeepCountingChanges();
  Collector collector;
  Pump(1000);
  collector.Worst();
  collector.Stores();
  Pump(2000);
  const double alone = collector.Worst();
  const int storesAlone = collector.Stores();
  // The data side alone: both lists read (and their totals written) on a thread, no window.
  const auto readsStart = Clock::now();
  {
    std::thread reads([] {
      modCorvianLists::LoadWordList(modCorvianLists::WordList::Good);
      modCorvianLists::LoadWordList(modCorvianLists::WordList::Bad);
    });
    reads.join();
  }
  const double readsAlone = collector.Worst();
  const double readsTook = Ms(readsStart);
  Pump(500);
  collector.Worst();
  const Trainings windowClosed = TrainFromOutside(0);

  Stalls stalls;
  stalls.Start();
  auto t = Clock::now();
  PreferencesWindow* w = PreferencesWindow::PreferencesWindowInstance();
  w->ShowPane(prefs_layout::kCorvianPage);
  QApplication::processEvents();
  const double shown = Ms(t);
  // The window's making (a cost of the first window of the program, whatever the lists hold)
  // apart from the time the lists came in.
  const double shownStall = stalls.Stop();
  stalls.Start();
  AwaitWordLists(w);
  const double lists = Ms(t);
  const double listsStall = stalls.Stop();
  const double openStall = std::max(shownStall, listsStall);
  const double openCollector = collector.Worst();
  std::printf("%d good and %d bad words: the window shown %.0f ms after the open began, both lists %.0f ms; longest "
              "stall %.0f ms (target: under 100 ms): %.0f ms until the window was shown, %.0f ms while the lists "
              "came\n",
              w->Corvian().GoodwordlistListBox()->RowCount(), w->Corvian().BadwordlistListBox()->RowCount(), shown,
              lists, openStall, shownStall, listsStall);
  Pump(500);
  collector.Worst();

  const Trainings windowOpen = TrainFromOutside(1);
  t = Clock::now();
  AwaitWordLists(w);
  std::printf("120 trainings from outside in a row: at most %ld threads and %.0f MB with the window open on these lists "
              "(%ld threads and %.0f MB with the window closed); the lists came %.0f ms after the last training\n",
              windowOpen.threads, windowOpen.mb, windowClosed.threads, windowClosed.mb, Ms(t));
  Pump(500);
  collector.Worst();

  // One edit: a stored word's weight.
  ui::ListBox* good = w->Corvian().GoodwordlistListBox();
  good->ListIndex(kWords / 2);
  w->Corvian().GoodwordWeightEditField()->Text("42");
  w->Corvian().GoodwordsEditButton()->click();
  const std::string edited = good->Cell(kWords / 2, 1);
  Pump(200);
  collector.Worst();
  stalls.Start();
  t = Clock::now();
  w->Close();
  QApplication::processEvents();
  while (PreferencesWindow::Current() != nullptr) QApplication::processEvents(QEventLoop::AllEvents, 5);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QApplication::processEvents();
  const double closed = Ms(t);
  const double closeStall = stalls.Stop();
  const double closeCollector = collector.Worst();
  auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT weight FROM GoodWords WHERE word = ?", {edited});
  const bool stored = rs && !rs->AtEnd() && rs->IdxField(1).IntegerValue() == 42;
  std::printf("close after one edit: %.0f ms (the edit %s); longest stall %.0f ms (target: under 100 ms)\n", closed,
              stored ? "stored" : "NOT stored", closeStall);
  std::printf("a relay's collector (%d stores in 2 s alone): longest store %.1f ms alone, %.1f ms while both lists were "
              "read without a window (in %.0f ms), %.1f ms during the open, %.1f ms during the close\n",
              storesAlone, alone, readsAlone, readsTook, openCollector, closeCollector);
  auto db = modDatabase::OpenBriskoDatabase();
  db->Execute("DELETE FROM GoodWords");
  db->Execute("DELETE FROM BadWords");
  db->Execute("DELETE FROM TrainingMessages");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);  // each figure as it comes
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  TestEnv env;
  std::error_code ec;
  std::filesystem::create_symlink(std::filesystem::path(BRISKO_BIN_DIR) / "images", env.AppFolder() / "images", ec);
  ui::ClearPictureCache();

  // A dictionary of 30,000 words; 20,000 of them in each word table; messages of 200 of them.
  std::mt19937 random(7);
  const std::vector<std::string> words = Vocabulary(30000);
  fixtures::WriteDictionary(env.AppFolder(), {.words = words, .articles = {}, .conjunctions = {},
                                              .prepositions = {}, .pronouns = {}, .verbs = {}});
  fixtures::WriteObfuscated(env.AppFolder(), {"viagra"});
  clsSpellChecker::Reload();
  clsObfuscationChecker::Reload();
  HeavyUser();
  benchdata::FillWordTables(words, 500, 4000, random);
  {
    auto db = modDatabase::OpenBriskoDatabase();
    db->Begin();
    std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
    for (int m = 0; m < 1000; ++m) {
      std::string body;
      for (int i = 0; i < 200; ++i) body += words[pick(random)] + (i % 12 == 11 ? "\r\n" : " ");
      const std::string subject = words[pick(random)] + " " + words[pick(random)] + " " + std::to_string(m);
      const std::string message = "From: Sender <s" + std::to_string(m) + "@example.com>\r\nTo: bob@example.org\r\n"
                                  "Subject: " + subject + "\r\nMessage-ID: <m" + std::to_string(m) +
                                  "@example.com>\r\nContent-Type: text/plain\r\n\r\n" + body + "\r\n";
      db->Execute(
          "INSERT INTO TrainingMessages (status, messagesubject, messagefrom, messageguid, messagecontent) "
          "VALUES (0, ?, ?, ?, ?)",
          {subject, "s" + std::to_string(m) + "@example.com", "<m" + std::to_string(m) + "@example.com>", message});
    }
    db->Commit();
  }

  // Baseline: the data side alone.
  auto t = Clock::now();
  modCorvianLists::LoadWordList(modCorvianLists::WordList::Good);
  modCorvianLists::LoadWordList(modCorvianLists::WordList::Bad);
  modCorvianLists::LoadTrainingMessages();
  const double loadData = Ms(t);

  Stalls stalls;
  stalls.Start();
  t = Clock::now();
  PreferencesWindow* w = PreferencesWindow::PreferencesWindowInstance();
  w->ShowPane(prefs_layout::kCorvianPage);
  AwaitWordLists(w);
  const double show = Ms(t);
  const double showStall = stalls.Stop();
  std::printf("window: %d good, %d bad words, %d training messages\n", w->Corvian().GoodwordlistListBox()->RowCount(),
              w->Corvian().BadwordlistListBox()->RowCount(), w->Corvian().TrainingListBox()->RowCount());
  std::printf("show the pane:            %8.1f ms (data side alone %.1f ms, ratio %.1f); longest stall %.0f ms\n", show,
              loadData, show / loadData, showStall);
  Pump(200);

  // A training from outside starts while the pane holds an edit and another program holds
  // brisko.data longer than a connection waits (6 s, past the 5 s of the busy time): the longest
  // the window did not answer from the training's start until the pane's edits, handed over,
  // could not be stored, which keeps the training from running; then until the window has them
  // back.
  {
    w->Corvian().RatingThresholdEditField()->Text("85");
    platform::Database holder(modDatabase::OpenBriskoDatabase()->DatabaseFile());
    holder.Connect();
    holder.Execute("BEGIN EXCLUSIVE");
    std::atomic<bool> begun{false}, trained{false};
    stalls.Start();
    const auto start = Clock::now();
    double begunAfter = 0;
    bool refused = false;
    std::thread script([&] {
      // TrainFromOutside's steps, timed apart.
      std::string failure;
      const bool edits = modCorvianLists::BeforeOutsideTraining(failure);
      begunAfter = Ms(start);
      begun = true;
      refused = !edits;
      if (edits)
        modCorvianLists::TrainOne("From: Sender <busy@example.com>\r\nTo: bob@example.org\r\nSubject: busy\r\n"
                                  "Message-ID: <busy@example.com>\r\n\r\nmeeting agenda minutes\r\n",
                                  modDatabase::TrainingStatus::kBad, false);
      modCorvianLists::AfterOutsideTraining(edits);
      trained = true;
    });
    while (!begun) QApplication::processEvents(QEventLoop::AllEvents, 5);
    const double startStall = stalls.Stop();
    while (Ms(start) < 6000) QApplication::processEvents(QEventLoop::AllEvents, 5);
    holder.Rollback();
    stalls.Start();
    while (!trained) QApplication::processEvents(QEventLoop::AllEvents, 5);
    script.join();
    AwaitWordLists(w);
    const double afterStall = stalls.Stop();
    std::printf("outside training starting with an edit pending, brisko.data busy 6 s: the edits' save given up "
                "after %.0f ms, the window's longest answer meanwhile %.0f ms (under 100 ms wanted); %s after "
                "%.0f ms, longest answer from then until the lists took edits again %.0f ms\n",
                begunAfter, startStall, refused ? "the training refused, the edits kept in the window," : "trained",
                Ms(start), afterStall);
    Pump(200);
  }

  // Training 100 selected messages as good.
  std::vector<int64_t> keys;
  for (int r = 100; r < 200; ++r) keys.push_back(std::stoll(w->Corvian().TrainingListBox()->Cell(r, 0)));
  t = Clock::now();
  modCorvianLists::TrainMessages(keys, modDatabase::TrainingStatus::kGood, false, false);
  const double trainData = Ms(t);
  w->Corvian().TrainingListBox()->ListIndex(0);
  for (int r = 1; r < 100; ++r) w->Corvian().TrainingListBox()->Selected(r, true);
  stalls.Start();
  t = Clock::now();
  w->Corvian().TrainGoodBevelButton()->click();
  while (w->Corvian().CorvianWorking()) QApplication::processEvents(QEventLoop::AllEvents, 5);
  AwaitWordLists(w);
  const double train = Ms(t);
  const double trainStall = stalls.Stop();
  std::printf("train 100 selected:       %8.1f ms (data side alone %.1f ms, ratio %.2f); longest stall %.0f ms\n",
              train, trainData, train / trainData, trainStall);

  // Saving after one edit: the row edited is written.
  w->Corvian().GoodwordlistListBox()->ListIndex(5);
  w->Corvian().GoodwordWeightEditField()->Text("42");
  w->Corvian().GoodwordsEditButton()->click();
  modCorvianLists::PaneEdits edits;
  edits.good.push_back({std::stoll(w->Corvian().GoodwordlistListBox()->Cell(5, 0)),
                        w->Corvian().GoodwordlistListBox()->Cell(5, 1), "42"});
  edits.threshold = "90";
  t = Clock::now();
  modCorvianLists::SaveWordEdits(edits);
  const double saveData = Ms(t);
  stalls.Start();
  t = Clock::now();
  w->SaveAllPaneData();
  const double save = Ms(t);
  const double saveStall = stalls.Stop();
  std::printf("save the edited pane:     %8.1f ms (data side alone %.1f ms, ratio %.2f); longest stall %.0f ms\n", save,
              saveData, save / saveData, saveStall);

  // Paste Good of a paragraph.
  std::string text;
  for (int i = 0; i < 50; ++i) text += words[i * 7] + " ";
  ui::SetClipboardText(text);
  stalls.Start();
  t = Clock::now();
  w->Corvian()._PasteGoodItem_Action();
  while (w->Corvian().CorvianWorking()) QApplication::processEvents(QEventLoop::AllEvents, 5);
  AwaitWordLists(w);
  const double paste = Ms(t);
  const double pasteStall = stalls.Stop();
  std::printf("paste 50 words:           %8.1f ms; longest stall %.0f ms\n", paste, pasteStall);

  // Sorting 20,000 good words by weight, a heading click.
  stalls.Start();
  t = Clock::now();
  w->Corvian().GoodwordlistListBox()->Sort(2);
  const double sort = Ms(t);
  const double sortStall = stalls.Stop();
  std::printf("sort 20,000 by weight:    %8.1f ms; longest stall %.0f ms\n", sort, sortStall);

  // Selecting every bad word with the key a and deleting them.
  stalls.Start();
  t = Clock::now();
  w->Corvian().BadwordlistListBox_KeyDown("a");
  w->Corvian().BadwordsDeleteButton()->click();
  const double remove = Ms(t);
  const double removeStall = stalls.Stop();
  std::printf("select all, delete %s bad:  %8.1f ms; longest stall %.0f ms\n",
              w->Corvian().BadwordsTotalEditField()->Text() == "0" ? "20,000" : "some", remove, removeStall);

  w->Close();
  QApplication::processEvents();

  // Closing a new window while it trains 800 messages as good: the close does not wait for the
  // training, which finishes in the background while the loop answers.
  Pump(200);
  w = PreferencesWindow::PreferencesWindowInstance();
  w->ShowPane(prefs_layout::kCorvianPage);
  AwaitWordLists(w);
  w->Corvian().TrainingListBox()->ListIndex(200);
  for (int r = 201; r < 1000; ++r) w->Corvian().TrainingListBox()->Selected(r, true);
  w->Corvian().TrainGoodBevelButton()->click();
  stalls.Start();
  t = Clock::now();
  w->Close();
  QApplication::processEvents();
  const double close = Ms(t);
  while (!App::WaitForWork(Clock::now())) QApplication::processEvents(QEventLoop::AllEvents, 5);
  const double trained = Ms(t);
  const double closeStall = stalls.Stop();
  std::printf("close while training 800: %8.1f ms (the training ended %.1f ms after the close began); "
              "longest stall %.0f ms\n",
              close, trained, closeStall);

  // A training of 24,000 messages as good: a window opened while it runs, then a quit in its middle.
  constexpr int kLong = 24000;
  {
    auto db = modDatabase::OpenBriskoDatabase();
    db->Begin();
    // Every message collected anew, its record of how the filter counts it gone too: each one
    // trained counts once more.
    db->Execute("UPDATE TrainingMessages SET status = 0");
    db->Execute("DELETE FROM TrainedMessages");
    std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
    for (int m = 1000; m < kLong; ++m) {
      std::string body;
      for (int i = 0; i < 200; ++i) body += words[pick(random)] + (i % 12 == 11 ? "\r\n" : " ");
      const std::string subject = words[pick(random)] + " " + std::to_string(m);
      const std::string id = "<m" + std::to_string(m) + "@example.com>";
      db->Execute("INSERT INTO TrainingMessages (status, messagesubject, messagefrom, messageguid, messagecontent) "
                  "VALUES (0, ?, 's@example.com', ?, ?)",
                  {subject, id,
                   "From: Sender <s@example.com>\r\nTo: bob@example.org\r\nSubject: " + subject + "\r\nMessage-ID: " +
                       id + "\r\nContent-Type: text/plain\r\n\r\n" + body + "\r\n"});
    }
    // Collected spam for the Report pane's buttons during the training.
    for (int m = 0; m < 200; ++m) {
      const std::string subject = "offer " + std::to_string(m);
      db->Execute("INSERT INTO ReportingMessages (status, messagesubject, messagefrom, messageguid, messagecontent) "
                  "VALUES (0, ?, 'spam@example.net', ?, ?)",
                  {subject, "<s" + std::to_string(m) + "@example.net>", "Subject: " + subject + "\r\n\r\nbuy now\r\n"});
      db->Execute("INSERT INTO ReportedTo VALUES (?, 'abuse@example.net')", {db->LastRowID()});
    }
    db->Commit();
  }
  auto count = [](const char* sql) {
    auto rs = modDatabase::OpenBriskoDatabase()->Query(sql);
    return rs && !rs->AtEnd() ? rs->IdxField(1).IntegerValue() : -1;
  };
  const int64_t hamBefore = count("SELECT ham FROM TotalMessages");
  w = PreferencesWindow::PreferencesWindowInstance();
  w->ShowPane(prefs_layout::kCorvianPage);
  AwaitWordLists(w);
  w->Corvian().TrainingListBox()->ListIndex(0);
  w->Corvian().TrainingListBox()->SelectEveryRow();
  const auto trainStart = Clock::now();
  w->Corvian().TrainGoodBevelButton()->click();
  stalls.Start();
  while (count("SELECT count(*) FROM TrainingMessages WHERE status = 1") == 0)
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  const double firstPiece = Ms(trainStart);
  w->Close();
  QApplication::processEvents();
  Pump(300);

  t = Clock::now();
  w = PreferencesWindow::PreferencesWindowInstance();
  w->ShowPane(prefs_layout::kCorvianPage);
  bool disabled = true;  // as the window opens, before what was read on workers comes
  for (QWidget* list :
       std::initializer_list<QWidget*>{w->Corvian().TrainingListBox(), w->Corvian().GoodwordlistListBox(),
                                       w->Corvian().BadwordlistListBox(), w->Report().ReportingListBox()}) {
    disabled = disabled && !list->isEnabled();
  }
  QApplication::processEvents();
  const double reopen = Ms(t);
  while (!w->Corvian().TrainingListBox()->isEnabled()) QApplication::processEvents(QEventLoop::AllEvents, 5);
  const double rows = Ms(t);
  Pump(3000);
  const double openStall = stalls.Stop();
  std::printf(
      "open during a training of %d: %8.1f ms, its lists %s; its %d training messages shown %.1f ms after "
      "the open began (the first piece was stored %.0f ms after the press); longest stall %.0f ms\n",
      kLong, reopen, disabled ? "disabled" : "NOT disabled", w->Corvian().TrainingListBox()->RowCount(), rows,
      firstPiece, openStall);

  // While it runs: previews of training messages and of collected spam, the Report pane's Delete
  // and Remove Deleted, and the General pane's Compress; each reads or writes brisko.data on a
  // worker, so the loop answers while a piece of the training holds the file.
  {
    ui::ScopedRunner scripted(std::make_unique<ui::ScriptedRunner>());
    auto* runner = dynamic_cast<ui::ScriptedRunner*>(&ui::CurrentRunner());
    const int64_t before = count("SELECT count(*) FROM TrainingMessages WHERE status = 1");
    stalls.Start();
    t = Clock::now();
    for (int row = 0; row < 20; ++row) {
      w->Corvian().TrainingListBox()->ListIndex(row * 50);
      Pump(50);
    }
    const double previewStall = stalls.Stop();
    w->ShowPane(prefs_layout::kReportPage);
    stalls.Start();
    for (int row = 0; row < 20; ++row) {
      w->Report().ReportingListBox()->ListIndex(row);
      Pump(50);
    }
    w->Report().ReportingListBox()->ListIndex(0);
    for (int row = 1; row < 100; ++row) w->Report().ReportingListBox()->Selected(row, true);
    const auto deleteStart = Clock::now();
    w->Report().DeleteMessageButton()->Action();
    while (w->Report().ReportWriting()) QApplication::processEvents(QEventLoop::AllEvents, 5);
    const double deleted = Ms(deleteStart);
    if (runner != nullptr) runner->boxAnswers = {ui::Button::Yes};
    const auto removeStart = Clock::now();
    w->Report().RemoveDeletedAbuseReportsBevelButton()->Action();
    while (w->Report().ReportWriting()) QApplication::processEvents(QEventLoop::AllEvents, 5);
    const double removed = Ms(removeStart);
    const double reportStall = stalls.Stop();
    w->ShowPane(prefs_layout::kGeneralPage);
    stalls.Start();
    const auto compressStart = Clock::now();
    w->General().CompressBriskoDatabaseBevelButton()->Action();
    while (!w->General().CompressBriskoDatabaseBevelButton()->isEnabled())
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    const double compressed = Ms(compressStart);
    const double compressStall = stalls.Stop();
    const int64_t during = count("SELECT count(*) FROM TrainingMessages WHERE status = 1") - before;
    std::printf(
        "during the training (%lld messages stored meanwhile): 20 training previews, longest stall %.0f ms; "
        "20 spam previews, Delete of 100 (%.0f ms) and Remove Deleted (%.0f ms, %d rows left), longest "
        "stall %.0f ms; Compress (%.0f ms), longest stall %.0f ms\n",
        static_cast<long long>(during), previewStall, deleted, removed, w->Report().ReportingListBox()->RowCount(),
        reportStall, compressed, compressStall);
    w->ShowPane(prefs_layout::kCorvianPage);
  }

  // The quit, as the end of the session asks for it: the training stops between two messages.
  const int64_t storedAtQuit = count("SELECT count(*) FROM TrainingMessages WHERE status = 1");
  t = Clock::now();
  App::RequestQuit();
  ui::CloseAllWindows();
  const bool ended = App::WaitForWork(Clock::now() + std::chrono::seconds(5));
  const double quit = Ms(t);
  const int64_t stored = count("SELECT count(*) FROM TrainingMessages WHERE status = 1");
  const int64_t waiting = count("SELECT count(*) FROM TrainingMessages WHERE status = 0");
  const int64_t ham = count("SELECT ham FROM TotalMessages") - hamBefore;
  const auto left = modCorvianLists::LeftUntrainedMessages();
  std::printf("quit in the middle: the training ended %.1f ms after the quit (%s); %lld of %d trained when the quit "
              "came, %lld stored in all (ham total +%lld, %s), %lld left untrained; the next start says %lld left "
              "(%s)\n",
              quit, ended ? "within the grace" : "NOT within the grace", static_cast<long long>(storedAtQuit), kLong,
              static_cast<long long>(stored), static_cast<long long>(ham), ham == stored ? "agreeing" : "NOT agreeing",
              static_cast<long long>(waiting), static_cast<long long>(left.good + left.bad),
              left.good + left.bad == waiting ? "agreeing" : "NOT agreeing");
  return 0;
}
