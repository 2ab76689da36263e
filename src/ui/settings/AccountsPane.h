#pragma once
// The Accounts pane: the account list and the detail controls of the selected account, with
// the list's load and save. Every edit stays in the list's cells until the window saves its
// panes; only Delete removes the stored account at once.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/settings/SettingsPane.h"
#include "ui/windows/Controls.h"
#include "core/modAccounts.h"
#include "ui/windows/ListBox.h"

#define BRISKO_ACCOUNTS_PANE_CONTROLS(X)             \
  X(ui::ListBox, AccountsListBox)                   \
  X(ui::BevelButton, AddAccountButton)              \
  X(ui::BevelButton, DeleteAccountButton)           \
  X(ui::GroupBox, AccountsGroupBox)                 \
  X(ui::EditField, AccountDescriptionEditField)     \
  X(ui::EditField, AccountEmailAddressEditField)    \
  X(ui::EditField, AccountLocalServerEditField)     \
  X(ui::EditField, AccountLocalPortEditField)       \
  X(ui::EditField, AccountRemoteServerEditField)    \
  X(ui::EditField, AccountRemotePortEditField)      \
  X(ui::StaticText, StaticText10)                   \
  X(ui::StaticText, StaticText11)                   \
  X(ui::StaticText, StaticText12)                   \
  X(ui::StaticText, StaticText13)                   \
  X(ui::StaticText, StaticText16)                   \
  X(ui::StaticText, StaticText17)                   \
  X(ui::StaticText, StaticText18)                   \
  X(ui::StaticText, StaticText19)                   \
  X(ui::StaticText, StaticText20)                   \
  X(ui::StaticText, StaticText21)                   \
  X(ui::PopupMenu, AccountEnabledPopupMenu)         \
  X(ui::PopupMenu, AccountTypePopupMenu)            \
  X(ui::Canvas, AccountEnabledCanvas)               \
  X(ui::TextArea, AccountProperNamesEditField)      \
  X(ui::TextArea, AccountEmailDesignatesEditField)

class AccountsPane final : public SettingsPane {
 public:
  AccountsPane(ui::Window& window, PaneFrame& frame) : SettingsPane(window), m_frame(frame) {}

  BRISKO_ACCOUNTS_PANE_CONTROLS(BRISKO_PANE_ACCESSOR)

  void Bind() override;
  void Load() override;
  // Inserts the new rows (the key "-1") and updates the others; a row that could not be
  // inserted keeps "-1" and the pane stays changed. A port that is none keeps what the row had.
  void Save() override;
  // A local or remote port that is none (not 1 to 65535 in digits, nor empty) is said, the
  // account selected; false goes back to its field.
  bool ValidateBeforeClose() override;

  void AccountsListBox_Change();
  bool AccountsListBox_CellBackgroundPaint(ui::Graphics& g, int row, int column);
  void AddAccountButton_Action();
  void DeleteAccountButton_Action();
  void AccountDescriptionEditField_TextChange();
  void AccountEmailAddressEditField_TextChange();
  void AccountLocalServerEditField_TextChange();
  void AccountLocalPortEditField_TextChange();
  void AccountRemoteServerEditField_TextChange();
  void AccountRemotePortEditField_TextChange();
  void AccountProperNamesEditField_TextChange();
  void AccountEmailDesignatesEditField_TextChange();
  void AccountEnabledPopupMenu_Change();
  void AccountTypePopupMenu_Change();

 private:
  void InsertAccount(int row);
  void UpdateAccount(int row);
  void DisplayAccount();
  void ClearAccountFields();
  // Enables the group box and every detail control on it.
  void EnableAccountDetails(bool enabled);
  // Writes a detail control's value into the selected row (if any); marks the pane changed.
  void WriteAccountCell(int column, const std::string& value);

  // A row's cells with each port that is none replaced by the one the row had.
  modAccounts::AccountCells CellsToStore(int row) const;
  // Once a row is stored: the ports it was stored with.
  void StoredPorts(int row);

  PaneFrame& m_frame;
  int32_t m_nAccountListIndex = 0;
  // Per row of the list, the local and remote ports as loaded, added or last stored.
  std::vector<std::array<std::string, 2>> m_ports;
};
