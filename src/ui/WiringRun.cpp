#include "ui/WiringRun.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTimer>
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

// Said on the terminal and in the log, and in a window shown without waiting for it.
void Say(const std::string& text) {
  SayOnTheTerminal(text);
  ui::CurrentRunner().Tell({.title = "Brisko", .text = text, .icon = ui::BoxIcon::Warning});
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
  modBusy::SetTimer(true);
  QCoreApplication::processEvents();

  ReadDebugSwitch();
  LogStart(start);
  CheckAndUpgradeDataFiles();
  TellLastRunsUnrecordedSends();
  // What every rating reads is loaded before a relay listens: the first client's message costs
  // what any other does. The lists are made on a worker; the relays listen meanwhile, and their
  // ratings search the lists one by one until the lists' one-pass sets are made.
  modRatingHelper::LoadReferenceData();
  // Forwarding turns come only once the log knows its switch and the data files are checked
  // and upgraded: the start lets events through, and a turn may not come in between.
  if (m_forwarding) m_forwarding->Start();

  view.ShowStatus("ballyellow.png", nullptr);
  view.ShowBusyBar();
  QCoreApplication::processEvents();

  if (modHelpers::IsNetworkAvailable()) {
    view.SetSize();
    StartListeners(view);
  } else {
    view.ShowStatus("ballred.png", "Network unavailable!");
    m_bWaitingForNetwork = true;
    m_lastNetworkTest = std::chrono::steady_clock::now();
  }
  modBusy::SetTimer(false);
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
  view.ShowStatus("ballgreen.png", "Ready.");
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
  switch (platform::ProcessLock::LookAtFolder()) {
    case platform::ProcessLock::Look::Held:
      m_strReplacingLook.clear();
      m_strComingLook.clear();
      m_goneSince.reset();
      // The folder it holds put back: its loss ends as said, and a next one is said again.
      if (m_bSaidGone) {
        m_bSaidGone = false;
        Say("Brisko's data folder " + folder +
            " is back in its place. Nothing was written to it or sent while it was gone; Brisko goes on with it.");
      }
      return;
    case platform::ProcessLock::Look::Gone:
      m_strReplacingLook.clear();
      m_strComingLook.clear();
      // Said once it has been gone a second: one moved away and another put in its place at
      // once (a restore) is only replaced.
      if (!m_goneSince) m_goneSince = std::chrono::steady_clock::now();
      if (m_bSaidGone || std::chrono::steady_clock::now() - *m_goneSince < std::chrono::seconds(1)) return;
      m_bSaidGone = true;
      Say("Brisko's data folder " + folder +
          " is gone (moved away or deleted) while Brisko ran. Brisko writes nothing and sends nothing until a data "
          "folder is back in its place, then goes on with it; the mail clients' relays go on meanwhile, and a rating "
          "that needs the data files says that it failed.");
      return;
    case platform::ProcessLock::Look::LockFileTaken:
      EndForAnotherCopy("lost its lock: its lock file " + std::string(platform::ProcessLock::kProcessLockFile) +
                        " was deleted or replaced while Brisko ran, and another copy of Brisko took the one made again");
      return;
    case platform::ProcessLock::Look::Replaced:
      m_goneSince.reset();
      break;
  }
  // Taken only once nothing more is being put into it and its data files are there and whole:
  // a copy still being made (an empty folder made first, a file copied in pieces) is neither
  // taken half done, nor are its missing files made anew, nor is a file in it refused as damaged.
  const std::string look = platform::FolderLook(folder);
  if (look.empty() || look != m_strReplacingLook) {
    m_strReplacingLook = look;
    return;
  }
  if (look == m_strComingLook) return;  // found not whole as it stands: looked at again once it changes
  if (!modDatabase::DataFilesWhole()) {
    m_strComingLook = look;
    modLog::Log("The folder now at " + folder +
                " does not hold whole data files (preferences.data and brisko.data) yet: Brisko takes it once "
                "they are there.");
    return;
  }
  m_strReplacingLook.clear();
  m_strComingLook.clear();
  const std::string refusal = TakeOneCopyLock();
  if (refusal.empty()) {
    m_bSaidGone = false;
    modLog::Log("The data folder " + folder + " was replaced while Brisko ran; Brisko goes on with the one now there.");
    CheckAndUpgradeDataFiles();
    RestartListeners();
    Say("Brisko's data folder " + folder +
        " was replaced while Brisko ran. Nothing was written to it or sent since; Brisko now goes on with the "
        "folder in its place, its settings, queues and collected mail.");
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
