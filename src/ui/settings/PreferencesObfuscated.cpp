// The obfuscated-word list of the Blacklist pane: handlers, load and save.
#include <QColor>
#include <QPainter>

#include "classifiers/modObfuscatedWords.h"
#include "core/modLog.h"
#include "ui/settings/PreferencesWindow.h"

namespace {
// The same colour as the stripe of kBlacklistPane, repeated because this list paints itself and is
// not a ListPane.
const QColor kStripe(0xFF, 0xE5, 0xE9);
}  // namespace

bool PreferencesWindow::ObfuscationListBox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  // Rows 0, 2, 4 and so on are filled; odd rows keep their background.
  if (row % 2 == 0) g.painter.fillRect(0, 0, g.width, g.height, kStripe);
  return false;
}

void PreferencesWindow::ObfuscationListBox_Change() {
  ui::ListBox* lb = ObfuscationListBox();
  ui::EditField* field = ObfuscatedWordEditField();
  if (lb == nullptr || field == nullptr) return;
  const int selected = lb->ListIndex();
  const bool any = selected != -1;
  // Column 1 holds the word. With no selection (-1) the field is emptied, and Edit and Delete are
  // disabled below as they have no row to act on.
  field->Text(any ? lb->Cell(selected, 1) : std::string());
  if (ui::BevelButton* b = ObfuscatedEditBevelButton()) b->setEnabled(any);
  if (ui::BevelButton* b = ObfuscatedDeleteBevelButton()) b->setEnabled(any);
}

bool PreferencesWindow::ObfuscationListBox_KeyDown(const std::string& key) {
  ui::ListBox* lb = ObfuscationListBox();
  if (lb != nullptr && (key == "a" || key == "A")) {
    lb->SelectEveryRow();
  }
  return true;
}

void PreferencesWindow::ObfuscatedAddBevelButton_Action() {
  AddLB_EFPair(ObfuscationListBox(), ObfuscatedWordEditField());
  m_bObfuscatedWordsDirty = true;
}

void PreferencesWindow::ObfuscatedEditBevelButton_Action() {
  EditLB_EFPair(ObfuscationListBox(), ObfuscatedWordEditField());
  m_bObfuscatedWordsDirty = true;
}

void PreferencesWindow::ObfuscatedDeleteBevelButton_Action() {
  std::vector<int32_t> unused;  // the save rewrites the whole table: no keys to queue
  DelLB_EFPair(ObfuscationListBox(), ObfuscatedWordEditField(), unused);
  m_bObfuscatedWordsDirty = true;
}

void PreferencesWindow::LoadObfuscatedWords() {
  if (ui::BevelButton* b = ObfuscatedEditBevelButton()) b->setEnabled(false);
  if (ui::BevelButton* b = ObfuscatedDeleteBevelButton()) b->setEnabled(false);
  ui::ListBox* lb = ObfuscationListBox();
  if (lb == nullptr) return;
  const auto words = modObfuscatedWords::Load();
  m_bObfuscatedWordsLoaded = words.has_value();
  if (!words) {
    modLog::Log("Error loading obfuscated words, the word file cannot be read.");
    return;
  }
  // Column 0 gets the same "-1" for every word, so rows are told apart by column 1 alone.
  for (const std::string& word : *words) lb->AddRow(std::vector<std::string>{"-1", word});
}

void PreferencesWindow::SaveObfuscatedWords() {
  if (!m_bObfuscatedWordsDirty) return;
  m_bObfuscatedWordsDirty = false;
  // The save replaces all stored words with the rows shown. After a failed load those are only the
  // words added since, so writing them would wipe the rest.
  if (!m_bObfuscatedWordsLoaded) {
    modLog::Log("Obfuscated words not saved: the list was never read from the word file.");
    return;
  }
  ui::ListBox* lb = ObfuscationListBox();
  if (lb == nullptr) return;
  std::vector<std::string> words;
  words.reserve(static_cast<size_t>(lb->RowCount()));
  for (int row = 0; row < lb->RowCount(); ++row) words.push_back(lb->Cell(row, 1));
  modObfuscatedWords::Save(words);
}
