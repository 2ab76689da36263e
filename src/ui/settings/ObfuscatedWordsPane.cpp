#include "ui/settings/ObfuscatedWordsPane.h"

#include <QColor>
#include <QPainter>

#include "classifiers/modObfuscatedWords.h"
#include "core/modLog.h"
#include "ui/settings/ListEntries.h"

namespace {
const QColor kStripe(0xFF, 0xE5, 0xE9);
}  // namespace

void ObfuscatedWordsPane::Bind() {
  On("ObfuscationListBox", &ui::ListBox::CellBackgroundPaint, this,
     &ObfuscatedWordsPane::ObfuscationListBox_CellBackgroundPaint);
  On("ObfuscationListBox", &ui::ListBox::Change, this, &ObfuscatedWordsPane::ObfuscationListBox_Change);
  On("ObfuscationListBox", &ui::ListBox::KeyDown, this, &ObfuscatedWordsPane::ObfuscationListBox_KeyDown);
  On("ObfuscatedEditBevelButton", &ui::BevelButton::Action, this,
     &ObfuscatedWordsPane::ObfuscatedEditBevelButton_Action);
  On("ObfuscatedAddBevelButton", &ui::BevelButton::Action, this, &ObfuscatedWordsPane::ObfuscatedAddBevelButton_Action);
  On("ObfuscatedDeleteBevelButton", &ui::BevelButton::Action, this,
     &ObfuscatedWordsPane::ObfuscatedDeleteBevelButton_Action);
}

bool ObfuscatedWordsPane::ObfuscationListBox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  // Rows count from 0, so the first, third and fifth rows get the stripe.
  if (row % 2 == 0) g.painter.fillRect(0, 0, g.width, g.height, kStripe);
  return false;
}

void ObfuscatedWordsPane::ObfuscationListBox_Change() {
  ui::ListBox* lb = ObfuscationListBox();
  ui::EditField* field = ObfuscatedWordEditField();
  if (lb == nullptr || field == nullptr) return;
  // ListIndex is -1 when nothing is selected; the field is then emptied and Edit and Delete are
  // disabled, as both need a row to work on.
  const int selected = lb->ListIndex();
  const bool any = selected != -1;
  field->Text(any ? lb->Cell(selected, 1) : std::string());
  if (ui::BevelButton* b = ObfuscatedEditBevelButton()) b->setEnabled(any);
  if (ui::BevelButton* b = ObfuscatedDeleteBevelButton()) b->setEnabled(any);
}

bool ObfuscatedWordsPane::ObfuscationListBox_KeyDown(const std::string& key) {
  ui::ListBox* lb = ObfuscationListBox();
  // Either case of the letter selects all rows, while true is returned for any key.
  if (lb != nullptr && (key == "a" || key == "A")) {
    lb->SelectEveryRow();
  }
  return true;
}

void ObfuscatedWordsPane::ObfuscatedAddBevelButton_Action() {
  listentries::AddLB_EFPair(ObfuscationListBox(), ObfuscatedWordEditField());
  MarkChanged();
}

void ObfuscatedWordsPane::ObfuscatedEditBevelButton_Action() {
  listentries::EditLB_EFPair(ObfuscationListBox(), ObfuscatedWordEditField());
  MarkChanged();
}

void ObfuscatedWordsPane::ObfuscatedDeleteBevelButton_Action() {
  std::vector<int32_t> unused;  // the save rewrites the whole table: no keys to queue
  listentries::DelLB_EFPair(ObfuscationListBox(), unused);
  MarkChanged();
}

void ObfuscatedWordsPane::Load() {
  if (ui::BevelButton* b = ObfuscatedEditBevelButton()) b->setEnabled(false);
  if (ui::BevelButton* b = ObfuscatedDeleteBevelButton()) b->setEnabled(false);
  ui::ListBox* lb = ObfuscationListBox();
  if (lb == nullptr) return;
  const auto words = modObfuscatedWords::Load();
  // A file that was read but holds no words still counts as loaded, so words added to the empty
  // list can be saved.
  m_bLoaded = words.has_value();
  if (!words) {
    modLog::Log("Error loading obfuscated words, the word file cannot be read.");
    return;
  }
  // Column 0 gets a placeholder key and column 1 the word, where the Change handler and Save look
  // for it. Rows are appended, so the list is expected to be empty here.
  for (const std::string& word : *words) lb->AddRow(std::vector<std::string>{"-1", word});
}

void ObfuscatedWordsPane::Save() {
  if (!Changed()) return;
  // Cleared before the load check, so an unread list logs its refusal once per change and not at
  // each further save.
  MarkChanged(false);
  if (!m_bLoaded) {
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
