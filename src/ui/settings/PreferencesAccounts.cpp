// The Accounts pane: the account list and the detail controls of the selected account, with
// the list's load and save. Every edit stays in the list's cells until the window saves its
// panes; only Delete removes the stored account at once.
#include <QColor>
#include <QPainter>

#include "core/App.h"
#include "core/modAccounts.h"
#include "platform/Text.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/windows/Pictures.h"
#include "ui/windows/Runner.h"

namespace {

const QColor kAccountStripe(0xED, 0xF3, 0xFE);

// Copies by column index, so the list's columns must stand in the order of the AccountCells
// entries; LoadAccounts fills the rows from the same order.
modAccounts::AccountCells CellsOf(const ui::ListBox& lb, int row) {
  modAccounts::AccountCells cells;
  for (int c = 0; c < modAccounts::kColumnCount; ++c) cells[c] = lb.Cell(row, c);
  return cells;
}

}  // namespace

// --- Selection and display -------------------------------------------------------------------

void PreferencesWindow::AccountsListBox_Change() {
  // The selection drives the whole detail side: no row disables and blanks it, a row enables and
  // fills it.
  const int row = AccountsListBox()->ListIndex();
  EnableAccountDetails(row != -1);
  if (row == -1) {
    m_nAccountListIndex = -1;
    DeleteAccountButton()->setEnabled(false);
    ClearAccountFields();
  } else {
    // Set before DisplayAccount, which takes its row from this member and returns at once when it
    // is -1.
    m_nAccountListIndex = row;
    DeleteAccountButton()->setEnabled(true);
    DisplayAccount();
  }
}

void PreferencesWindow::EnableAccountDetails(bool enabled) {
  ui::GroupBox* group = AccountsGroupBox();
  group->setEnabled(enabled);
  // Controls that stand on the group box without being its children follow it too.
  for (QWidget* w : std::initializer_list<QWidget*>{
           AccountDescriptionEditField(), AccountEnabledPopupMenu(), AccountTypePopupMenu(),
           AccountEmailAddressEditField(), AccountLocalServerEditField(), AccountLocalPortEditField(),
           AccountRemoteServerEditField(), AccountRemotePortEditField(), AccountProperNamesEditField(),
           AccountEmailDesignatesEditField(), AccountEnabledCanvas()}) {
    // Qt disables child widgets together with their parent, so just the controls outside the group
    // need a call of their own. Null entries are passed over.
    if (w != nullptr && !group->isAncestorOf(w)) w->setEnabled(enabled);
  }
}

void PreferencesWindow::DisplayAccount() {
  if (m_nAccountListIndex == -1) return;
  ui::ListBox* lb = AccountsListBox();
  const int row = m_nAccountListIndex;
  // Each control is set from the row as it stands then: the handlers write values back.
  AccountDescriptionEditField()->Text(lb->Cell(row, modAccounts::kDescription));
  // The cell holds the popup's position as text: "0" selects Enabled and "1" Disabled, in the
  // order in which the layout lists the items.
  AccountEnabledPopupMenu()->ListIndex(static_cast<int>(text::IntVal(lb->Cell(row, modAccounts::kEnabled))));
  AccountTypePopupMenu()->ListIndex(static_cast<int>(text::IntVal(lb->Cell(row, modAccounts::kType))));
  AccountEmailAddressEditField()->Text(lb->Cell(row, modAccounts::kEmailAddress));
  AccountLocalServerEditField()->Text(lb->Cell(row, modAccounts::kLocalServer));
  AccountLocalPortEditField()->Text(lb->Cell(row, modAccounts::kLocalPort));
  AccountRemoteServerEditField()->Text(lb->Cell(row, modAccounts::kRemoteServer));
  AccountRemotePortEditField()->Text(lb->Cell(row, modAccounts::kRemotePort));
  AccountProperNamesEditField()->Text(lb->Cell(row, modAccounts::kProperNames));
  AccountEmailDesignatesEditField()->Text(lb->Cell(row, modAccounts::kEmailDesignates));
}

// Call this with no row selected. Setting a field can run its change handler, which writes into
// the selected row, so blanks would replace that account's cells.
void PreferencesWindow::ClearAccountFields() {
  AccountDescriptionEditField()->Text("");
  AccountEmailAddressEditField()->Text("");
  AccountLocalPortEditField()->Text("");
  AccountLocalServerEditField()->Text("");
  AccountRemotePortEditField()->Text("");
  AccountRemoteServerEditField()->Text("");
  AccountEmailDesignatesEditField()->Text("");
  AccountProperNamesEditField()->Text("");
  AccountTypePopupMenu()->ListIndex(0);
  AccountEnabledPopupMenu()->ListIndex(0);
}

bool PreferencesWindow::AccountsListBox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  if (row % 2 == 0) g.painter.fillRect(0, 0, g.width, g.height, kAccountStripe);
  return false;
}

// --- Add and Delete ---------------------------------------------------------------------------

void PreferencesWindow::AddAccountButton_Action() {
  // Zero stands for a port not yet chosen. Proposals then count up by one per added account: if
  // the first is 2020, the next account gets 2021.
  if (App::NextLocalPort() == 0) App::NextLocalPort(modAccounts::FirstProposedLocalPort());
  const int32_t port = App::NextLocalPort();
  ui::ListBox* lb = AccountsListBox();
  // The key "-1" marks a row that is not stored yet; SaveAccounts inserts such rows and updates
  // the others.
  lb->AddRow("-1");
  const int n = lb->LastIndex();
  // The number is the row's zero-based index, so with two accounts listed the new one becomes "My
  // account #2".
  lb->Cell(n, modAccounts::kDescription, "My account #" + std::to_string(n));
  // The new row must be selected before the fields are set, because their handlers write to the
  // selected row.
  lb->ListIndex(n);
  AccountDescriptionEditField()->Text(lb->Cell(n, modAccounts::kDescription));
  AccountEnabledPopupMenu()->ListIndex(0);
  lb->Cell(n, modAccounts::kEnabled, std::to_string(AccountEnabledPopupMenu()->ListIndex()));
  lb->Cell(n, modAccounts::kType, std::to_string(AccountTypePopupMenu()->ListIndex()));
  lb->Cell(n, modAccounts::kEmailAddress, "");
  // The local server and port reach the row through their fields' handlers.
  AccountLocalServerEditField()->Text("localhost");
  AccountLocalPortEditField()->Text(std::to_string(port));
  for (int c : {modAccounts::kRemoteServer, modAccounts::kRemotePort, modAccounts::kProperNames,
                modAccounts::kEmailDesignates}) {
    lb->Cell(n, c, "");
  }
  // Advanced for each account added and not wound back by a delete, so a removed account's port is
  // not proposed again by this counter.
  App::NextLocalPort(port + 1);
  m_bAccountsDirty = true;
}

void PreferencesWindow::DeleteAccountButton_Action() {
  ui::ListBox* lb = AccountsListBox();
  const int row = lb->ListIndex();
  if (row == -1) return;
  // Any answer but Yes leaves both the stored account and the row as they are.
  if (ui::AskYesNo("Remove " + AccountDescriptionEditField()->Text() + "?") != ui::Button::Yes) return;
  m_bAccountsDirty = true;
  // The key has to be read while the row still exists. The row index was kept in a local for the
  // same reason: the selection is dropped before RemoveRow.
  modAccounts::DeleteAccount(lb->Cell(row, modAccounts::kKey));
  // Without a selection the field handlers write into no row while the row goes.
  lb->ListIndex(-1);
  lb->RemoveRow(row);
  // The list may select a neighbour of the removed row; the fields are cleared without one.
  lb->ListIndex(-1);
  ClearAccountFields();
}

// --- Detail controls --------------------------------------------------------------------------

void PreferencesWindow::WriteAccountCell(int column, const std::string& value) {
  ui::ListBox* lb = AccountsListBox();
  const int row = lb->ListIndex();
  if (row != -1) lb->Cell(row, column, value);
  m_bAccountsDirty = true;
}

void PreferencesWindow::AccountDescriptionEditField_TextChange() {
  WriteAccountCell(modAccounts::kDescription, AccountDescriptionEditField()->Text());
}
void PreferencesWindow::AccountEmailAddressEditField_TextChange() {
  WriteAccountCell(modAccounts::kEmailAddress, AccountEmailAddressEditField()->Text());
}
void PreferencesWindow::AccountLocalServerEditField_TextChange() {
  WriteAccountCell(modAccounts::kLocalServer, AccountLocalServerEditField()->Text());
}
void PreferencesWindow::AccountLocalPortEditField_TextChange() {
  WriteAccountCell(modAccounts::kLocalPort, AccountLocalPortEditField()->Text());
}
void PreferencesWindow::AccountRemoteServerEditField_TextChange() {
  WriteAccountCell(modAccounts::kRemoteServer, AccountRemoteServerEditField()->Text());
}
void PreferencesWindow::AccountRemotePortEditField_TextChange() {
  WriteAccountCell(modAccounts::kRemotePort, AccountRemotePortEditField()->Text());
}
void PreferencesWindow::AccountProperNamesEditField_TextChange() {
  WriteAccountCell(modAccounts::kProperNames, AccountProperNamesEditField()->Text());
}
void PreferencesWindow::AccountEmailDesignatesEditField_TextChange() {
  WriteAccountCell(modAccounts::kEmailDesignates, AccountEmailDesignatesEditField()->Text());
}

void PreferencesWindow::AccountEnabledPopupMenu_Change() {
  const int index = AccountEnabledPopupMenu()->ListIndex();
  // Index 1, Disabled, shows the yellow ball and any other index the green one. The picture is set
  // even without a selected row, so it keeps in step with the popup.
  AccountEnabledCanvas()->Backdrop(ui::LoadPicture(index == 1 ? "ballyellow.png" : "ballgreen.png"));
  ui::ListBox* lb = AccountsListBox();
  const int row = lb->ListIndex();
  // Unlike WriteAccountCell, the pane is marked changed here just when a row takes the value.
  if (row != -1) {
    m_bAccountsDirty = true;
    lb->Cell(row, modAccounts::kEnabled, std::to_string(index));
  }
}

void PreferencesWindow::AccountTypePopupMenu_Change() {
  ui::ListBox* lb = AccountsListBox();
  const int row = lb->ListIndex();
  if (row != -1) {
    m_bAccountsDirty = true;
    // The type is kept as the popup's position, so IMAP, the third item, becomes "2". Reordering
    // the layout's items would change what existing accounts mean.
    lb->Cell(row, modAccounts::kType, std::to_string(AccountTypePopupMenu()->ListIndex()));
  }
}

// --- Load and save ----------------------------------------------------------------------------

void PreferencesWindow::LoadAccounts() {
  ui::ListBox* lb = AccountsListBox();
  const bool selected = lb->ListIndex() != -1;
  EnableAccountDetails(selected);
  DeleteAccountButton()->setEnabled(selected);
  for (const modAccounts::AccountCells& cells : modAccounts::LoadAccounts()) {
    // The cells become list columns one to one, the key first. Rows are appended, so a list that
    // already holds accounts would show them twice.
    lb->AddRow(std::vector<std::string>(cells.begin(), cells.end()));
  }
}

void PreferencesWindow::SaveAccounts() {
  if (!m_bAccountsDirty) return;
  // Cleared before the loop because InsertAccount raises the flag again when a row could not be
  // stored; clearing it afterwards would lose that retry.
  m_bAccountsDirty = false;
  const int count = AccountsListBox()->RowCount();
  for (int row = 0; row < count; ++row) {
    // The key alone decides between insert and update. Each row is written, whether or not it was
    // the one edited.
    if (text::IntVal(AccountsListBox()->Cell(row, modAccounts::kKey)) == -1) {
      InsertAccount(row);
    } else {
      UpdateAccount(row);
    }
  }
}

void PreferencesWindow::InsertAccount(int row) {
  ui::ListBox* lb = AccountsListBox();
  if (auto id = modAccounts::InsertAccount(CellsOf(*lb, row))) {
    // The new key replaces "-1" in the row; without it the next save would insert the same account
    // a second time.
    lb->Cell(row, modAccounts::kKey, std::to_string(*id));
  } else {
    // Not stored: the row keeps "-1" and the pane stays changed, so the next save tries again.
    m_bAccountsDirty = true;
  }
}

void PreferencesWindow::UpdateAccount(int row) { modAccounts::UpdateAccount(CellsOf(*AccountsListBox(), row)); }
