// The friends, whitelist, blacklist and ignore-list panes: handlers, search, import, export, load and save.
// (Empty bodies are stand-ins until the pane is written.)
#include "ui/settings/PreferencesWindow.h"
#include "ui/settings/RegExTestWindow.h"

bool PreferencesWindow::FriendsListBox_CellBackgroundPaint(ui::Graphics&, int, int) {
  return false;
}
void PreferencesWindow::FriendsListBox_Change() {}
bool PreferencesWindow::FriendsListBox_KeyDown(const std::string&) {
  return false;
}
void PreferencesWindow::FriendsAddButton_Action() {}
void PreferencesWindow::FriendsDeleteButton_Action() {}
void PreferencesWindow::FriendsEditButton_Action() {}
void PreferencesWindow::FriendsImportButton_Action() {}
void PreferencesWindow::FriendsExportButton_Action() {}
bool PreferencesWindow::SearchFriendsCanvas_MouseDown(int, int) {
  return false;
}
bool PreferencesWindow::SearchFriendsEditField_KeyDown(const std::string&) {
  return false;
}
void PreferencesWindow::SearchFriendsEditField_TextChange() {}
void PreferencesWindow::WhitelistListBox_Change() {}
bool PreferencesWindow::WhitelistListBox_CellBackgroundPaint(ui::Graphics&, int, int) {
  return false;
}
bool PreferencesWindow::WhitelistListBox_KeyDown(const std::string&) {
  return false;
}
void PreferencesWindow::WhitelistTestButton_Action() {
  RegExTestWindow* window = RegExTestWindow::RegExTestWindowInstance();
  window->eFld(WhitelistEditField());
  window->show();
  window->raise();
  window->activateWindow();
}
void PreferencesWindow::WhitelistDeleteButton_Action() {}
void PreferencesWindow::WhitelistAddButton_Action() {}
void PreferencesWindow::WhitelistEditButton_Action() {}
void PreferencesWindow::WhitelistImportButton_Action() {}
void PreferencesWindow::WhitelistExportButton_Action() {}
bool PreferencesWindow::SearchWhitelistCanvas_MouseDown(int, int) {
  return false;
}
bool PreferencesWindow::SearchWhitelistEditField_KeyDown(const std::string&) {
  return false;
}
void PreferencesWindow::SearchWhitelistEditField_TextChange() {}
bool PreferencesWindow::BlacklistListBox_CellBackgroundPaint(ui::Graphics&, int, int) {
  return false;
}
void PreferencesWindow::BlacklistListBox_Change() {}
bool PreferencesWindow::BlacklistListBox_KeyDown(const std::string&) {
  return false;
}
void PreferencesWindow::BlacklistAddButton_Action() {}
void PreferencesWindow::BlacklistDeleteButton_Action() {}
void PreferencesWindow::BlacklistEditButton_Action() {}
void PreferencesWindow::BlacklistTestButton_Action() {
  RegExTestWindow* window = RegExTestWindow::RegExTestWindowInstance();
  window->eFld(BlacklistEditField());
  window->show();
  window->raise();
  window->activateWindow();
}
void PreferencesWindow::BlacklistImportButton_Action() {}
void PreferencesWindow::BlacklistExportButton_Action() {}
void PreferencesWindow::LoadtrelkBlacklistBevelButton_Action() {}
bool PreferencesWindow::SearchBlacklistCanvas_MouseDown(int, int) {
  return false;
}
bool PreferencesWindow::SearchBlacklistEditField_KeyDown(const std::string&) {
  return false;
}
void PreferencesWindow::SearchBlacklistEditField_TextChange() {}
bool PreferencesWindow::IgnorelistListBox_CellBackgroundPaint(ui::Graphics&, int, int) {
  return false;
}
void PreferencesWindow::IgnorelistListBox_Change() {}
bool PreferencesWindow::IgnorelistListBox_KeyDown(const std::string&) {
  return false;
}
void PreferencesWindow::IgnorelistAddButton_Action() {}
void PreferencesWindow::IgnorelistDeleteButton_Action() {}
void PreferencesWindow::IgnorelistEditButton_Action() {}
void PreferencesWindow::IgnorelistTestButton_Action() {
  RegExTestWindow* window = RegExTestWindow::RegExTestWindowInstance();
  window->eFld(IgnorelistEditField());
  window->show();
  window->raise();
  window->activateWindow();
}
void PreferencesWindow::IgnorelistImportButton_Action() {}
void PreferencesWindow::IgnorelistExportButton_Action() {}
bool PreferencesWindow::SearchIgnorelistCanvas_MouseDown(int, int) {
  return false;
}
bool PreferencesWindow::SearchIgnorelistEditField_KeyDown(const std::string&) {
  return false;
}
void PreferencesWindow::SearchIgnorelistEditField_TextChange() {}
void PreferencesWindow::LoadFriends() {}
void PreferencesWindow::SaveFriends() {
  if (!m_bFriendslistDirty) return;
  m_bFriendslistDirty = false;
}
void PreferencesWindow::ImportFriends() {}
void PreferencesWindow::ImportFriendsFromAddressBook() {}
void PreferencesWindow::ImportFriendsFromFile() {}
void PreferencesWindow::HighLightFriend(const std::string&) {}
void PreferencesWindow::SearchFriend(const std::string&) {}
void PreferencesWindow::LoadWhitelist() {}
void PreferencesWindow::SaveWhitelist() {
  if (!m_bWhitelistDirty) return;
  m_bWhitelistDirty = false;
}
void PreferencesWindow::HighlightWhitelist(const std::string&) {}
void PreferencesWindow::SearchWhitelist(const std::string&) {}
void PreferencesWindow::LoadBlacklist() {}
void PreferencesWindow::SaveBlacklist() {
  if (!m_bBlacklistDirty) return;
  m_bBlacklistDirty = false;
}
void PreferencesWindow::HighlightBlacklist(const std::string&) {}
void PreferencesWindow::SearchBlacklist(const std::string&) {}
void PreferencesWindow::LoadIgnorelist() {}
void PreferencesWindow::SaveIgnorelist() {
  if (!m_bIgnorelistDirty) return;
  m_bIgnorelistDirty = false;
}
void PreferencesWindow::HighlightIgnore(const std::string&) {}
void PreferencesWindow::SearchIgnorelist(const std::string&) {}
