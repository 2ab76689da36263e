// The obfuscated-word list of the Blacklist pane: handlers, load and save.
// (Empty bodies are stand-ins until the pane is written.)
#include "ui/settings/PreferencesWindow.h"

bool PreferencesWindow::ObfuscationListBox_CellBackgroundPaint(ui::Graphics&, int, int) {
  return false;
}
void PreferencesWindow::ObfuscationListBox_Change() {}
bool PreferencesWindow::ObfuscationListBox_KeyDown(const std::string&) {
  return false;
}
void PreferencesWindow::ObfuscatedEditBevelButton_Action() {}
void PreferencesWindow::ObfuscatedAddBevelButton_Action() {}
void PreferencesWindow::ObfuscatedDeleteBevelButton_Action() {}
void PreferencesWindow::LoadObfuscatedWords() {}
void PreferencesWindow::SaveObfuscatedWords() {
  if (!m_bObfuscatedWordsDirty) return;
  m_bObfuscatedWordsDirty = false;
}
