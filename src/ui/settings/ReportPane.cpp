#include "ui/settings/ReportPane.h"

#include <algorithm>
#include <QCursor>
#include <QPainter>
#include <QMetaObject>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "core/App.h"
#include "core/WriteWatch.h"
#include "core/modDatabase.h"
#include "core/modGeneralPreferences.h"
#include "core/modHelpers.h"
#include "core/modPreferences.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"
#include "reporting/modComplaintRun.h"
#include "reporting/modSMTPSettings.h"
#include "ui/settings/SetExtendedTextProperty.h"
#include "ui/windows/Desktop.h"
#include "ui/windows/Pictures.h"
#include "ui/windows/Runner.h"

namespace {

const QColor kStripe(0xED, 0xF3, 0xFE);

// The numeric value of a text: its leading number, 0 for none.
int32_t NumberOf(const std::string& text) {
  return static_cast<int32_t>(std::strtoll(text::Trim(text).c_str(), nullptr, 10));
}

using modDatabase::ReportingStatus;

// Column 2 of a row holds the message's status as stored.
std::string StatusCell(ReportingStatus status) { return std::to_string(modDatabase::Stored(status)); }
bool HasStatus(const ui::ListBox* lb, int row, ReportingStatus status) {
  return NumberOf(lb->Cell(row, 2)) == modDatabase::Stored(status);
}

// A row that a run may report: waiting, left being sent by a run that ended without settling it
// (the next run sets it waiting again), or left unanswered (reported again only by choice).
bool Reportable(const ui::ListBox* lb, int row) {
  return HasStatus(lb, row, ReportingStatus::kWaiting) || HasStatus(lb, row, ReportingStatus::kSending) ||
         HasStatus(lb, row, ReportingStatus::kUnanswered);
}

// What the status field says of a complaint left unanswered (the yellow ball).
constexpr const char* kUnansweredText =
    "Sent; Brisko quit before the answer: it may have arrived.";

// A reported message's row shows the gray ball; no row, no "Reported " text.
void ShowReported(ReportPane& w, int32_t number, const std::string& subject) {
  ui::ListBox* list = w.ReportingListBox();
  for (int row = 0; row < list->RowCount(); ++row) {
    if (NumberOf(list->Cell(row, 0)) != number) continue;
    w.StatusEditField()->Text("Reported " + subject);
    list->Cell(row, 2, StatusCell(ReportingStatus::kReported));
    list->viewport()->update();
    return;
  }
}

}  // namespace

// A run of the pane: the worker that runs the shared complaint run, its stop, and the wait cursor
// that goes with it. The worker is one the quit waits for, on every way out.
struct ReportPane::ReportRun {
  std::stop_source stop;   // the Stop button: no further message
  std::stop_source abort;  // the window closes: the connection goes at once
  ui::WaitCursor cursor;
  std::shared_ptr<App::Work> worker;

  // A run still going is cut short, and its worker waited for, before the pane goes.
  ~ReportRun() {
    abort.request_stop();
    if (worker) worker->Wait();
  }
};

ReportPane::ReportPane(ui::Window& window, PaneFrame& frame) : SettingsPane(window), m_frame(frame) {}

// A run still going when the pane goes is stopped, and its worker joined, before its controls go.
ReportPane::~ReportPane() = default;

void ReportPane::Bind() {
  On("ReportingListBox", &ui::ListBox::CellBackgroundPaint, this, &ReportPane::ReportingListBox_CellBackgroundPaint);
  On("ReportingListBox", &ui::ListBox::CellTextPaint, this, &ReportPane::ReportingListBox_CellTextPaint);
  On("ReportingListBox", &ui::ListBox::Change, this, &ReportPane::ReportingListBox_Change);
  On("ReportingListBox", &ui::ListBox::CompareRows, this, &ReportPane::ReportingListBox_CompareRows);
  On("ReportingListBox", &ui::ListBox::KeyDown, this, &ReportPane::ReportingListBox_KeyDown);
  if (SmartSplitter* bar = SmartSplitter2()) bar->events.Open = [this] { SmartSplitter2_Open(); };
  On("ReportExcludedCheckBox", &ui::CheckBox::Action, this, &ReportPane::ReportExcludedCheckBox_Action);
  On("DeleteMessageButton", &ui::BevelButton::Action, this, &ReportPane::DeleteMessageButton_Action);
  On("ReportAllButton", &ui::BevelButton::Action, this, &ReportPane::ReportAllButton_Action);
  On("ReportingEditAbuseBevelButton", &ui::BevelButton::Action, this,
     &ReportPane::ReportingEditAbuseBevelButton_Action);
  On("RemoveDeletedAbuseReportsBevelButton", &ui::BevelButton::Action, this,
     &ReportPane::RemoveDeletedAbuseReportsBevelButton_Action);
  On("ReportSelectedButton", &ui::BevelButton::Action, this, &ReportPane::ReportSelectedButton_Action);
  On("StopReportingBevelButton", &ui::BevelButton::Action, this, &ReportPane::StopReportingBevelButton_Action);
  // A change of a setting is an edit of the pane.
  for (const char* box : {"ReportSpamvertizedURLsCheckbox", "SMTPServerUseLoginCheckBox", "SMTPServerUseSSLCheckBox"}) {
    m_window.Bind(box, &ui::CheckBox::Action, [this] { MarkChanged(); });
  }
  for (const char* field : {"SMTPServerEditField", "SMTPServerPortEditField", "SMTPServerUserNameEditField",
                            "SMTPServerPasswordEditField", "SMTPEmailAddressEditField"}) {
    m_window.Bind(field, &ui::EditField::TextChange, [this] { MarkChanged(); });
  }
  m_window.Bind("SMTPAbuseMessageEditField", &ui::TextArea::TextChange, [this] { MarkChanged(); });
}

void ReportPane::Load() {
  LoadReportingMessages();
  LoadReportingPreferences();
}

// --- Collected-spam list ----------------------------------------------------------------------

namespace {

// The collected spam as the list shows it: key, excluded flag, status, subject, sender. The
// messages' texts stay in the file: one is read when it is previewed.
std::vector<std::vector<std::string>> ReadReportingMessages(bool showExcluded) {
  std::vector<std::vector<std::string>> rows;
  auto db = modDatabase::OpenBriskoDatabase();
  db->ForEach(
      "SELECT messagenumber, excludedcountry, status, messagesubject, messagefrom FROM ReportingMessages "
      "WHERE ? OR excludedcountry IS NOT 1",
      {showExcluded}, [&rows](const std::vector<platform::DbValue>& row) {
        std::vector<std::string> cells;
        cells.reserve(row.size());
        for (const platform::DbValue& value : row) cells.push_back(value.StringValue());
        rows.push_back(std::move(cells));
      });
  db->Close();
  return rows;
}

// The status of every collected message, as stored.
std::map<int32_t, int64_t> ReadReportingStatuses() {
  std::map<int32_t, int64_t> statuses;
  auto db = modDatabase::OpenBriskoDatabase();
  db->ForEach("SELECT messagenumber, status FROM ReportingMessages", {},
              [&statuses](const std::vector<platform::DbValue>& row) {
                statuses[static_cast<int32_t>(row[0].IntegerValue())] = row[1].IntegerValue();
              });
  db->Close();
  return statuses;
}

// What All reports: every collected message the file holds as waiting, or as being sent by a
// run that ended without settling it (the run that comes sets it waiting again), in their order.
std::vector<int32_t> ReadWaiting(bool withExcluded) {
  std::vector<int32_t> numbers;
  auto db = modDatabase::OpenBriskoDatabase();
  db->ForEach("SELECT messagenumber FROM ReportingMessages WHERE status IN (?, ?) AND (? OR excludedcountry IS NOT 1) "
              "ORDER BY messagenumber",
              {modDatabase::Stored(ReportingStatus::kWaiting), modDatabase::Stored(ReportingStatus::kSending),
               withExcluded},
              [&numbers](const std::vector<platform::DbValue>& row) {
                numbers.push_back(static_cast<int32_t>(row[0].IntegerValue()));
              });
  db->Close();
  return numbers;
}

// The stored text and status of one collected message; nullopt without its row.
struct StoredMessage {
  std::string content;
  int64_t status = 0;
};
std::optional<StoredMessage> ReadReportingMessage(int32_t messageNumber) {
  std::optional<StoredMessage> message;
  auto db = modDatabase::OpenBriskoDatabase();
  auto rs = db->Query("SELECT messagecontent, status FROM ReportingMessages WHERE messagenumber = ?", {messageNumber});
  if (modDatabase::IsValidRSwRecord(rs))
    message = StoredMessage{rs->Field("messagecontent").StringValue(), rs->Field("status").IntegerValue()};
  db->Close();
  return message;
}

// The addresses a collected message was reported to.
std::vector<std::string> ReadReportedTo(int32_t messageNumber) {
  std::vector<std::string> addresses;
  auto db = modDatabase::OpenBriskoDatabase();
  auto rs = db->Query("SELECT abuseaddress FROM ReportedTo WHERE messagenumber = ?", {messageNumber});
  for (; rs != nullptr && !rs->AtEnd(); rs->MoveNext()) addresses.push_back(rs->Field("abuseaddress").StringValue());
  db->Close();
  return addresses;
}

// Marks the messages reported in one commit; false when nothing could be stored.
bool MarkReported(const std::vector<int32_t>& numbers) {
  platform::NamedLockGuard lock("protectbrisko");
  auto db = modDatabase::OpenBriskoDatabase();
  bool ok = db->Begin();
  for (int32_t number : numbers) {
    ok = ok && db->Execute("UPDATE ReportingMessages SET status = ? WHERE messagenumber = ?",
                           {modDatabase::Stored(ReportingStatus::kReported), number});
  }
  ok = ok && db->Commit();
  if (!ok) db->Rollback();
  db->Close();
  return ok;
}

}  // namespace

void ReportPane::LoadReportingMessages() {
  ui::ListBox* lb = ReportingListBox();
  lb->DeleteAllRows();
  const bool showExcluded = ReportExcludedCheckBox()->Value();
  const uint64_t load = ++m_nReportingLoads;
  // Read on a worker, shown when it comes (unless the list was loaded again meanwhile): a
  // training or another worker may be writing the file, and many thousands of rows take long.
  lb->setEnabled(false);
  LoadOnWorker("the read of the collected spam", [this, showExcluded, load] {
    auto rows = std::make_shared<const ReportingRows>(ReadReportingMessages(showExcluded));
    return [this, rows, load] { FillReportingList(rows, 0, load); };
  });
}

// The rows go into the list a piece per turn of the event loop, so that the window answers
// while thousands are added; the list is enabled with the last piece.
void ReportPane::FillReportingList(std::shared_ptr<const ReportingRows> rows, size_t from, uint64_t load) {
  constexpr size_t kRowsPerTurn = 1000;
  if (m_nReportingLoads != load) return;
  const size_t to = std::min(rows->size(), from + kRowsPerTurn);
  ReportingListBox()->AddRows(ReportingRows(rows->begin() + static_cast<ptrdiff_t>(from),
                                            rows->begin() + static_cast<ptrdiff_t>(to)));
  if (to < rows->size()) {
    Post([this, rows, to, load] { FillReportingList(rows, to, load); });
    return;
  }
  ReportingListBox()->setEnabled(true);
}

void ReportPane::DisplayReportingMessage(int32_t messageNumber) {
  // Read on a worker: a training may be writing the file. The text and the contacts shown stay
  // until the read comes, unless another row was chosen meanwhile; the contacts also when a
  // run has written them since.
  const uint64_t preview = ++m_nReportingPreviews;
  const uint64_t contacts = m_nAbuseListWrites, statuses = m_nStatusWrites;
  LoadOnWorker("the read of a collected spam", [this, messageNumber, preview, contacts, statuses] {
    return [this, messageNumber, content = ReadReportingMessage(messageNumber),
            addresses = ReadReportedTo(messageNumber), preview, contacts, statuses] {
      if (m_nReportingPreviews != preview) return;
      if (content) {
        ReportingPreviewEditField()->Text(content->content);
        // A status the pane wrote since the read began is newer than the one read.
        if (m_nStatusWrites == statuses) ShowStoredStatuses({{messageNumber, content->status}});
      }
      if (m_nAbuseListWrites == contacts) DisplayReportedTo(addresses);
    };
  });
}

void ReportPane::ShowStoredStatuses(const std::map<int32_t, int64_t>& statuses) {
  ui::ListBox* lb = ReportingListBox();
  for (int row = 0; row < lb->RowCount(); ++row) {
    const auto stored = statuses.find(NumberOf(lb->Cell(row, 0)));
    if (stored != statuses.end()) lb->Cell(row, 2, std::to_string(stored->second));
  }
  lb->viewport()->update();
  UpdateReportSelectedButton();
}

void ReportPane::DisplayReportedTo(const std::vector<std::string>& addresses) {
  ui::ListBox* lb = AbuseListbox();
  lb->DeleteAllRows();
  for (const std::string& address : addresses) lb->AddRow(address);
}

bool ReportPane::ReportingListBox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  if (row % 2 == 0) g.painter.fillRect(0, 0, g.width, g.height, kStripe);
  return false;
}

bool ReportPane::ReportingListBox_CellTextPaint(ui::Graphics& g, int row, int column, int, int) {
  if (column != 2) return false;
  ui::ListBox* lb = ReportingListBox();
  const bool flag = NumberOf(lb->Cell(row, 1)) != 0;
  ui::Picture picture;
  if (HasStatus(lb, row, ReportingStatus::kWaiting) || HasStatus(lb, row, ReportingStatus::kSending)) {
    picture = ui::LoadPicture(flag ? "ballredwflag.png" : "ballred.png");
  } else if (HasStatus(lb, row, ReportingStatus::kReported)) {
    picture = ui::LoadPicture(flag ? "ballgraywflag.png" : "ballgray.png");
  } else if (HasStatus(lb, row, ReportingStatus::kUnanswered)) {
    picture = ui::LoadPicture("ballyellow.png");  // it may have arrived
  }
  if (picture != nullptr) g.painter.drawPixmap(0, 0, *picture);
  return true;
}

bool ReportPane::ReportingListBox_CompareRows(int row1, int row2, int column, int& result) {
  if (column != 0) return false;
  ui::ListBox* lb = ReportingListBox();
  const int64_t a = NumberOf(lb->Cell(row1, 0));
  const int64_t b = NumberOf(lb->Cell(row2, 0));
  result = a > b ? 1 : (a < b ? -1 : 0);
  return true;
}

bool ReportPane::ReportingListBox_KeyDown(const std::string& key) {
  if (text::Equal(key, "a")) {
    ReportingListBox()->SelectEveryRow();
  }
  return true;
}

void ReportPane::UpdateReportSelectedButton() {
  ui::ListBox* lb = ReportingListBox();
  const int row = lb->ListIndex();
  ReportSelectedButton()->setEnabled(!ReportRunning() && !m_bReportWriting && lb->SelCount() == 1 && row != -1 &&
                                     Reportable(lb, row));
}

void ReportPane::ReportingListBox_Change() {
  ui::ListBox* lb = ReportingListBox();
  const int selected = lb->SelCount();
  if (selected > 1) return;
  if (selected == 1) {
    const int32_t number = NumberOf(lb->Cell(lb->ListIndex(), 0));
    DisplayReportingMessage(number);
    StatusEditField()->Text(HasStatus(lb, lb->ListIndex(), ReportingStatus::kUnanswered) ? kUnansweredText : "");
  } else {
    ++m_nReportingPreviews;  // a read under way is no longer shown
    ReportingPreviewEditField()->Text("");
    StatusEditField()->Text("");
    AbuseListbox()->DeleteAllRows();
  }
  UpdateReportSelectedButton();
}

void ReportPane::SmartSplitter2_Open() {
  if (SmartSplitter* bar = SmartSplitter2()) {
    bar->attach(ReportingListBox());
    bar->attach(ReportingPreviewEditField());
  }
}

void ReportPane::ReportWriteStarted() {
  m_bReportWriting = true;
  EnableReportControls(false);
}

void ReportPane::ReportWriteEnded() {
  m_bReportWriting = false;
  EnableReportControls(true);
}

void ReportPane::DeleteMessageButton_Action() {
  ui::ListBox* lb = ReportingListBox();
  if (lb->SelCount() == 0 || ReportRunning() || m_bReportWriting) return;
  std::vector<int32_t> numbers;
  for (int row = 0; row < lb->RowCount(); ++row) {
    if (lb->Selected(row)) numbers.push_back(NumberOf(lb->Cell(row, 0)));
  }
  // Written on a worker: a training may hold the file. The rows turn gray once it is stored.
  ReportWriteStarted();
  RunWork(
      "the delete of collected spam",
      [this, numbers](std::stop_token) {
        modDatabase::WriteWatch watch;
        const bool ok = MarkReported(numbers);
        const std::string why = ok              ? std::string()
                                : watch.Failed() ? watch.Text()
                                                 : modPreferences::GetPreferencesFolderItem("brisko.data")
                                                           .value_or(std::filesystem::path("brisko.data"))
                                                           .string() +
                                                       " could not be written.";
        return Done([this, numbers, why](bool open) {
          if (!why.empty()) {
            modHelpers::ShowErrorDialog("Error deleting abuse reports.", why + "\r\nNo message was deleted.\r\n");
            return;
          }
          if (!open) return;
          ++m_nStatusWrites;
          ui::ListBox* lb = ReportingListBox();
          const std::set<int32_t> marked(numbers.begin(), numbers.end());
          for (int row = 0; row < lb->RowCount(); ++row) {
            if (marked.count(NumberOf(lb->Cell(row, 0))) != 0) lb->Cell(row, 2, StatusCell(ReportingStatus::kReported));
          }
          lb->viewport()->update();
        });
      },
      [this](bool open) {
        if (open) ReportWriteEnded();
      });
}

void ReportPane::RemoveDeletedAbuseReportsBevelButton_Action() {
  if (ReportRunning() || m_bReportWriting) return;
  if (ui::AskYesNo("Remove deleted abuse reports?") != ui::Button::Yes) return;
  const bool showExcluded = ReportExcludedCheckBox()->Value();
  // Removed and read again on a worker; the list shows what stands once it comes.
  ReportWriteStarted();
  RunWork(
      "the removal of deleted spam",
      [this, showExcluded](std::stop_token) {
        modGeneralPreferences::RemoveDeletedReportingMessages();
        auto rows = std::make_shared<const ReportingRows>(ReadReportingMessages(showExcluded));
        return Done([this, rows](bool open) {
          if (!open) return;
          ReportingListBox()->DeleteAllRows();
          AbuseListbox()->DeleteAllRows();
          // A load read before the removal is not shown.
          FillReportingList(rows, 0, ++m_nReportingLoads);
          // The reload leaves no row selected: preview, status and contacts go with the selection.
          ReportingListBox_Change();
        });
      },
      [this](bool open) {
        if (open) ReportWriteEnded();
      });
}

// --- Reporting preferences --------------------------------------------------------------------

void ReportPane::ReportExcludedCheckBox_Action() {
  MarkChanged();
  ReportingListBox()->DeleteAllRows();
  LoadReportingMessages();
}

void ReportPane::ReportingEditAbuseBevelButton_Action() {
  SetExtendedTextProperty* window = SetExtendedTextProperty::SetExtendedTextPropertyInstance();
  window->SetEditField(SMTPAbuseMessageEditField());
  ui::CurrentRunner().RunModal(*window);
}

void ReportPane::LoadReportingPreferences() {
  const modSMTPSettings::ReportingSettings s = modSMTPSettings::Load();
  if (s.hasReportingRow) {
    ReportExcludedCheckBox()->Value(s.reportExcludedCountries);
    ReportSpamvertizedURLsCheckbox()->Value(s.reportSpamvertizedURLs);
  }
  if (s.hasServerRow) {
    SMTPServerEditField()->Text(s.name);
    SMTPServerUserNameEditField()->Text(s.userName);
    SMTPServerPasswordEditField()->Text(s.password);
    SMTPServerPortEditField()->Text(s.port);
    m_strLoadedSMTPPort = s.port;
    SMTPServerUseSSLCheckBox()->Value(s.useSSL);
    SMTPServerUseLoginCheckBox()->Value(s.useLogin);
    SMTPEmailAddressEditField()->Text(s.emailAddress);
    SMTPAbuseMessageEditField()->Text(s.abuseMessage);
  }
}

void ReportPane::Save() {
  if (!Changed()) return;
  MarkChanged(false);
  modSMTPSettings::ReportingSettings s;
  s.reportExcludedCountries = ReportExcludedCheckBox()->Value();
  s.reportSpamvertizedURLs = ReportSpamvertizedURLsCheckbox()->Value();
  s.name = SMTPServerEditField()->Text();
  s.userName = SMTPServerUserNameEditField()->Text();
  s.password = SMTPServerPasswordEditField()->Text();
  // A port that is none was said before the window went: the stored one stays.
  const std::string port = SMTPServerPortEditField()->Text();
  s.port = PortFieldTakes(port) ? port : m_strLoadedSMTPPort;
  s.useSSL = SMTPServerUseSSLCheckBox()->Value();
  s.useLogin = SMTPServerUseLoginCheckBox()->Value();
  s.emailAddress = SMTPEmailAddressEditField()->Text();
  s.abuseMessage = SMTPAbuseMessageEditField()->Text();
  modSMTPSettings::Save(s);
  m_strLoadedSMTPPort = s.port;
}

bool ReportPane::ValidateBeforeClose() {
  const std::string port = SMTPServerPortEditField()->Text();
  return port == m_strLoadedSMTPPort || PortFieldTakes(port) ||
         AskBeforeClose(m_frame, SMTPServerPortEditField(), "SMTP Server",
                        NoPortStays("The SMTP port", port, m_strLoadedSMTPPort.empty() ? "empty" : m_strLoadedSMTPPort));
}

// --- The report run ---------------------------------------------------------------------------

void ReportPane::ReportAllButton_Action() {
  m_bReportAll = true;
  ReportSpam();
}

void ReportPane::ReportSelectedButton_Action() {
  m_bReportAll = false;
  ReportSpam();
}

void ReportPane::StopReportingBevelButton_Action() {
  m_bStopReporting = true;
  if (m_reportRun) m_reportRun->stop.request_stop();
}

void ReportPane::EnableReportControls(bool enabled) {
  for (ui::BevelButton* b : {ReportAllButton(), DeleteMessageButton(), RemoveDeletedAbuseReportsBevelButton()}) {
    b->setEnabled(enabled);
  }
  ReportExcludedCheckBox()->setEnabled(enabled);
  UpdateReportSelectedButton();
}

void ReportPane::ReportSpam() {
  if (ReportRunning() || m_bReportWriting) return;  // one run at a time, and none while the list is written
  m_bStopReporting = false;
  ui::ListBox* lb = ReportingListBox();
  if (lb->SelCount() == 0 && !m_bReportAll) return;

  // The pane's values as they stand, saved or not.
  modComplaintRun::Settings settings;
  settings.server = SMTPServerEditField()->Text();
  settings.port = modHelpers::PortOf(SMTPServerPortEditField()->Text());
  settings.useSSL = SMTPServerUseSSLCheckBox()->Value();
  settings.useLogin = SMTPServerUseLoginCheckBox()->Value();
  settings.userName = SMTPServerUserNameEditField()->Text();
  settings.password = SMTPServerPasswordEditField()->Text();
  settings.sender = SMTPEmailAddressEditField()->Text();  // as typed
  settings.abuseMessage = SMTPAbuseMessageEditField()->Text();
  settings.reportURLs = ReportSpamvertizedURLsCheckbox()->Value();
  // A port the run cannot use as typed is said, not cut down to its leading digits.
  if (const std::string port = SMTPServerPortEditField()->Text(); !port.empty() && modHelpers::PortOf(port) == 0) {
    StatusEditField()->Text("Error Reporting, " + PortTakes("the SMTP port"));
    return;
  }
  // Selected: the rows chosen now, which the run takes if still unreported when it starts. All:
  // what the file holds as waiting, read on the worker. One whose end went unanswered (it may
  // have arrived) goes again only when the user selects it.
  std::optional<std::vector<int32_t>> chosen;
  if (!m_bReportAll) {
    chosen.emplace();
    for (int row = 0; row < lb->RowCount(); ++row) {
      if (lb->Selected(row) && Reportable(lb, row)) chosen->push_back(NumberOf(lb->Cell(row, 0)));
    }
  }
  const bool withExcluded = ReportExcludedCheckBox()->Value();

  pwSpam()->setVisible(true);
  StopReportingBevelButton()->setVisible(true);
  ClearAbuseQueue();
  auto run = std::make_shared<ReportRun>();
  m_reportRun = run;
  EnableReportControls(false);

  // Progress comes back as calls queued on the window, in the order the run makes them.
  auto post = [this](std::function<void()> call) { Post(std::move(call)); };
  modComplaintRun::Progress progress;
  progress.status = [post, this](const std::string& text) { post([this, text] { StatusEditField()->Text(text); }); };
  progress.clearContacts = [post, this] {
    post([this] {
      ++m_nAbuseListWrites;
      AbuseListbox()->DeleteAllRows();
    });
  };
  progress.contacts = [post, this](const std::vector<std::string>& rows) {
    post([this, rows] {
      ++m_nAbuseListWrites;
      for (const std::string& r : rows) AbuseListbox()->AddRow(r);
    });
  };
  progress.reported = [post, this](int32_t number, const std::string& subject) {
    post([this, number, subject] {
      ++m_nStatusWrites;
      ShowReported(*this, number, subject);
    });
  };

  run->worker = RunWork(
      "the complaint run",
      [settings = std::move(settings), chosen = std::move(chosen), withExcluded, progress,
       stop = run->stop.get_token(), abort = run->abort.get_token(), this](std::stop_token) -> Done {
        modComplaintRun::Run(settings, chosen ? *chosen : ReadWaiting(withExcluded), progress, stop, abort);
        // The list shows what the run left stored (a row it set waiting again, one it reported).
        return [this, statuses = ReadReportingStatuses()](bool open) {
          if (!open) return;
          ++m_nStatusWrites;
          ShowStoredStatuses(statuses);
        };
      },
      // Also when the run failed: the controls come back.
      [this](bool open) {
        if (open) ReportRunEnded();
      });
}

void ReportPane::ReportRunEnded() {
  if (m_reportRun == nullptr) return;  // already ended by StopReportRun
  m_reportRun.reset();  // its worker has posted its last call: the wait is short
  StopReportingBevelButton()->setVisible(false);
  pwSpam()->setVisible(false);
  EnableReportControls(true);
}

void ReportPane::StopReportRun() {
  if (m_reportRun == nullptr) return;
  m_bStopReporting = true;
  m_reportRun.reset();  // cut short and waited for
  if (pwSpam() != nullptr) pwSpam()->setVisible(false);
  if (StopReportingBevelButton() != nullptr) StopReportingBevelButton()->setVisible(false);
}

void ReportPane::ClearAbuseQueue() {
  // Closing the window during a run stops the run first.
  StopReportRun();
}
