// The General pane: switches, forwarding, ports and thresholds.
// (Empty bodies are stand-ins until the pane is written.)
#include "ui/settings/PreferencesWindow.h"

void PreferencesWindow::DebugBevelButton_Action() {}
void PreferencesWindow::TrainingBevelButton_Action() {}
void PreferencesWindow::CollectingSpamBevelButton_Action() {}
void PreferencesWindow::PromptBeforeExitBevelButton_Action() {}
void PreferencesWindow::ForwardEmailBevelButton_Action() {}
void PreferencesWindow::RemoveDeletedForwardedBevelButton_Action() {}
void PreferencesWindow::CompressBriskoDatabaseBevelButton_Action() {}
void PreferencesWindow::EmailContainingImagesMustBeFriendBevelButton_Action() {}
void PreferencesWindow::MoveTrainedAsBadToReportingBevelButton_Action() {}
void PreferencesWindow::AddTrainedAsGoodToFriends_Action() {}
void PreferencesWindow::AddForwardButton_Action() {}
void PreferencesWindow::DeleteForwardButton_Action() {}
void PreferencesWindow::ObfuscatedWordAsSpamBevelButton_Action() {}
void PreferencesWindow::EnforceURLCountryBlockingBevelButton_Action() {}
void PreferencesWindow::MarkMassMailerAsSpamBevelButton_Action() {}
bool PreferencesWindow::HTTPPortEditField_KeyDown(const std::string&) {
  return false;
}
bool PreferencesWindow::ForwardToEditField_KeyDown(const std::string&) {
  return false;
}
void PreferencesWindow::ForwardEmailAddressEditField_TextChange() {}
void PreferencesWindow::ForwardPort_TextChange() {}
void PreferencesWindow::MessageSizeThresholdEditField_TextChange() {}
bool PreferencesWindow::ForwardsListBox_CellBackgroundPaint(ui::Graphics&, int, int) {
  return false;
}
void PreferencesWindow::ForwardsListBox_Change() {}
void PreferencesWindow::LoadGeneralPreferences() {}
void PreferencesWindow::SaveGeneralPreferences() {
  // An unchanged pane leaves at once. The flag is lowered on the first call after a change, so
  // whatever is added to this save belongs after this test, and a step that can fail must raise
  // the flag again, as InsertAccount does for the accounts.
  if (!m_bGeneralDirty) return;
  m_bGeneralDirty = false;
}
void PreferencesWindow::SaveForwards(platform::Database&) {}
