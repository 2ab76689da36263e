// The Accounts pane: its handlers, load and save.
// (Empty bodies are stand-ins until the pane is written.)
#include "ui/settings/PreferencesWindow.h"

void PreferencesWindow::AccountsListBox_Change() {}
bool PreferencesWindow::AccountsListBox_CellBackgroundPaint(ui::Graphics&, int, int) {
  return false;
}
void PreferencesWindow::AddAccountButton_Action() {}
void PreferencesWindow::DeleteAccountButton_Action() {}
void PreferencesWindow::AccountDescriptionEditField_TextChange() {}
void PreferencesWindow::AccountEmailAddressEditField_TextChange() {}
void PreferencesWindow::AccountLocalServerEditField_TextChange() {}
void PreferencesWindow::AccountLocalPortEditField_TextChange() {}
void PreferencesWindow::AccountRemoteServerEditField_TextChange() {}
void PreferencesWindow::AccountRemotePortEditField_TextChange() {}
void PreferencesWindow::AccountProperNamesEditField_TextChange() {}
void PreferencesWindow::AccountEmailDesignatesEditField_TextChange() {}
void PreferencesWindow::AccountEnabledPopupMenu_Change() {}
void PreferencesWindow::AccountTypePopupMenu_Change() {}
void PreferencesWindow::LoadAccounts() {}
void PreferencesWindow::SaveAccounts() {
  if (!m_bAccountsDirty) return;
  m_bAccountsDirty = false;
}
void PreferencesWindow::InsertAccount(int) {}
void PreferencesWindow::UpdateAccount(int) {}
void PreferencesWindow::DisplayAccount() {}
void PreferencesWindow::ClearAccountFields() {}
