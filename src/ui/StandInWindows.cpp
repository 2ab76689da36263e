/*
 * Builds plain error, settings and About windows and hands the functions that show them to the
 * core's services. Each function keeps a static QPointer to its window and makes a new one only
 * while that pointer is null. The windows are deleted on closing, which clears the pointer for the
 * next call. The error window holds its caller until it is closed; the other two return at once.
 */
#include "ui/StandInWindows.h"

#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

#include "core/App.h"
#include "core/Services.h"
#include "ui/MainWindow.h"

namespace ui {
namespace {

// A fixed-size window with the error on one line and the hints below; no buttons.
class StandInErrorWindow : public QDialog {
 public:
  StandInErrorWindow() {
    setWindowTitle("Error");
    // CustomizeWindowHint drops the default title bar buttons, so the close button is the one way
    // out offered there.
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
    // Leaves a margin of 12 right and below: 56 + 312 + 12 = 380 and 52 + 96 + 12 = 160.
    setFixedSize(380, 160);
  }
  QLineEdit* ErrorEditField;
  QPlainTextEdit* HintsEditField;
};

void StandInShowErrorWindow(const std::string& errorText, const std::string& hintsText) {
  // Addressing the window yields the one that is open, or a new one.
  static QPointer<StandInErrorWindow> open;
  if (!open) open = new StandInErrorWindow;
  // With this set, exec() deletes the dialog before it returns, so `open` must not be used after
  // it.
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
    // The base class accepts the event; the deletion on close follows from that.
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
  // A box still open is shown again as it is, its text not read anew.
  if (!box) {
    box = new QMessageBox(QMessageBox::Information, "About Brisko",
                          QString::fromStdString(App::LongVersion()), QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
  }
  box->show();
}

}  // namespace

// No window is made here, but at the first call that shows it.
void InstallStandInWindows() {
  services::InstallErrorWindow(StandInShowErrorWindow);
  services::InstallPreferencesWindow(StandInShowPreferencesWindow);
  services::InstallAboutWindow(StandInShowAboutWindow);
}

}  // namespace ui
