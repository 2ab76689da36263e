#include "ui/settings/SharedBlacklistPane.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QSet>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "core/App.h"
#include "core/modBusy.h"
#include "reporting/modSharedBlacklist.h"
#include "ui/settings/ListEntries.h"
#include "ui/windows/ListBox.h"

namespace {

// Rows per turn of the event loop: a few milliseconds of work, beside the view's own layout of
// the whole list after each slice.
constexpr size_t kRowsPerSlice = 2000;

}  // namespace

struct SharedBlacklistPane::Download {
  // Entries that the user added or edited since the copy test ran (on the worker's snapshot of
  // the list), letter case folded: the slices still to come skip their copies. Only the rows
  // that changed are read, never the whole list again.
  QSet<QString> edited;
  bool appending = false;  // the download's own rows going in
  std::vector<std::string> pending;  // new expressions, appended from `next` on
  size_t next = 0;
  QMetaObject::Connection inserted;
  QMetaObject::Connection changed;
  void Note(const ui::ListBox* lb, int first, int last) {
    if (appending) return;
    for (int row = std::max(first, 0); row <= last && row < lb->RowCount(); ++row) {
      edited.insert(QString::fromStdString(lb->Cell(row, 1)).toCaseFolded());
    }
  }
  // The download's worker, one the quit waits for; null once it has handed its rows over.
  std::shared_ptr<App::Work> worker;
  // A window that goes stops the download and waits for it.
  ~Download() {
    if (worker) {
      worker->RequestStop();
      worker->Wait();
    }
    QObject::disconnect(inserted);
    QObject::disconnect(changed);
  }
};

SharedBlacklistPane::SharedBlacklistPane(ui::Window& window, ListPane& blacklist)
    : SettingsPane(window), m_blacklist(blacklist) {
  m_blacklist.Receive({.finish = [this] { Finish(); }, .take = [this] { return TakeRest(); }});
}

SharedBlacklistPane::~SharedBlacklistPane() { m_blacklist.Receive({}); }

void SharedBlacklistPane::Bind() {
  On("LoadtrelkBlacklistBevelButton", &ui::BevelButton::Action, this,
     &SharedBlacklistPane::LoadtrelkBlacklistBevelButton_Action);
}

void SharedBlacklistPane::LoadtrelkBlacklistBevelButton_Action() {
  if (m_download) return;
  ui::ListBox* lb = m_blacklist.List();
  if (lb == nullptr) return;
  if (ui::BevelButton* button = LoadtrelkBlacklistBevelButton()) button->setEnabled(false);
  QApplication::setOverrideCursor(Qt::BusyCursor);
  auto busy = std::make_shared<modBusy::Busy>();
  auto download = std::make_shared<Download>();
  m_download = download;
  Download* state = download.get();
  download->inserted = QObject::connect(lb->model(), &QAbstractItemModel::rowsInserted, lb,
                                        [state, lb](const QModelIndex&, int first, int last) {
                                          state->Note(lb, first, last);
                                        });
  download->changed = QObject::connect(lb->model(), &QAbstractItemModel::dataChanged, lb,
                                       [state, lb](const QModelIndex& from, const QModelIndex& to) {
                                         state->Note(lb, from.row(), to.row());
                                       });
  const modSharedBlacklist::Source source = modSharedBlacklist::ConfiguredSource();
  download->worker = RunWork(
      "the download of the shared blacklist",
      [this, source, listed = listentries::Listed(lb), busy](std::stop_token stop) -> Done {
        struct Lower {  // as the download ends, also when it throws
          modBusy::Busy& busy;
          ~Lower() { busy.Release(); }
        } lower{*busy};
        auto expressions = std::make_shared<std::vector<std::string>>(
            listentries::NewEntries(listed, modSharedBlacklist::Download(source, stop)));
        auto troubles = std::make_shared<ListPane::Troubles>(
            ListPane::TroublesOf(modFilterLists::List::Blacklist, *expressions, stop));
        return [this, expressions, troubles](bool open) {
          if (open) Downloaded(std::move(*expressions), std::move(*troubles));
        };
      },
      [this](bool open) {
        QApplication::restoreOverrideCursor();
        if (open) DownloadEnded();
      });
}

void SharedBlacklistPane::Downloaded(std::vector<std::string> expressions, ListPane::Troubles troubles) {
  if (!m_download) return;
  if (m_download->worker) m_download->worker->Wait();  // it has posted its last call
  m_download->worker.reset();
  m_download->pending = std::move(expressions);
  m_blacklist.MarkChanged();
  Append(kRowsPerSlice);
  // Rows the checks leave out, or only backtracking searches, are said once for the download.
  m_blacklist.TellTroubles(std::move(troubles), "downloaded into");
}

void SharedBlacklistPane::DownloadEnded() {
  // A download that failed has no rows to hand over: the button takes a click again.
  if (!m_download || !m_download->worker) return;
  m_download->worker->Wait();
  m_download.reset();
  if (ui::BevelButton* button = LoadtrelkBlacklistBevelButton()) button->setEnabled(true);
}

void SharedBlacklistPane::Append(size_t rows) {
  Download* download = m_download.get();
  ui::ListBox* lb = m_blacklist.List();
  if (download == nullptr || download->worker != nullptr || lb == nullptr) return;
  const std::vector<std::string>& pending = download->pending;
  const size_t end = std::min(pending.size(), download->next + std::min(rows, pending.size()));
  std::span<const std::string> slice =
      std::span<const std::string>(pending).subspan(download->next, end - download->next);
  std::vector<std::string> kept;
  if (!download->edited.isEmpty()) {
    for (const std::string& entry : slice) {
      if (entry.empty() || !download->edited.contains(QString::fromStdString(entry).toCaseFolded()))
        kept.push_back(entry);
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
    QTimer::singleShot(1, Context(), [this] { Append(kRowsPerSlice); });
    return;
  }
  m_download.reset();
  if (ui::BevelButton* button = LoadtrelkBlacklistBevelButton()) button->setEnabled(true);
}

void SharedBlacklistPane::Finish() { Append(SIZE_MAX); }

std::vector<std::string> SharedBlacklistPane::TakeRest() {
  std::vector<std::string> rest;
  Download* download = m_download.get();
  // Still downloading: it goes on, and ends with the window.
  if (download == nullptr || download->worker != nullptr) return rest;
  for (size_t i = download->next; i < download->pending.size(); ++i) {
    const std::string& entry = download->pending[i];
    if (entry.empty() || !download->edited.contains(QString::fromStdString(entry).toCaseFolded()))
      rest.push_back(entry);
  }
  m_download.reset();
  if (ui::BevelButton* button = LoadtrelkBlacklistBevelButton()) button->setEnabled(true);
  return rest;
}
