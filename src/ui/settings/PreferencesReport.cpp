// The report-abuse pane: collected spam, reporting runs and the SMTP settings.
// (Empty bodies are stand-ins until the pane is written.)
#include "ui/settings/PreferencesWindow.h"
#include "ui/settings/SetExtendedTextProperty.h"
#include "ui/splitter/SmartSplitter.h"
#include "ui/windows/Runner.h"
#include "reporting/clsAbuseQueueItem.h"

// Connects the reporting pane's controls to the window's state. Opening the splitter ties the
// message list and its preview to one bar, and the edit button hands the abuse message field to a
// modal window. Typing in that field raises m_bReportingDirty, which the save tests and lowers
// again.
bool PreferencesWindow::ReportingListBox_CellBackgroundPaint(ui::Graphics&, int, int) {
  return false;
}
bool PreferencesWindow::ReportingListBox_CellTextPaint(ui::Graphics&, int, int, int, int) {
  return false;
}
void PreferencesWindow::ReportingListBox_Change() {}
// The int& result is left unwritten, so a caller must not read it after the false return.
bool PreferencesWindow::ReportingListBox_CompareRows(int, int, int, int&) {
  return false;
}
bool PreferencesWindow::ReportingListBox_KeyDown(const std::string&) {
  return false;
}
void PreferencesWindow::SmartSplitter2_Open() {
  // Without a splitter nothing is attached; the list goes in before the preview.
  if (SmartSplitter* bar = SmartSplitter2()) {
    bar->attach(ReportingListBox());
    bar->attach(ReportingPreviewEditField());
  }
}
void PreferencesWindow::ReportExcludedCheckBox_Action() {}
void PreferencesWindow::ReportSpamvertizedURLsCheckbox_Action() {}
void PreferencesWindow::DeleteMessageButton_Action() {}
void PreferencesWindow::ReportAllButton_Action() {}
void PreferencesWindow::ReportSelectedButton_Action() {}
void PreferencesWindow::StopReportingBevelButton_Action() {}
void PreferencesWindow::RemoveDeletedAbuseReportsBevelButton_Action() {}
void PreferencesWindow::ReportingEditAbuseBevelButton_Action() {
  SetExtendedTextProperty* window = SetExtendedTextProperty::SetExtendedTextPropertyInstance();
  // The field must be set before RunModal, since the window works on it while the modal run lasts.
  window->SetEditField(SMTPAbuseMessageEditField());
  ui::CurrentRunner().RunModal(*window);
}
void PreferencesWindow::SMTPServerUseLoginCheckBox_Action() {}
void PreferencesWindow::SMTPServerUseSSLCheckBox_Action() {}
void PreferencesWindow::SMTPServerEditField_TextChange() {}
void PreferencesWindow::SMTPServerPortEditField_TextChange() {}
void PreferencesWindow::SMTPServerUserNameEditField_TextChange() {}
void PreferencesWindow::SMTPServerPasswordEditField_TextChange() {}
void PreferencesWindow::SMTPEmailAddressEditField_TextChange() {}
void PreferencesWindow::SMTPAbuseMessageEditField_TextChange() { m_bReportingDirty = true; }
void PreferencesWindow::LoadReportingMessages() {}
void PreferencesWindow::DisplayReportingMessage(int32_t) {}
void PreferencesWindow::DisplayReportedTo(int32_t) {}
void PreferencesWindow::LoadReportingPreferences() {}
void PreferencesWindow::SaveReportingPreferences() {
  // Two keystrokes followed by two saves: the first save finds true and lowers the flag, the
  // second returns here.
  if (!m_bReportingDirty) return;
  m_bReportingDirty = false;
}
void PreferencesWindow::ReportSpam() {}
// Empties the queue in memory only; the list box and m_bReportingDirty stay as they are.
void PreferencesWindow::ClearAbuseQueue() {
  m_aAbuseQueue.clear();
}
