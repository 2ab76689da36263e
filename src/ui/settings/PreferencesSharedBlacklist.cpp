// The Blacklist pane's download of the maker's shared blacklist. The download, and the test of
// which expressions are new, run on a worker while the window stays usable; the new ones are
// appended in one change of the list when it ends.
#include <QAbstractItemModel>
#include <QApplication>
#include <QPointer>
#include <exception>
#include <thread>

#include "core/modBusy.h"
#include "core/modLog.h"
#include "reporting/modSharedBlacklist.h"
#include "ui/settings/ListEntries.h"
#include "ui/settings/PreferencesWindow.h"

struct PreferencesWindow::SharedBlacklistDownload {
  // Rows added or edited while the worker ran are not in its snapshot: the copy test is then
  // run again against the list as it stands.
  bool listEdited = false;
  QMetaObject::Connection inserted;
  QMetaObject::Connection edited;
  ~SharedBlacklistDownload() {
    QObject::disconnect(inserted);
    QObject::disconnect(edited);
  }
  std::jthread worker;  // last: a window that goes stops the download and waits for it
};

void PreferencesWindow::LoadtrelkBlacklistBevelButton_Action() {
  if (m_sharedBlacklistDownload) return;
  ui::ListBox* lb = BlacklistListBox();
  if (lb == nullptr) return;
  if (ui::BevelButton* button = LoadtrelkBlacklistBevelButton()) button->setEnabled(false);
  QApplication::setOverrideCursor(Qt::BusyCursor);
  modBusy::SetTimer(true);
  auto download = std::make_shared<SharedBlacklistDownload>();
  m_sharedBlacklistDownload = download;
  SharedBlacklistDownload* state = download.get();
  download->inserted = QObject::connect(lb->model(), &QAbstractItemModel::rowsInserted, lb,
                                        [state] { state->listEdited = true; });
  download->edited = QObject::connect(lb->model(), &QAbstractItemModel::dataChanged, lb,
                                      [state] { state->listEdited = true; });
  const QPointer<PreferencesWindow> window(this);
  const modSharedBlacklist::Source source = modSharedBlacklist::ConfiguredSource();
  download->worker = std::jthread([window, source, listed = listentries::Listed(lb)](std::stop_token stop) {
    std::vector<std::string> expressions;
    try {
      expressions = listentries::NewEntries(listed, modSharedBlacklist::Download(source, stop));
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
  const bool listEdited = m_sharedBlacklistDownload && m_sharedBlacklistDownload->listEdited;
  m_sharedBlacklistDownload.reset();  // the worker has ended: this joins at once
  if (ui::ListBox* lb = BlacklistListBox()) {
    listentries::AppendRows(
        lb, listEdited ? listentries::NewEntries(listentries::Listed(lb), expressions) : expressions);
  }
  m_bBlacklistDirty = true;
  if (ui::BevelButton* button = LoadtrelkBlacklistBevelButton()) button->setEnabled(true);
}
