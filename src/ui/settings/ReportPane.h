#pragma once
// The Report-abuse pane: the collected spam, the reporting and SMTP settings, and the report
// run, which works on a worker thread and shows its progress through queued calls.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/settings/SettingsPane.h"
#include "ui/splitter/SmartSplitter.h"
#include "ui/windows/Controls.h"
#include "ui/windows/ListBox.h"

#define BRISKO_REPORT_PANE_CONTROLS(X)                       \
  X(ui::ListBox, ReportingListBox)                          \
  X(ui::ListBox, AbuseListbox)                              \
  X(ui::TextArea, ReportingPreviewEditField)                \
  X(ui::ProgressWheel, pwSpam)                              \
  X(ui::StaticText, StaticText2)                            \
  X(SmartSplitter, SmartSplitter2)                          \
  X(ui::CheckBox, ReportExcludedCheckBox)                   \
  X(ui::CheckBox, ReportSpamvertizedURLsCheckbox)           \
  X(ui::BevelButton, DeleteMessageButton)                   \
  X(ui::BevelButton, ReportAllButton)                       \
  X(ui::EditField, StatusEditField)                         \
  X(ui::EditField, SMTPServerEditField)                     \
  X(ui::GroupBox, SMTPServerGroupBox)                       \
  X(ui::EditField, SMTPServerPortEditField)                 \
  X(ui::EditField, SMTPServerUserNameEditField)             \
  X(ui::EditField, SMTPServerPasswordEditField)             \
  X(ui::EditField, SMTPEmailAddressEditField)               \
  X(ui::CheckBox, SMTPServerUseLoginCheckBox)               \
  X(ui::CheckBox, SMTPServerUseSSLCheckBox)                 \
  X(ui::StaticText, StaticText26)                           \
  X(ui::StaticText, StaticText27)                           \
  X(ui::StaticText, StaticText28)                           \
  X(ui::StaticText, StaticText29)                           \
  X(ui::StaticText, StaticText36)                           \
  X(ui::StaticText, StaticText35)                           \
  X(ui::StaticText, StaticText38)                           \
  X(ui::StaticText, StaticText39)                           \
  X(ui::StaticText, StaticText40)                           \
  X(ui::BevelButton, ReportingEditAbuseBevelButton)         \
  X(ui::BevelButton, RemoveDeletedAbuseReportsBevelButton)  \
  X(ui::BevelButton, ReportSelectedButton)                  \
  X(ui::BevelButton, StopReportingBevelButton)              \
  X(ui::TextArea, SMTPAbuseMessageEditField)                \
  X(ui::Canvas, Canvas1)                                    \
  X(ui::Canvas, Canvas2)

class ReportPane final : public SettingsPane {
 public:
  ReportPane(ui::Window& window, PaneFrame& frame);
  ~ReportPane() override;

  BRISKO_REPORT_PANE_CONTROLS(BRISKO_PANE_ACCESSOR)

  void Bind() override;
  // The collected spam, then the settings.
  void Load() override;
  // The reporting and SMTP settings (the collected spam is written as it is changed).
  void Save() override;
  // An SMTP port that will not be stored as it shows is said; false goes back to the field.
  bool ValidateBeforeClose() override;
  // The window loads the two parts as steps of their own.
  void LoadReportingMessages();
  void LoadReportingPreferences();
  // After a training: the collected spam (the settings keep their edits).
  void Reload() override { LoadReportingMessages(); }
  // Closing the window: a run in progress stops first.
  void ClearAbuseQueue();
  void Closed() override { ClearAbuseQueue(); }

  // True while a report run works on its worker.
  bool ReportRunning() const { return m_reportRun != nullptr; }
  // True while Delete or Remove Deleted writes the collected spam on a worker.
  bool ReportWriting() const { return m_bReportWriting; }

  bool ReportingListBox_CellBackgroundPaint(ui::Graphics& g, int row, int column);
  bool ReportingListBox_CellTextPaint(ui::Graphics& g, int row, int column, int x, int y);
  void ReportingListBox_Change();
  bool ReportingListBox_CompareRows(int row1, int row2, int column, int& result);
  bool ReportingListBox_KeyDown(const std::string& key);
  void SmartSplitter2_Open();
  void ReportExcludedCheckBox_Action();
  void DeleteMessageButton_Action();
  void ReportAllButton_Action();
  void ReportSelectedButton_Action();
  void StopReportingBevelButton_Action();
  void RemoveDeletedAbuseReportsBevelButton_Action();
  void ReportingEditAbuseBevelButton_Action();

 private:
  struct ReportRun;
  using ReportingRows = std::vector<std::vector<std::string>>;
  void FillReportingList(std::shared_ptr<const ReportingRows> rows, size_t from, uint64_t load);
  void DisplayReportingMessage(int32_t messageNumber);
  void DisplayReportedTo(const std::vector<std::string>& addresses);
  // The status cells of the rows of those messages, as stored, and Selected with them.
  void ShowStoredStatuses(const std::map<int32_t, int64_t>& statuses);
  void ReportSpam();
  // Delete and Remove Deleted: the controls that start a run or change the list stay disabled
  // while the write is on its worker.
  void ReportWriteStarted();
  void ReportWriteEnded();
  // Stops a run in progress and waits for its worker.
  void StopReportRun();
  // Back on the GUI thread when the run's worker has ended.
  void ReportRunEnded();
  // The buttons that start a run or change the list, enabled while no run works.
  void EnableReportControls(bool enabled);
  void UpdateReportSelectedButton();

  PaneFrame& m_frame;
  std::shared_ptr<ReportRun> m_reportRun;
  bool m_bReportAll = false;
  bool m_bStopReporting = false;
  // Counts the loads of the collected spam: a read on a worker is shown only if no load came after.
  uint64_t m_nReportingLoads = 0;
  // The chosen message's text and contacts are read on a worker: counts the reads, so that only
  // the last one is shown; the contacts also not after a run has written the list meanwhile.
  uint64_t m_nReportingPreviews = 0;
  uint64_t m_nAbuseListWrites = 0;
  uint64_t m_nStatusWrites = 0;  // the status cells the pane wrote: a read begun before shows none
  bool m_bReportWriting = false;
  std::string m_strLoadedSMTPPort;  // kept by a save while the port field holds no port
};
