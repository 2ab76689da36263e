#include "ui/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <filesystem>

#include "classifiers/modCorvianLists.h"
#include "core/Services.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "core/modLog.h"
#include "platform/Folders.h"
#include "ui/Wiring.h"
#include "ui/WiringRun.h"
#include "ui/modSystem.h"
#include "ui/settings/CorvianPane.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/windows/Controls.h"
#include "ui/windows/MenuBar.h"
#include "ui/windows/Pictures.h"
#include "ui/windows/Runner.h"

namespace {

using ui::ControlKind;

const ui::WindowDecl kLayout{.title = "Brisko SE", .width = modDatabase::kMainWindowWidth,
                             .height = modDatabase::kMainWindowHeight, .resizable = false, .minWidth = 64,
                             .minHeight = 32, .frame = ui::FrameKind::Document, .background = 0xFFFFFF,
                             .closeBox = false, .minimiseBox = true, .maximiseBox = false, .menuBar = true};

const ui::ControlDecl kControls[] = {
    {.kind = ControlKind::Canvas, .name = "trelkCanvas", .left = 94, .top = 9, .width = 58, .height = 36,
     .tabIndex = 0, .picture = "trelkbluesmall.png"},
    {.kind = ControlKind::Canvas, .name = "StatusCanvas", .left = 8, .top = 9, .width = 18, .height = 17,
     .tabIndex = 1, .picture = "ballred.png"},
    {.kind = ControlKind::ProgressBar, .name = "MainProgressBar", .left = 31, .top = 8, .width = 73, .height = 20,
     .tabIndex = 2, .visible = false, .maximum = 100, .value = 0},
};

// A training that an earlier run left unfinished (a quit, a kill) is told in the log, and in a
// box from the event loop that offers to finish it in the Corvian pane or to let it go; left for
// later, the next start asks again.
void TellLeftUntrained(QObject* context) {
  const modCorvianLists::LeftUntrained left = modCorvianLists::LeftUntrainedMessages();
  if (left.good + left.bad == 0) return;
  const std::string said = "Brisko ended during a training: " + CorvianPane::LeftUntrainedText(left.good, left.bad) +
                           " were left untrained; what it trained before stays trained.";
  modLog::Log(said);
  QTimer::singleShot(0, context, [said, left] {
    const ui::Button answer = ui::CurrentRunner().MessageBox(
        {.title = "Brisko",
         .text = said + "\r\n\r\nYes finishes that training in the Corvian pane of the settings window. No lets it "
                        "go: the messages stay there as collected. Cancel asks again at the next start (the pane's "
                        "Finish Training button offers it meanwhile).",
         .buttons = {ui::Button::Yes, ui::Button::No, ui::Button::Cancel},
         .icon = ui::BoxIcon::Question,
         .defaultButton = ui::Button::Yes});
    if (answer == ui::Button::Yes) {
      services::ShowPreferencesWindow();
      if (PreferencesWindow* window = PreferencesWindow::Current()) window->Corvian().FinishLeftTraining();
    } else if (answer == ui::Button::No) {
      if (modCorvianLists::DropLeftTraining())
        modLog::Log("The training left untrained was let go: " +
                    CorvianPane::LeftUntrainedText(left.good, left.bad) + ".");
    }
  });
}

}  // namespace

MainWindow::MainWindow(std::shared_ptr<ui::StatusRun> run) : m_run(std::move(run)) {
  s_instance = this;
  setObjectName("MainWindow");
  Layout();
  _CreateControls0();
  AddMenuHandlers();
}

MainWindow::~MainWindow() {
  if (m_run) m_run->Forget(*this);
}

MainWindow* MainWindow::Instance() { return s_instance.data(); }

MainWindow* MainWindow::MainWindowInstance() {
  MainWindow* open = Instance();
  return open != nullptr && !open->Closing() ? open : wiring::OpenStatusWindow();
}

void MainWindow::Layout() { ApplyLayout(kLayout); }

void MainWindow::_CreateControls0() {
  CreateControls(kControls);
  trelkCanvas()->setCursor(Qt::PointingHandCursor);
  trelkCanvas()->MouseDown = [this](int x, int y) { return trelkCanvas_MouseDown(x, y); };
  // The bar reaches into the logo's area; the logo stays in front of it.
  trelkCanvas()->raise();
  m_strStatusPicture = "ballred.png";

  m_timerProgressBar = new QTimer(this);
  m_timerProgressBar->setInterval(1000);
  connect(m_timerProgressBar, &QTimer::timeout, this, [this] { TimerProgressBar_Action(); });
  m_timerProgressBar->start();
}

// The four items reach this window while it is in front, and while another window without
// a handler of its own for them is (the settings window answers none of them).
void MainWindow::AddMenuHandlers() {
  const std::pair<const char*, std::function<bool()>> handlers[] = {
      {"PreferencesItem", [this] { return _PreferencesItem_Action(); }},
      {"AboutItem", [this] { return _AboutItem_Action(); }},
      {"FileQuit",
       [this] {
         Quit();
         return true;
       }},
      {"mnuOnlineHelp", [this] { return _mnuOnlineHelp_Action(); }},
  };
  for (const auto& [name, handler] : handlers) {
    AddMenuHandler(name, handler);
    ui::MainMenuBar::Instance().AddApplicationHandler(name, this, handler);
  }
}

ui::Canvas* MainWindow::trelkCanvas() const { return FindAs<ui::Canvas>("trelkCanvas"); }
ui::Canvas* MainWindow::StatusCanvas() const { return FindAs<ui::Canvas>("StatusCanvas"); }
ui::ProgressBar* MainWindow::MainProgressBar() const { return FindAs<ui::ProgressBar>("MainProgressBar"); }

QAction* MainWindow::MenuItem(const std::string& name) const {
  QMenuBar* bar = WindowMenuBar();
  return bar ? bar->findChild<QAction*>(QString::fromStdString(name)) : nullptr;
}

void MainWindow::ShowStatus(const char* picture, const char* helpTag) {
  m_strStatusPicture = picture;
  StatusCanvas()->Backdrop(ui::LoadPicture(picture));
  if (helpTag != nullptr) Find("StatusCanvas")->HelpTag(helpTag);
}

void MainWindow::ShowBusyBar() {
  MainProgressBar()->show();
  MainProgressBar()->Maximum(100);
}

// --- Busy counter ------------------------------------------------------------------------

void MainWindow::SetTimer(bool value) { modBusy::SetTimer(value); }

int32_t MainWindow::TimerCount() { return modBusy::TimerCount(); }

void MainWindow::TimerProgressBar_Action() {
  ui::ProgressBar* bar = MainProgressBar();
  if (modBusy::TimerCount() > 0) {
    bar->show();
    int value = bar->Value() + 10;
    bar->Value(value > 90 ? 0 : value);
  } else {
    bar->hide();
    bar->Value(0);
  }
  RetryNetworkTest();
  QCoreApplication::processEvents();
}

void MainWindow::NetworkRetryInterval(std::chrono::milliseconds interval) {
  wiring::Run::NetworkRetryInterval(interval);
}

void MainWindow::RetryNetworkTest() {
  if (m_run) m_run->RetryNetworkTest(*this);
}

// --- Start-up and quit -------------------------------------------------------------------

void MainWindow::Event_Open() { Initialize(); }

void MainWindow::Initialize() {
  if (m_run) m_run->StartUp(*this);
  m_bInitialized = true;
  // Told once the start-up is through: the events it lets through must not run the box.
  TellLeftUntrained(this);
}

bool MainWindow::OkToQuit() {
  // Asked unless the row holds 0.
  if (modGeneralSettings::Current()->Off(modGeneralSettings::kPromptBeforeExit)) return true;
  return ui::CurrentRunner().MessageBox({.text = "Are you sure that you want to quit Brisko?",
                                         .buttons = {ui::Button::Yes, ui::Button::No},
                                         .icon = ui::BoxIcon::Question}) == ui::Button::Yes;
}

bool MainWindow::_FileQuit_Action() {
  if (!OkToQuit()) return true;
  DeInitializeAndQuit();
  return false;
}

void MainWindow::Quit() {
  // The other windows close first, so that the settings window saves its panes; one that
  // stays open ends the quit.
  if (!ui::CloseAllWindows(this)) return;
  // When the window lets the quit go on, what is left closes and the application ends with
  // the last window.
  if (!_FileQuit_Action()) QApplication::closeAllWindows();
}

void MainWindow::DeInitializeAndQuit() {
  if (m_run) m_run->StopForQuit();
  QApplication::setQuitOnLastWindowClosed(true);
  m_bQuitting = true;
  close();
}

bool MainWindow::_PreferencesItem_Action() {
  services::ShowPreferencesWindow();
  return true;
}

bool MainWindow::_AboutItem_Action() {
  services::ShowAboutWindow();
  return true;
}

std::string MainWindow::HelpPageURL() {
  const std::filesystem::path page = platform::ApplicationFolder() / "help" / "index.html";
  return QUrl::fromLocalFile(QString::fromStdString(page.string())).toString().toStdString();
}

namespace {

// Where the desktop cannot open a page (no URL launcher), the user is told where the help page
// is, to open it by hand.
void OpenHelpPage(const std::string& url) {
  if (ui::CurrentRunner().OpenURL(url)) return;
  modLog::Log("Error opening " + url);
  const QString page = QUrl(QString::fromStdString(url)).toLocalFile();
  ui::MsgBox("No web browser could be opened for the help. Open this page in your web browser:\n\n" +
             page.toStdString());
}

}  // namespace

bool MainWindow::_mnuOnlineHelp_Action() {
  OpenHelpPage(HelpPageURL());
  return false;
}

bool MainWindow::trelkCanvas_MouseDown(int, int) {
  OpenHelpPage(HelpPageURL());
  return false;
}

// --- Position ----------------------------------------------------------------------------

void MainWindow::SaveSize() {
  modGeneralSettings::SaveMainWindowPlace(
      {std::max(x(), 10), std::max(y(), 50), Content()->width(), Content()->height()});
}

void MainWindow::SetSize() {
  const auto place = modGeneralSettings::MainWindowPlace();
  if (!place) return;
  move(std::max(place->left, 10), std::max(place->top, 50));
}

// The placement before start-up is the window system's, not the user's.
void MainWindow::Event_Moved() {
  if (m_bInitialized && isVisible()) SaveSize();
}

void MainWindow::Event_Resized() {
  if (m_bInitialized && isVisible()) SaveSize();
}

void MainWindow::Event_Activate() { modSystem::SetTransparency(this, 1.0); }
void MainWindow::Event_Deactivate() { modSystem::SetTransparency(this, 0.2); }

// Closing the window any other way than quitting asks as Quit does.
bool MainWindow::Event_CancelClose() {
  if (m_bQuitting) return false;
  QTimer::singleShot(0, this, [this] { Quit(); });
  return true;
}
