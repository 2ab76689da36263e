#include "core/Services.h"

#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>
#include <mutex>

#include "core/App.h"
#include "core/MainWindow.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "platform/MailMessage.h"
#include "platform/Regex.h"
#include "platform/Text.h"

namespace services {
namespace {

std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}

template <typename F>
F Get(const F& hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  return hook;
}

template <typename F>
void Set(F& hook, F value) {
  std::lock_guard<std::mutex> lock(HookMutex());
  hook = std::move(value);
}

// --- Stand-ins -------------------------------------------------------------------------

bool StandInValidateMessage(const std::string& raw) {
  if (raw.find("\r\n\r\n") == std::string::npos) return false;
  platform::MailMessage message(raw);
  return message.HeaderCount() >= 3;
}

bool StandInMarkedAsCountryFault(const std::string& text) {
  return text::Contains(text, "X-BRISKO-REASON: Country fault");
}

std::string StandInOnlyEmailAddress(const std::string& input) {
  static const platform::Regex bracketed("<(.*?)>", platform::RegexOptions{.greedy = false});
  static const platform::Regex bare("^([a-zA-Z0-9_\\-\\.]+)@([a-zA-Z0-9_\\-\\.]+)\\.([a-zA-Z]{2,4})$");
  std::string s = text::Trim(text::Lower(text::ReplaceAll(input, ",", "")));
  if (auto m = bracketed.Search(s)) return m->SubExpressionString(1);
  if (auto m = bare.Search(s)) return m->SubExpressionString(0);
  return "";
}

// Reads the forwarding switch; it cannot send, so it always ends in a status text.
class StandInForwarder : public Forwarder {
 public:
  bool Initialize() override {
    auto rs = modDatabase::OpenPreferencesDatabase()->Query("SELECT forwardemail FROM GeneralPreferences");
    if (!modDatabase::IsValidRSwRecord(rs)) {
      m_strStatus = "Forward, no messages to forward";
    } else if (rs->Field("forwardemail").IntegerValue() != 1) {
      m_strStatus = "Forward not requested for any account";
    } else {
      m_strStatus = "Error MX lookup Network error";
    }
    return false;
  }
  void ForwardEmail() override {}
  std::string Status() const override { return m_strStatus; }

 private:
  std::string m_strStatus;
};

// A fixed-size window with the error on one line and the hints below; no buttons.
class StandInErrorWindow : public QDialog {
 public:
  StandInErrorWindow() {
    setWindowTitle("Error");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    icon->setGeometry(12, 12, 32, 32);
    ErrorEditField = new QLineEdit(this);
    ErrorEditField->setObjectName("ErrorEditField");
    ErrorEditField->setReadOnly(true);
    ErrorEditField->setGeometry(56, 16, 312, 24);
    HintsEditField = new QPlainTextEdit(this);
    HintsEditField->setObjectName("HintsEditField");
    HintsEditField->setReadOnly(true);
    HintsEditField->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    HintsEditField->setGeometry(56, 52, 312, 96);
    setFixedSize(380, 160);
  }
  QLineEdit* ErrorEditField;
  QPlainTextEdit* HintsEditField;
};

void StandInShowErrorWindow(const std::string& errorText, const std::string& hintsText) {
  // Addressing the window yields the one that is open, or a new one.
  static QPointer<StandInErrorWindow> open;
  if (!open) open = new StandInErrorWindow;
  open->setAttribute(Qt::WA_DeleteOnClose);
  open->ErrorEditField->setText(QString::fromStdString(errorText));
  open->HintsEditField->setPlainText(QString::fromStdString(hintsText));
  open->exec();
}

// Closing it restarts the listeners and reloads the friends, as the settings window does.
class StandInPreferencesWindow : public QWidget {
 public:
  StandInPreferencesWindow() {
    setWindowTitle("Preferences");
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Settings are not available in this build.", this));
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    App::LoadFriends();
    if (MainWindow* w = MainWindow::Instance()) {
      w->StopAllServerSockets();
      w->StartAllServerSockets();
    }
    QWidget::closeEvent(event);
  }
};

void StandInShowPreferencesWindow() {
  static QPointer<StandInPreferencesWindow> window;
  if (!window) window = new StandInPreferencesWindow;
  window->show();
  window->raise();
}

void StandInShowAboutWindow() {
  static QPointer<QMessageBox> box;
  if (!box) {
    box = new QMessageBox(QMessageBox::Information, "About Brisko",
                          QString::fromStdString(App::LongVersion()), QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
  }
  box->show();
}

// --- Hooks -----------------------------------------------------------------------------

TextTest g_validateMessage = StandInValidateMessage;
TextTest g_markedAsCountryFault = StandInMarkedAsCountryFault;
TextMap g_onlyEmailAddress = StandInOnlyEmailAddress;
std::function<std::unique_ptr<ListeningSocket>()> g_serverSocketFactory;
std::function<std::unique_ptr<Forwarder>()> g_forwarderFactory = [] {
  return std::unique_ptr<Forwarder>(new StandInForwarder);
};
TwoTexts g_errorWindow = StandInShowErrorWindow;
std::function<void()> g_preferencesWindow = StandInShowPreferencesWindow;
std::function<void()> g_aboutWindow = StandInShowAboutWindow;
std::function<std::string()> g_reportAll = [] { return std::string("Failed."); };

}  // namespace

bool ValidateMessage(const std::string& raw) { return Get(g_validateMessage)(raw); }
void InstallValidateMessage(TextTest test) { Set(g_validateMessage, std::move(test)); }

bool MarkedAsCountryFault(const std::string& text) { return Get(g_markedAsCountryFault)(text); }
void InstallMarkedAsCountryFault(TextTest test) { Set(g_markedAsCountryFault, std::move(test)); }

std::string OnlyEmailAddress(const std::string& text) { return Get(g_onlyEmailAddress)(text); }
void InstallOnlyEmailAddress(TextMap map) { Set(g_onlyEmailAddress, std::move(map)); }

std::unique_ptr<ListeningSocket> NewServerSocket() {
  auto factory = Get(g_serverSocketFactory);
  return factory ? factory() : nullptr;
}
void InstallServerSocketFactory(std::function<std::unique_ptr<ListeningSocket>()> factory) {
  Set(g_serverSocketFactory, std::move(factory));
}

std::unique_ptr<Forwarder> NewForwarder() {
  auto factory = Get(g_forwarderFactory);
  return factory ? factory() : nullptr;
}
void InstallForwarderFactory(std::function<std::unique_ptr<Forwarder>()> factory) {
  Set(g_forwarderFactory, std::move(factory));
}

void ShowErrorWindow(const std::string& errorText, const std::string& hintsText) {
  Get(g_errorWindow)(errorText, hintsText);
}
void InstallErrorWindow(TwoTexts show) { Set(g_errorWindow, std::move(show)); }

void ShowPreferencesWindow() { Get(g_preferencesWindow)(); }
void InstallPreferencesWindow(std::function<void()> show) { Set(g_preferencesWindow, std::move(show)); }
void ShowAboutWindow() { Get(g_aboutWindow)(); }
void InstallAboutWindow(std::function<void()> show) { Set(g_aboutWindow, std::move(show)); }
std::string ReportAll() { return Get(g_reportAll)(); }
void InstallReportAll(std::function<std::string()> run) { Set(g_reportAll, std::move(run)); }

}  // namespace services
