#include "ui/WiringRun.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

#include "core/App.h"
#include "core/modAssert.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "platform/FileChanges.h"
#include "platform/Folders.h"
#include "platform/NamedLock.h"
#include "platform/Process.h"
#include "rating/modRatingHelper.h"
#include "relay/Listeners.h"
#include "reporting/ForwardTimer.h"
#include "reporting/modKeptOutcome.h"
#include "ui/Wiring.h"
#include "ui/windows/Runner.h"

namespace wiring {
namespace {

QString BuildDate() {
  QDate date = QDate::fromString(QString(__DATE__).simplified(), "MMM d yyyy");
  return QLocale::system().toString(date, QLocale::ShortFormat);
}

// The debug switch as the settings file holds it.
void ReadDebugSwitch() {
  const auto stored = modGeneralSettings::Current();
  if (stored->Has(modGeneralSettings::kDebug)) App::Debug(stored->On(modGeneralSettings::kDebug));
}

void LogStart(const QDateTime& start) {
  const QLocale locale = QLocale::system();
  modLog::Log(App::LongVersion() + ", Build Date: " + BuildDate().toStdString() + ", Start: " +
              locale.toString(start.date(), QLocale::LongFormat).toStdString() + " " +
              locale.toString(start.time(), QLocale::LongFormat).toStdString());
}

// Damaged and foreign data files are named and refused before the upgrades write to them.
void CheckAndUpgradeDataFiles() {
  modHelpers::ReportUnusableDataFiles();
  {
    auto brisko = modDatabase::OpenBriskoDatabase();
    modAssert::Assert(brisko->Connected(), "Error opening Brisko database.");
    brisko->Close();
  }
  if (!modDatabase::ApplyNecessaryUpdates()) modLog::Log("Error, ApplyNecessaryUpdates()");
}

// Said on the terminal and in the log.
void SayOnTheTerminal(const std::string& text) {
  modLog::Log(text);
  std::fprintf(stderr, "%s\n", text.c_str());
}

// The one window that says the data folder's state.
constexpr char kFolderPlace[] = "data folder";

// One pass of the work below at a time; a take while one runs has it go round once more.
std::atomic<bool> g_passRunning{false};
std::atomic<bool> g_passAgain{false};

// On a worker, never the window's thread: brisko.data settled with the records of what copies of
// it sent (at every take: the start, a folder put in place), then the copies held for it (by this
// process or another) added to it, at every take and whenever one is held that no pass has
// looked at.
void SettleAndAddHeldCopies(bool taken = false) {
  if (!taken && !modDatabase::CopiesWaiting()) return;
  g_passAgain = true;
  if (g_passRunning.exchange(true)) return;
  App::StartWork("the records and held copies of the data file", [](std::stop_token stop) {
    for (;;) {
      while (g_passAgain.exchange(false) && !stop.stop_requested()) {
        // What cannot be settled is said by the first turn or run that meets it.
        modDatabase::WriteFailure failure;
        if (modDatabase::SettleSends(failure)) modDatabase::AddHeldCopies();
      }
      g_passRunning = false;
      // One asked for between the last look and the end is not left waiting.
      if (!g_passAgain || stop.stop_requested() || g_passRunning.exchange(true)) return;
    }
  });
}

// What the last run could not record: logged in the start-up, before a forwarding turn can
// come, and said in a window.
void TellLastRunsUnrecordedSends() {
  const std::string note = modKeptOutcome::TakeNote();
  if (note.empty()) return;
  modLog::Log(note);
  ui::CurrentRunner().Tell({.title = "Brisko", .text = note, .icon = ui::BoxIcon::Warning});
}

// The data folder's path, for what is said.
std::string DataFolderName() {
  const auto preferences = platform::PreferencesFolder();
  return preferences ? (*preferences / "Brisko").string() : std::string("the data folder");
}

}  // namespace

void TellUnrecordedSends(bool window) {
  // Tried once more first: the folder may take them by now.
  const std::string text = modKeptOutcome::LeaveNote(modKeptOutcome::KeepHeld());
  if (text.empty()) return;
  SayOnTheTerminal(text);
  if (window && QGuiApplication::platformName() != QLatin1String("offscreen"))
    ui::CurrentRunner().MessageBox({.title = "Brisko", .text = text, .icon = ui::BoxIcon::Warning});
}

Run::Run() : Run(std::make_unique<ForwardTimer>()) {}

Run::Run(std::unique_ptr<ForwardTimer> forwarding)
    : m_listeners(std::make_unique<Listeners>()), m_forwarding(std::move(forwarding)) {}

Run::~Run() = default;

void Run::NetworkRetryInterval(std::chrono::milliseconds interval) { s_networkRetryMs = interval.count(); }

void Run::StartUp(ui::StatusView& view) {
  const QDateTime start = QDateTime::currentDateTime();
  m_view = &view;
  m_bWaitingForNetwork = false;
  m_networkTest.reset();
  modBusy::Busy busy;
  QCoreApplication::processEvents();

  ReadDebugSwitch();
  LogStart(start);
  CheckAndUpgradeDataFiles();
  TellLastRunsUnrecordedSends();
  SettleAndAddHeldCopies(true);
  // What every rating reads is loaded before a relay listens: the first client's message costs
  // what any other does. The lists are made on a worker; the relays listen meanwhile, and their
  // ratings search the lists one by one until the lists' one-pass sets are made.
  modRatingHelper::LoadReferenceData();
  // Forwarding turns come only once the log knows its switch and the data files are checked
  // and upgraded: the start lets events through, and a turn may not come in between.
  if (m_forwarding) m_forwarding->Start();

  ShowStatus(view, "ballyellow.png", nullptr);
  view.ShowBusyBar();
  QCoreApplication::processEvents();

  if (modHelpers::IsNetworkAvailable()) {
    view.SetSize();
    StartListeners(view);
  } else {
    ShowStatus(view, "ballred.png", "Network unavailable!");
    m_bWaitingForNetwork = true;
    m_lastNetworkTest = std::chrono::steady_clock::now();
  }
  busy.Release();
  if (m_forwarding) m_forwarding->CheckAddress();
  if (!m_watch) {
    m_watch = std::make_unique<QTimer>();
    QObject::connect(m_watch.get(), &QTimer::timeout, [this] { Watch(); });
    m_watch->start(1000);
  }
}

void Run::Watch() {
  DataFolderReplaced();
  if (m_listeners) m_listeners->ListenWhereFree();
}

void Run::StartListeners(ui::StatusView& view) {
  if (m_listeners) m_listeners->StartAllServerSockets();
  ShowStatus(view, "ballgreen.png", "Ready.");
}

void Run::ShowStatus(ui::StatusView& view, const char* picture, const char* helpTag) {
  m_strRunPicture = picture;
  if (helpTag != nullptr) m_strRunHelpTag = helpTag;
  if (!m_folderSaid.stopsWork.empty()) return view.ShowStatus("ballred.png", m_folderSaid.stopsWork.c_str());
  view.ShowStatus(picture, helpTag);
}

void Run::SayFolder(const std::string& title, const std::string& text, bool stopsWork) {
  if (stopsWork) {
    m_folderSaid.stopsWork = text;
    if (m_view != nullptr) m_view->ShowStatus("ballred.png", m_folderSaid.stopsWork.c_str());
  }
  if (text == m_folderSaid.last) return;
  m_folderSaid.last = text;
  SayOnTheTerminal(text);
  ui::CurrentRunner().Tell({.title = title, .text = text, .icon = ui::BoxIcon::Warning, .place = kFolderPlace});
}

void Run::FolderIsOursAgain() {
  m_folder = FolderInPlace{};
  if (!m_folderSaid.stopsWork.empty()) {
    m_folderSaid.stopsWork.clear();
    const std::string picture = m_strRunPicture, helpTag = m_strRunHelpTag;
    if (m_view != nullptr) ShowStatus(*m_view, picture.c_str(), helpTag.empty() ? nullptr : helpTag.c_str());
  }
  SettleAndAddHeldCopies(true);
}

void Run::RetryNetworkTest(ui::StatusView& view) {
  if (!m_bWaitingForNetwork) return;
  const auto now = std::chrono::steady_clock::now();
  if (m_networkTest) {
    const std::optional<bool> answer = m_networkTest->Result();
    if (!answer) return;  // still under way
    m_networkTest.reset();
    if (*answer) {
      m_bWaitingForNetwork = false;
      modLog::Log("Network available, starting the listeners.");
      StartListeners(view);
      return;
    }
  }
  if (now - m_lastNetworkTest < std::chrono::milliseconds(s_networkRetryMs.load())) return;
  m_lastNetworkTest = now;
  m_networkTest = std::make_unique<modHelpers::NetworkTest>();
}

void Run::StopForQuit() {
  if (m_listeners) m_listeners->StopAllServerSockets();
  if (m_forwarding) m_forwarding->Stop();  // no turn begins while the program ends
}

void Run::Forget(ui::StatusView& view) {
  if (m_view == &view) m_view = nullptr;
}

void Run::RestartListeners() {
  if (!m_listeners) return;
  // Listeners started by any way end the wait for a network.
  m_bWaitingForNetwork = false;
  m_networkTest.reset();
  if (m_view != nullptr) {
    StartListeners(*m_view);
  } else {
    m_listeners->StartAllServerSockets();
  }
}

void Run::DataFolderReplaced() {
  if (m_bLooking) return;
  m_bLooking = true;
  struct Done {
    bool& looking;
    ~Done() { looking = false; }
  } done{m_bLooking};
  const std::string folder = DataFolderName();
  const auto now = std::chrono::steady_clock::now();
  switch (platform::ProcessLock::LookAtFolder()) {
    case platform::ProcessLock::Look::Held:
      if (std::holds_alternative<FolderInPlace>(m_folder)) {
        SettleAndAddHeldCopies();  // held by a writer that met the folder away between two looks, or by another process
        return;
      }
      // The folder it holds put back: what was said of its absence ends, and is said to.
      if (!m_folderSaid.stopsWork.empty())
        SayFolder("Brisko: Data Folder Back",
                  "Brisko's data folder " + folder +
                      " is back in its place. Nothing was written to it or sent while it was gone; Brisko goes on "
                      "with it.",
                  false);
      FolderIsOursAgain();
      return;
    case platform::ProcessLock::Look::Gone: {
      // Said once it has been gone a second: one moved away and another put in its place at
      // once (a restore) is only replaced.
      if (!std::holds_alternative<FolderGone>(m_folder)) m_folder = FolderGone{now};
      FolderGone& gone = std::get<FolderGone>(m_folder);
      if (gone.said || now - gone.since < std::chrono::seconds(1)) return;
      gone.said = true;
      SayFolder("Brisko: Data Folder Gone",
                "Brisko's data folder " + folder +
                    " is gone (moved away or deleted) while Brisko ran. Brisko writes nothing and sends nothing until "
                    "a data folder is back in its place, then goes on with it; the mail clients' relays go on "
                    "meanwhile, and a rating that needs the data files says that it failed.",
                true);
      return;
    }
    case platform::ProcessLock::Look::LockFileTaken:
      EndForAnotherCopy("lost its lock: its lock file " + std::string(platform::ProcessLock::kProcessLockFile) +
                        " was deleted or replaced while Brisko ran, and another copy of Brisko took the one made again");
      return;
    case platform::ProcessLock::Look::Replaced: break;
  }
  // Taken only once nothing has changed in it for a whole second, whenever the looks fall (the
  // kernel's notices tell of every change in between; two looks tell where there are none), and
  // its data files are there and whole: a copy still being made (an empty folder made first, a
  // file copied in pieces, a sync client's writes) is neither taken half done, nor are its
  // missing files made anew, nor is a file in it refused as damaged.
  // One that a copy started since holds is that copy's, however busy it keeps the folder.
  if (platform::ProcessLock::HeldByAnother(folder))
    return EndForAnotherCopy("was replaced while Brisko ran, and another copy of Brisko runs on the folder in its place");
  if (!std::holds_alternative<FolderComing>(m_folder)) {
    m_folder = FolderComing{std::make_unique<platform::FolderWatch>(folder)};
    SayFolder("Brisko: Data Folder Replaced",
              "Another data folder stands in the place of Brisko's at " + folder +
                  " (a restore from a backup, say). Brisko takes it once preferences.data and brisko.data stand in "
                  "it whole and nothing in it has changed for a second; until then Brisko writes nothing and sends "
                  "nothing, and the mail clients' relays go on.",
              true);
  }
  FolderComing& coming = std::get<FolderComing>(m_folder);
  const uint64_t generation = coming.changes->Generation();
  const std::string look = platform::FolderLook(folder);
  if (look.empty() || look != coming.seenLook || (generation != 0 && generation != coming.seenGeneration)) {
    coming.seenLook = look;
    coming.seenGeneration = generation;
    coming.changeSeen = now;
    return;
  }
  if (now - coming.changeSeen < std::chrono::seconds(1)) return;
  const std::string checked = look + "#" + std::to_string(generation);
  if (checked != coming.checkedLook) {
    coming.notWhole = modDatabase::DataFilesNotWhole();
    // A change while the files were read is looked at again.
    if (coming.changes->Generation() != generation || platform::FolderLook(folder) != look) return;
    coming.checkedLook = checked;
    if (!coming.notWhole.empty())
      modLog::Log("The folder now at " + folder + " does not hold whole data files yet (" + coming.notWhole +
                  "): Brisko takes it once they are there.");
  }
  if (!coming.notWhole.empty()) {
    if (now - coming.changeSeen < kSayNotWholeAfter) return;
    SayFolder("Brisko: Data Folder Not Whole",
              "The data folder in the place of Brisko's at " + folder + " cannot be taken: " + coming.notWhole +
                  ". Brisko takes it as soon as preferences.data and brisko.data stand in it whole; until then it "
                  "writes nothing and sends nothing, and the mail clients' relays go on. Copy the missing or damaged "
                  "files in from a backup, or move this folder away and put Brisko's back.",
              true);
    return;
  }
  const std::string refusal = TakeOneCopyLock();
  if (refusal.empty()) {
    modLog::Log("The data folder " + folder + " was replaced while Brisko ran; Brisko goes on with the one now there.");
    CheckAndUpgradeDataFiles();
    FolderIsOursAgain();
    RestartListeners();
    SayFolder("Brisko: Data Folder Replaced",
              "Brisko's data folder " + folder +
                  " was replaced while Brisko ran. Nothing was written to it or sent since; Brisko now goes on with "
                  "the folder in its place, its settings, queues and collected mail.",
              false);
    return;
  }
  EndForAnotherCopy("was replaced while Brisko ran, and " +
                    (refusal == kAlreadyRunning ? std::string("another copy of Brisko runs on the folder in its place")
                                                : "the folder in its place cannot be used: " + refusal));
}

void Run::EndForAnotherCopy(const std::string& how) {
  StopForQuit();
  if (m_watch) m_watch->stop();
  // No window: one shown now would go with the process, and one waited for would keep the
  // relays' sessions and the scripting service from the copy that goes on.
  SayOnTheTerminal("Brisko's data folder " + DataFolderName() + " " + how +
                   ". Nothing was written to it or sent since; this copy of Brisko ends.");
  if (!platform::RequestTermination()) QCoreApplication::quit();
}

size_t Run::ServerSocketCount() const { return m_listeners ? m_listeners->ServerSocketCount() : 0; }

void Run::End() {
  m_watch.reset();
  m_view = nullptr;
  m_bWaitingForNetwork = false;
  m_networkTest.reset();
  m_listeners.reset();
  m_forwarding.reset();
}

}  // namespace wiring
