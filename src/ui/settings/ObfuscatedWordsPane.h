#pragma once
// The obfuscated-word list beside the blacklist: the words from which the checker makes its
// expressions. The save rewrites the whole word file; a list that could not be read is never
// saved over it.
#include <string>

#include "ui/settings/SettingsPane.h"
#include "ui/windows/Controls.h"
#include "ui/windows/ListBox.h"

#define BRISKO_OBFUSCATED_WORDS_PANE_CONTROLS(X) \
  X(ui::BevelButton, ObfuscatedEditBevelButton) \
  X(ui::BevelButton, ObfuscatedAddBevelButton)  \
  X(ui::BevelButton, ObfuscatedDeleteBevelButton) \
  X(ui::EditField, ObfuscatedWordEditField)     \
  X(ui::ListBox, ObfuscationListBox)

class ObfuscatedWordsPane final : public SettingsPane {
 public:
  explicit ObfuscatedWordsPane(ui::Window& window) : SettingsPane(window) {}

  BRISKO_OBFUSCATED_WORDS_PANE_CONTROLS(BRISKO_PANE_ACCESSOR)

  void Bind() override;
  void Load() override;
  void Save() override;

  bool ObfuscationListBox_CellBackgroundPaint(ui::Graphics& g, int row, int column);
  void ObfuscationListBox_Change();
  bool ObfuscationListBox_KeyDown(const std::string& key);
  void ObfuscatedEditBevelButton_Action();
  void ObfuscatedAddBevelButton_Action();
  void ObfuscatedDeleteBevelButton_Action();

 private:
  // False while the list could not be read: a save would then overwrite words never shown.
  bool m_bLoaded = false;
};
