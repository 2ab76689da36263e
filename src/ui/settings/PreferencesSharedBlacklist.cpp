// The Blacklist pane's download of the maker's shared blacklist. The download runs on a
// worker while the window stays usable; its new expressions are appended when it ends.
#include <QApplication>
#include <QPointer>
#include <exception>
#include <thread>

#include "core/modBusy.h"
#include "core/modLog.h"
#include "reporting/modSharedBlacklist.h"
#include "ui/settings/PreferencesWindow.h"

struct PreferencesWindow::SharedBlacklistDownload {
  std::jthread worker;  // last: a window that goes stops the download and waits for it
};

void PreferencesWindow::LoadtrelkBlacklistBevelButton_Action() {
  if (m_sharedBlacklistDownload) return;
  if (ui::BevelButton* button = LoadtrelkBlacklistBevelButton()) button->setEnabled(false);
  QApplication::setOverrideCursor(Qt::BusyCursor);
  modBusy::SetTimer(true);
  auto download = std::make_shared<SharedBlacklistDownload>();
  m_sharedBlacklistDownload = download;
  const QPointer<PreferencesWindow> window(this);
  const modSharedBlacklist::Source source = modSharedBlacklist::ConfiguredSource();
  download->worker = std::jthread([window, source](std::stop_token stop) {
    std::vector<std::string> expressions;
    try {
      expressions = modSharedBlacklist::Download(source, stop);
    } catch (const std::exception& e) {
      modLog::Log(std::string("Shared blacklist, download failed, ") + e.what());
    }
    modBusy::SetTimer(false);
    QMetaObject::invokeMethod(
        qApp,
        [window, expressions = std::move(expressions)] {
          QApplication::restoreOverrideCursor();
          if (window) window->SharedBlacklistDownloaded(expressions);
        },
        Qt::QueuedConnection);
  });
}

void PreferencesWindow::SharedBlacklistDownloaded(const std::vector<std::string>& expressions) {
  m_sharedBlacklistDownload.reset();  // the worker has ended: this joins at once
  if (ui::ListBox* lb = BlacklistListBox()) {
    for (const std::string& expression : expressions) {
      if (IsCopy(lb, expression)) continue;
      lb->AddRow("-1");
      lb->Cell(lb->LastIndex(), 1, expression);
    }
  }
  m_bBlacklistDirty = true;
  if (ui::BevelButton* button = LoadtrelkBlacklistBevelButton()) button->setEnabled(true);
}
