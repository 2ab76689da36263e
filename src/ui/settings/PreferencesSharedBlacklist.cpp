// The Blacklist pane's download of the maker's shared blacklist. The download, and the test of
// which expressions are new, run on a worker while the window stays usable; the new ones are
// then appended a slice of rows per turn of the event loop, so that the window answers between
// slices whatever the size of the download. A save of the list (or an export) first appends
// what is left; a close hands it to the list's save instead.
#include <QAbstractItemModel>
#include <QApplication>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <span>
#include <thread>

#include "core/modBusy.h"
#include "core/modLog.h"
#include "reporting/modSharedBlacklist.h"
#include "ui/settings/ListEntries.h"
#include "ui/settings/PreferencesWindow.h"

namespace {

// Rows per turn of the event loop: a few milliseconds of work, beside the view's own layout of
// the whole list after each slice.
constexpr size_t kRowsPerSlice = 2000;

}  // namespace

struct PreferencesWindow::SharedBlacklistDownload {
  // Entries that the user added or edited since the copy test ran (on the worker's snapshot of
  // the list), letter case folded: the slices still to come skip their copies. Only the rows
  // that changed are read, never the whole list again.
  QSet<QString> edited;
  bool appending = false;  // the download's own rows going in
  std::vector<std::string> pending;  // new expressions, appended from `next` on
  size_t next = 0;
  QMetaObject::Connection inserted;
  QMetaObject::Connection changed;
  ~SharedBlacklistDownload() {
    QObject::disconnect(inserted);
    QObject::disconnect(changed);
  }
  void Note(const ui::ListBox* lb, int first, int last) {
    if (appending) return;
    for (int row = std::max(first, 0); row <= last && row < lb->RowCount(); ++row) {
      edited.insert(lb->topLevelItem(row)->text(1).toCaseFolded());
    }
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
                                        [state, lb](const QModelIndex&, int first, int last) {
                                          state->Note(lb, first, last);
                                        });
  download->changed = QObject::connect(lb->model(), &QAbstractItemModel::dataChanged, lb,
                                       [state, lb](const QModelIndex& from, const QModelIndex& to) {
                                         state->Note(lb, from.row(), to.row());
                                       });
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
        [window, expressions = std::move(expressions)]() mutable {
          QApplication::restoreOverrideCursor();
          if (window) window->SharedBlacklistDownloaded(std::move(expressions));
        },
        Qt::QueuedConnection);
  });
}

void PreferencesWindow::SharedBlacklistDownloaded(std::vector<std::string> expressions) {
  if (!m_sharedBlacklistDownload) return;
  if (m_sharedBlacklistDownload->worker.joinable()) m_sharedBlacklistDownload->worker.join();  // it has ended
  m_sharedBlacklistDownload->pending = std::move(expressions);
  m_bBlacklistDirty = true;
  AppendSharedBlacklist(kRowsPerSlice);
}

void PreferencesWindow::AppendSharedBlacklist(size_t rows) {
  SharedBlacklistDownload* download = m_sharedBlacklistDownload.get();
  ui::ListBox* lb = BlacklistListBox();
  if (download == nullptr || download->worker.joinable() || lb == nullptr) return;
  const std::vector<std::string>& pending = download->pending;
  const size_t end = std::min(pending.size(), download->next + std::min(rows, pending.size()));
  std::span<const std::string> slice = std::span<const std::string>(pending).subspan(download->next, end - download->next);
  std::vector<std::string> kept;
  if (!download->edited.isEmpty()) {
    for (const std::string& entry : slice) {
      if (entry.empty() || !download->edited.contains(QString::fromStdString(entry).toCaseFolded())) kept.push_back(entry);
    }
    slice = kept;
  }
  download->appending = true;
  listentries::AppendRows(lb, slice);
  download->appending = false;
  download->next = end;
  if (end < pending.size()) {
    // The next slice on a timer of its own, so that the events that came meanwhile (input,
    // paints, other timers, the list's layout) are handled first.
    QTimer::singleShot(1, this, [this] { AppendSharedBlacklist(kRowsPerSlice); });
    return;
  }
  m_sharedBlacklistDownload.reset();
  if (ui::BevelButton* button = LoadtrelkBlacklistBevelButton()) button->setEnabled(true);
}

void PreferencesWindow::FinishSharedBlacklist() { AppendSharedBlacklist(SIZE_MAX); }

std::vector<std::string> PreferencesWindow::TakeSharedBlacklistRest() {
  std::vector<std::string> rest;
  SharedBlacklistDownload* download = m_sharedBlacklistDownload.get();
  // Still downloading: it goes on, and ends with the window.
  if (download == nullptr || download->worker.joinable()) return rest;
  for (size_t i = download->next; i < download->pending.size(); ++i) {
    const std::string& entry = download->pending[i];
    if (entry.empty() || !download->edited.contains(QString::fromStdString(entry).toCaseFolded())) rest.push_back(entry);
  }
  m_sharedBlacklistDownload.reset();
  if (ui::BevelButton* button = LoadtrelkBlacklistBevelButton()) button->setEnabled(true);
  return rest;
}
