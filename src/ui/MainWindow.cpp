#include "ui/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QDateTime>
#include <QDesktopServices>
#include <QFont>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/App.h"
#include "core/Services.h"
#include "core/modAssert.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "platform/Folders.h"
#include "ui/modSystem.h"

namespace {

constexpr const char* kWebSite = "https://www.brisko.example/";
constexpr const char* kOnlineHelp = "https://www.brisko.example/installationandusemac.html";

constexpr int kWidth = modDatabase::kMainWindowWidth;
constexpr int kHeight = modDatabase::kMainWindowHeight;

// A picture area that reports mouse presses.
class Canvas : public QLabel {
 public:
  using QLabel::QLabel;
  std::function<void()> mouseDown;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (mouseDown) mouseDown();
    QLabel::mousePressEvent(event);
  }
};

// Pictures stand in the "images" folder beside the application; "" when missing.
std::filesystem::path FindPicture(const std::string& name) {
  const std::filesystem::path file = platform::ApplicationFolder() / "images" / name;
  std::error_code ec;
  return std::filesystem::exists(file, ec) ? file : std::filesystem::path();
}

// A status ball from the application folder, or a plain ball of its colour.
QPixmap BallPicture(const std::string& name, QColor colour) {
  QPixmap picture;
  auto file = FindPicture(name);
  if (!file.empty() && picture.load(QString::fromStdString(file.string()))) return picture;
  picture = QPixmap(16, 16);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(colour.darker(140));
  painter.setBrush(colour);
  painter.drawEllipse(QRectF(1.5, 1.5, 13, 13));
  return picture;
}

QPixmap LogoPicture(QSize size) {
  QPixmap picture;
  auto file = FindPicture("trelkbluesmall.png");
  if (!file.empty() && picture.load(QString::fromStdString(file.string()))) return picture;
  picture = QPixmap(size);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::TextAntialiasing);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(11);
  painter.setFont(font);
  painter.setPen(QColor(0x1E, 0x5A, 0xB4));
  // Clear of the busy bar, which reaches 10 pixels into the logo's area.
  painter.drawText(QRect(11, 0, size.width() - 11, 20), Qt::AlignLeft | Qt::AlignVCenter, "Brisko");
  return picture;
}

QColor BallColour(const std::string& picture) {
  if (picture == "ballgreen.png") return QColor(0x2E, 0xB8, 0x3C);
  if (picture == "ballyellow.png") return QColor(0xF2, 0xC5, 0x1F);
  return QColor(0xD9, 0x2B, 0x2B);
}

QString BuildDate() {
  QDate date = QDate::fromString(QString(__DATE__).simplified(), "MMM d yyyy");
  return QLocale::system().toString(date, QLocale::ShortFormat);
}

}  // namespace

MainWindow::MainWindow() {
  s_instance = this;
  CreateControls();
  CreateMenus();
}

MainWindow::~MainWindow() {
  if (m_forwardThread.joinable()) m_forwardThread.join();
  if (s_instance == this) s_instance = nullptr;
}

MainWindow* MainWindow::Instance() { return s_instance; }

void MainWindow::CreateControls() {
  setWindowTitle("Brisko SE");
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);

  auto* content = new QWidget(this);
  content->setFixedSize(kWidth, kHeight);
  setCentralWidget(content);

  auto* trelk = new Canvas(content);
  trelk->setObjectName("trelkCanvas");
  trelk->setGeometry(94, 9, 58, 36);
  trelk->setPixmap(LogoPicture(trelk->size()));
  trelk->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  trelk->setCursor(Qt::PointingHandCursor);
  trelk->mouseDown = [] { QDesktopServices::openUrl(QUrl(kWebSite)); };
  m_trelkCanvas = trelk;

  m_statusCanvas = new Canvas(content);
  m_statusCanvas->setObjectName("StatusCanvas");
  m_statusCanvas->setGeometry(8, 9, 18, 17);
  m_statusCanvas->setAlignment(Qt::AlignCenter);
  ShowStatus("ballred.png");

  m_progressBar = new QProgressBar(content);
  m_progressBar->setObjectName("MainProgressBar");
  m_progressBar->setGeometry(31, 8, 73, 20);
  m_progressBar->setRange(0, 100);
  m_progressBar->setValue(0);
  m_progressBar->setTextVisible(false);
  m_progressBar->hide();
  // The bar reaches into the logo's area; the logo stays readable above it.
  m_trelkCanvas->raise();

  m_timerProgressBar = new QTimer(this);
  m_timerProgressBar->setInterval(1000);
  connect(m_timerProgressBar, &QTimer::timeout, this, [this] { TimerProgressBar_Action(); });
  m_timerProgressBar->start();

  m_timerForward = new QTimer(this);
  m_timerForward->setInterval(30000);
  connect(m_timerForward, &QTimer::timeout, this, [this] { TimerForward_Action(); });
  m_timerForward->start();
}

void MainWindow::CreateMenus() {
  QMenu* file = menuBar()->addMenu("File");
  m_preferencesItem = file->addAction("Preferences...");
  m_preferencesItem->setMenuRole(QAction::PreferencesRole);
  m_aboutItem = file->addAction("About Brisko");
  m_aboutItem->setMenuRole(QAction::AboutRole);
  file->addSeparator();
  m_fileQuit = file->addAction("Quit");
  m_fileQuit->setShortcut(QKeySequence::Quit);
  m_fileQuit->setMenuRole(QAction::QuitRole);

  // The edit items belong to whichever window is in front; this one answers none.
  QMenu* edit = menuBar()->addMenu("Edit");
  for (const char* item : {"Undo", "", "Cut", "Copy", "Paste", "Clear", "", "Select All", "", "Paste Good",
                           "Paste Bad"}) {
    if (*item == '\0') {
      edit->addSeparator();
    } else {
      edit->addAction(item)->setEnabled(false);
    }
  }

  QMenu* help = menuBar()->addMenu("Help");
  m_onlineHelp = help->addAction("Online Help");

  connect(m_preferencesItem, &QAction::triggered, this, [this] { _PreferencesItem_Action(); });
  connect(m_aboutItem, &QAction::triggered, this, [this] { _AboutItem_Action(); });
  connect(m_fileQuit, &QAction::triggered, this, [this] { Quit(); });
  connect(m_onlineHelp, &QAction::triggered, this, [this] { _mnuOnlineHelp_Action(); });

  setFixedSize(kWidth, kHeight + menuBar()->sizeHint().height());
}

void MainWindow::ShowStatus(const char* picture) {
  m_strStatusPicture = picture;
  m_statusCanvas->setPixmap(BallPicture(picture, BallColour(picture)));
}

// --- Busy counter ------------------------------------------------------------------------

void MainWindow::SetTimer(bool value) { modBusy::SetTimer(value); }

int32_t MainWindow::TimerCount() { return modBusy::TimerCount(); }

void MainWindow::TimerProgressBar_Action() {
  if (modBusy::TimerCount() > 0) {
    m_progressBar->show();
    int value = m_progressBar->value() + 10;
    m_progressBar->setValue(value > 90 ? 0 : value);
  } else {
    m_progressBar->hide();
    m_progressBar->setValue(0);
  }
  QCoreApplication::processEvents();
}

// The run happens on a thread of its own; the timer comes back when it has ended.
void MainWindow::TimerForward_Action() {
  if (!modDatabase::CollectingForwardingMessages()) return;
  m_timerForward->stop();
  SetTimer(true);
  if (m_forwardThread.joinable()) m_forwardThread.join();
  m_forwardThread = std::jthread([this] {
    App::RunGuarded([] {
      std::unique_ptr<Forwarder> forwarder = services::NewForwarder();
      if (!forwarder) return;
      if (forwarder->Initialize()) {
        forwarder->ForwardEmail();
      } else {
        modLog::Log("Error forward Initialize(), " + forwarder->Status());
      }
    });
    SetTimer(false);
    QMetaObject::invokeMethod(this, [this] { m_timerForward->start(); }, Qt::QueuedConnection);
  });
}

// --- Start-up and quit -------------------------------------------------------------------

void MainWindow::Initialize() {
  const QDateTime start = QDateTime::currentDateTime();
  SetTimer(true);
  QCoreApplication::processEvents();

  {
    auto prefs = modDatabase::OpenPreferencesDatabase();
    modAssert::Assert(prefs->Connected(), "Error opening preferences database.");
    auto rs = prefs->Query("SELECT * FROM GeneralPreferences");
    if (modDatabase::IsValidRSwRecord(rs)) {
      App::Debug(modHelpers::TranslateIntegerToBinary(rs->Field("debug").IntegerValue()));
    }
    prefs->Close();
  }

  const QLocale locale = QLocale::system();
  modLog::Log(App::LongVersion() + ", Build Date: " + BuildDate().toStdString() + ", Start: " +
              locale.toString(start.date(), QLocale::LongFormat).toStdString() + " " +
              locale.toString(start.time(), QLocale::LongFormat).toStdString());

  {
    auto brisko = modDatabase::OpenBriskoDatabase();
    modAssert::Assert(brisko->Connected(), "Error opening Brisko database.");
    brisko->Close();
  }
  if (!modDatabase::ApplyNecessaryUpdates()) modLog::Log("Error, ApplyNecessaryUpdates()");

  ShowStatus("ballyellow.png");
  m_progressBar->show();
  m_progressBar->setMaximum(100);
  QCoreApplication::processEvents();

  if (modHelpers::IsNetworkAvailable()) {
    SetSize();
    StartAllServerSockets();
    ShowStatus("ballgreen.png");
    m_statusCanvas->setToolTip("Ready.");
  } else {
    ShowStatus("ballred.png");
    m_statusCanvas->setToolTip("Network unavailable!");
  }
  m_bInitialized = true;
  SetTimer(false);
}

bool MainWindow::OkToQuit() {
  bool ask = true;
  {
    auto prefs = modDatabase::OpenPreferencesDatabase();
    auto rs = prefs->Query("SELECT * FROM GeneralPreferences");
    if (modDatabase::IsValidRSwRecord(rs) && rs->Field("promptbeforeexit").IntegerValue() == 0) {
      ask = false;
    }
    prefs->Close();
  }
  if (!ask) return true;
  QMessageBox box(QMessageBox::Question, "", "Are you sure that you want to quit Brisko?",
                  QMessageBox::Yes | QMessageBox::No, this);
  return box.exec() == QMessageBox::Yes;
}

bool MainWindow::_FileQuit_Action() {
  if (!OkToQuit()) return true;
  DeInitializeAndQuit();
  return false;
}

void MainWindow::Quit() {
  // When the window lets the quit go on, the other windows are closed too and the
  // application ends with the last of them.
  if (!_FileQuit_Action()) QApplication::closeAllWindows();
}

void MainWindow::DeInitializeAndQuit() {
  StopAllServerSockets();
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

bool MainWindow::_mnuOnlineHelp_Action() {
  QDesktopServices::openUrl(QUrl(kOnlineHelp));
  return false;
}

// --- Position ----------------------------------------------------------------------------

void MainWindow::SaveSize() {
  auto prefs = modDatabase::OpenPreferencesDatabase();
  auto rs = prefs->Query("SELECT * FROM MainWindow");
  if (!modDatabase::IsValidRSwRecord(rs)) return;
  prefs->Execute("UPDATE MainWindow SET left = ?, top = ?, width = ?, height = ?",
                 {std::max(x(), 10), std::max(y(), 50), centralWidget()->width(), centralWidget()->height()});
  prefs->Commit();
}

void MainWindow::SetSize() {
  auto prefs = modDatabase::OpenPreferencesDatabase();
  auto rs = prefs->Query("SELECT * FROM MainWindow");
  if (!modDatabase::IsValidRSwRecord(rs)) return;
  move(std::max(static_cast<int>(rs->Field("left").IntegerValue()), 10),
       std::max(static_cast<int>(rs->Field("top").IntegerValue()), 50));
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  // The placement before start-up is the window system's, not the user's.
  if (m_bInitialized && isVisible()) SaveSize();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (m_bInitialized && isVisible()) SaveSize();
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::ActivationChange) modSystem::SetTransparency(this, isActiveWindow() ? 1.0 : 0.2);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (m_bQuitting) {
    event->accept();
    return;
  }
  // Closing the window any other way asks as Quit does.
  event->ignore();
  QTimer::singleShot(0, this, [this] { Quit(); });
}

// --- Listeners ---------------------------------------------------------------------------

void MainWindow::StartAllServerSockets() {
  auto db = modDatabase::OpenPreferencesDatabase();
  auto rs = db->Query("SELECT emailaddress, type FROM Accounts");
  if (!rs) return;
  for (; !rs->AtEnd(); rs->MoveNext()) {
    const std::string address = rs->Field("emailaddress").StringValue();
    switch (rs->Field("type").IntegerValue()) {
      case 0: AddPOPSocket(address, *db); break;
      case 1: AddPOPSSLSocket(address, *db); break;
      case 2: AddIMAPSocket(address, *db); break;
      case 3: AddIMAPSSLSocket(address, *db); break;
      default: break;
    }
  }
}

void MainWindow::AddPOPSocket(const std::string& a, platform::Database& db) { AddSocket(m_clsServerSocketsPOP, a, db); }
void MainWindow::AddPOPSSLSocket(const std::string& a, platform::Database& db) {
  AddSocket(m_clsServerSocketsPOPSSL, a, db);
}
void MainWindow::AddIMAPSocket(const std::string& a, platform::Database& db) { AddSocket(m_clsServerSocketsIMAP, a, db); }
void MainWindow::AddIMAPSSLSocket(const std::string& a, platform::Database& db) {
  AddSocket(m_clsServerSocketsIMAPSSL, a, db);
}

void MainWindow::AddSocket(SocketList& list, const std::string& emailAddress, platform::Database& db) {
  auto rs = db.Query(
      "SELECT type, localport, remoteserver, remoteport FROM Accounts WHERE emailaddress = ? AND enabled = 0",
      {emailAddress});
  if (!modDatabase::IsValidRSwRecord(rs)) return;
  std::unique_ptr<ListeningSocket> socket = services::NewServerSocket();
  if (socket) {
    socket->MinimumSocketsAvailable(2);
    socket->MaximumSocketsConnected(10);
    socket->Port(static_cast<int32_t>(rs->Field("localport").IntegerValue()));
    socket->EmailAddress(emailAddress);
    socket->ServerURL(rs->Field("remoteserver").StringValue());
    socket->ServerPort(static_cast<int32_t>(rs->Field("remoteport").IntegerValue()));
    socket->Type(static_cast<int32_t>(rs->Field("type").IntegerValue()));
    socket->Listen();
  }
  if (socket && socket->IsListening()) {
    list.push_back(std::move(socket));
  } else {
    modHelpers::ShowErrorDialog("Error listening.", emailAddress);
  }
}

void MainWindow::StopAllServerSockets() {
  for (SocketList* list :
       {&m_clsServerSocketsIMAP, &m_clsServerSocketsIMAPSSL, &m_clsServerSocketsPOP, &m_clsServerSocketsPOPSSL}) {
    while (!list->empty()) {
      if (list->front()->IsListening()) list->front()->StopListening();
      list->erase(list->begin());
    }
  }
}

size_t MainWindow::ServerSocketCount() const {
  return m_clsServerSocketsPOP.size() + m_clsServerSocketsPOPSSL.size() + m_clsServerSocketsIMAP.size() +
         m_clsServerSocketsIMAPSSL.size();
}
