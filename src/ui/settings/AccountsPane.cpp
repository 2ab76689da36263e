/*
 * Edits the mail accounts in a list box whose cells are the working copy: the detail controls show
 * the selected row, and their handlers write each edit straight back into it. Rows come from
 * modAccounts at Load, and Save later walks them, inserting those whose key cell is -1 and
 * updating the others. Deletion does not wait for Save but calls modAccounts at once. Beside the
 * list runs m_ports, one pair of ports per row in the same order, which supplies the value to keep
 * when a typed port is not acceptable. Code that adds or removes a row must therefore change both.
 */
#include "ui/settings/AccountsPane.h"

#include <QColor>
#include <QPainter>

#include "core/App.h"
#include "core/modAccounts.h"
#include "platform/Text.h"
#include "ui/windows/Pictures.h"
#include "ui/windows/Runner.h"

namespace {

const QColor kAccountStripe(0xED, 0xF3, 0xFE);

// Copies one row so that each cell sits at its column number; the modAccounts column constants
// index the result just as they index the list.
modAccounts::AccountCells CellsOf(const ui::ListBox& lb, int row) {
  modAccounts::AccountCells cells;
  for (int c = 0; c < modAccounts::kColumnCount; ++c) cells[c] = lb.Cell(row, c);
  return cells;
}

// The port columns, with their names as the question says them.
constexpr std::array<std::pair<int, const char*>, 2> kPortColumns = {
    {{modAccounts::kLocalPort, "local port"}, {modAccounts::kRemotePort, "remote port"}}};

}  // namespace

// The handlers bound here are more than display: AddAccountButton_Action relies on those of the
// local server and local port to fill the new row's cells.
void AccountsPane::Bind() {
  On("AccountsListBox", &ui::ListBox::Change, this, &AccountsPane::AccountsListBox_Change);
  On("AccountsListBox", &ui::ListBox::CellBackgroundPaint, this, &AccountsPane::AccountsListBox_CellBackgroundPaint);
  On("AddAccountButton", &ui::BevelButton::Action, this, &AccountsPane::AddAccountButton_Action);
  On("DeleteAccountButton", &ui::BevelButton::Action, this, &AccountsPane::DeleteAccountButton_Action);
  On("AccountDescriptionEditField", &ui::EditField::TextChange, this,
     &AccountsPane::AccountDescriptionEditField_TextChange);
  On("AccountEnabledPopupMenu", &ui::PopupMenu::Change, this, &AccountsPane::AccountEnabledPopupMenu_Change);
  On("AccountTypePopupMenu", &ui::PopupMenu::Change, this, &AccountsPane::AccountTypePopupMenu_Change);
  On("AccountEmailAddressEditField", &ui::EditField::TextChange, this,
     &AccountsPane::AccountEmailAddressEditField_TextChange);
  On("AccountLocalServerEditField", &ui::EditField::TextChange, this,
     &AccountsPane::AccountLocalServerEditField_TextChange);
  On("AccountLocalPortEditField", &ui::EditField::TextChange, this,
     &AccountsPane::AccountLocalPortEditField_TextChange);
  On("AccountRemoteServerEditField", &ui::EditField::TextChange, this,
     &AccountsPane::AccountRemoteServerEditField_TextChange);
  On("AccountRemotePortEditField", &ui::EditField::TextChange, this,
     &AccountsPane::AccountRemotePortEditField_TextChange);
  On("AccountProperNamesEditField", &ui::TextArea::TextChange, this,
     &AccountsPane::AccountProperNamesEditField_TextChange);
  On("AccountEmailDesignatesEditField", &ui::TextArea::TextChange, this,
     &AccountsPane::AccountEmailDesignatesEditField_TextChange);
}

// --- Selection and display -------------------------------------------------------------------

void AccountsPane::AccountsListBox_Change() {
  const int row = AccountsListBox()->ListIndex();
  EnableAccountDetails(row != -1);
  if (row == -1) {
    // The list has no selection by now, so the blanks that ClearAccountFields sends through the
    // handlers land in no row.
    m_nAccountListIndex = -1;
    DeleteAccountButton()->setEnabled(false);
    ClearAccountFields();
  } else {
    m_nAccountListIndex = row;
    DeleteAccountButton()->setEnabled(true);
    DisplayAccount();
  }
}

void AccountsPane::EnableAccountDetails(bool enabled) {
  ui::GroupBox* group = AccountsGroupBox();
  group->setEnabled(enabled);
  // Controls that stand on the group box without being its children follow it too.
  for (QWidget* w : std::initializer_list<QWidget*>{
           AccountDescriptionEditField(), AccountEnabledPopupMenu(), AccountTypePopupMenu(),
           AccountEmailAddressEditField(), AccountLocalServerEditField(), AccountLocalPortEditField(),
           AccountRemoteServerEditField(), AccountRemotePortEditField(), AccountProperNamesEditField(),
           AccountEmailDesignatesEditField(), AccountEnabledCanvas()}) {
    // Qt passes the enabled state of a parent on to its children, so only controls outside the
    // group box need setting one by one; a missing control is skipped.
    if (w != nullptr && !group->isAncestorOf(w)) w->setEnabled(enabled);
  }
}

// Expects the list's selection to be on m_nAccountListIndex already: the handlers that fire while
// the controls are filled write to the list's selected row, and with another row selected they
// would copy this account over it.
void AccountsPane::DisplayAccount() {
  if (m_nAccountListIndex == -1) return;
  ui::ListBox* lb = AccountsListBox();
  const int row = m_nAccountListIndex;
  // Each control is set from the row as it stands then: the handlers write values back.
  AccountDescriptionEditField()->Text(lb->Cell(row, modAccounts::kDescription));
  // The menu index is stored in the cell as decimal text, so "1" selects the second entry.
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

// Call only with no row selected; otherwise the field handlers would write the blanks into the
// selected account.
void AccountsPane::ClearAccountFields() {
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

// Stripes rows 0, 2, 4 and so on, leaving the odd ones with their own background.
bool AccountsPane::AccountsListBox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  if (row % 2 == 0) g.painter.fillRect(0, 0, g.width, g.height, kAccountStripe);
  return false;
}

// --- Add and Delete ---------------------------------------------------------------------------

void AccountsPane::AddAccountButton_Action() {
  // Zero means that no port has been proposed yet in this run. Later accounts count on from the
  // first: were that 5000, the next one would get 5001.
  if (App::NextLocalPort() == 0) App::NextLocalPort(modAccounts::FirstProposedLocalPort());
  const int32_t port = App::NextLocalPort();
  ui::ListBox* lb = AccountsListBox();
  // The key -1 marks a row that has no stored account yet; Save inserts such a row instead of
  // updating it.
  lb->AddRow("-1");
  const int n = lb->LastIndex();
  lb->Cell(n, modAccounts::kDescription, "My account #" + std::to_string(n));
  // Selected before any field is filled, because the handlers write to the selected row; the local
  // server and port set below would otherwise miss the new one.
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
  App::NextLocalPort(port + 1);
  // Appended last, so the pair gets the same index as the new row. It holds the proposed local
  // port and an empty remote port, which is what the row falls back on until it is stored.
  m_ports.push_back({lb->Cell(n, modAccounts::kLocalPort), lb->Cell(n, modAccounts::kRemotePort)});
  MarkChanged();
}

void AccountsPane::DeleteAccountButton_Action() {
  ui::ListBox* lb = AccountsListBox();
  const int row = lb->ListIndex();
  if (row == -1) return;
  if (ui::AskYesNo("Remove " + AccountDescriptionEditField()->Text() + "?") != ui::Button::Yes) return;
  MarkChanged();
  // The key is read from the row, so this has to come before the row is removed.
  modAccounts::DeleteAccount(lb->Cell(row, modAccounts::kKey));
  // Without a selection the field handlers write into no row while the row goes.
  lb->ListIndex(-1);
  lb->RemoveRow(row);
  // The later pairs move up with their rows: with three accounts, removing row 1 makes pair 2 the
  // new pair 1. Without this, an account would fall back on its neighbour's ports.
  if (row < static_cast<int>(m_ports.size())) m_ports.erase(m_ports.begin() + row);
  // The list may select a neighbour of the removed row; the fields are cleared without one.
  lb->ListIndex(-1);
  ClearAccountFields();
}

// --- Detail controls --------------------------------------------------------------------------

void AccountsPane::WriteAccountCell(int column, const std::string& value) {
  ui::ListBox* lb = AccountsListBox();
  const int row = lb->ListIndex();
  // The target is the list's current selection, not m_nAccountListIndex; with none, the value is
  // dropped, which is what lets the fields be cleared safely during a deletion.
  if (row != -1) lb->Cell(row, column, value);
  MarkChanged();
}

void AccountsPane::AccountDescriptionEditField_TextChange() {
  WriteAccountCell(modAccounts::kDescription, AccountDescriptionEditField()->Text());
}
void AccountsPane::AccountEmailAddressEditField_TextChange() {
  WriteAccountCell(modAccounts::kEmailAddress, AccountEmailAddressEditField()->Text());
}
void AccountsPane::AccountLocalServerEditField_TextChange() {
  WriteAccountCell(modAccounts::kLocalServer, AccountLocalServerEditField()->Text());
}
void AccountsPane::AccountLocalPortEditField_TextChange() {
  WriteAccountCell(modAccounts::kLocalPort, AccountLocalPortEditField()->Text());
}
void AccountsPane::AccountRemoteServerEditField_TextChange() {
  WriteAccountCell(modAccounts::kRemoteServer, AccountRemoteServerEditField()->Text());
}
void AccountsPane::AccountRemotePortEditField_TextChange() {
  WriteAccountCell(modAccounts::kRemotePort, AccountRemotePortEditField()->Text());
}
void AccountsPane::AccountProperNamesEditField_TextChange() {
  WriteAccountCell(modAccounts::kProperNames, AccountProperNamesEditField()->Text());
}
void AccountsPane::AccountEmailDesignatesEditField_TextChange() {
  WriteAccountCell(modAccounts::kEmailDesignates, AccountEmailDesignatesEditField()->Text());
}

void AccountsPane::AccountEnabledPopupMenu_Change() {
  const int index = AccountEnabledPopupMenu()->ListIndex();
  // The picture follows the menu even when no row is selected; only the cell below needs one.
  AccountEnabledCanvas()->Backdrop(ui::LoadPicture(index == 1 ? "ballyellow.png" : "ballgreen.png"));
  ui::ListBox* lb = AccountsListBox();
  const int row = lb->ListIndex();
  if (row != -1) {
    MarkChanged();
    lb->Cell(row, modAccounts::kEnabled, std::to_string(index));
  }
}

void AccountsPane::AccountTypePopupMenu_Change() {
  ui::ListBox* lb = AccountsListBox();
  const int row = lb->ListIndex();
  if (row != -1) {
    MarkChanged();
    lb->Cell(row, modAccounts::kType, std::to_string(AccountTypePopupMenu()->ListIndex()));
  }
}

// --- Load and save ----------------------------------------------------------------------------

void AccountsPane::Load() {
  ui::ListBox* lb = AccountsListBox();
  const bool selected = lb->ListIndex() != -1;
  EnableAccountDetails(selected);
  DeleteAccountButton()->setEnabled(selected);
  // Appends to the list and to m_ports without emptying either, so it expects both to be empty.
  // The pair's order, local then remote, must match kPortColumns, whose index is used to read it.
  for (const modAccounts::AccountCells& cells : modAccounts::LoadAccounts()) {
    lb->AddRow(std::vector<std::string>(cells.begin(), cells.end()));
    m_ports.push_back({cells[modAccounts::kLocalPort], cells[modAccounts::kRemotePort]});
  }
}

void AccountsPane::Save() {
  if (!Changed()) return;
  // Cleared before the loop, not after it: InsertAccount sets the mark again when a row could not
  // be stored, and clearing it afterwards would lose that.
  MarkChanged(false);
  const int count = AccountsListBox()->RowCount();
  for (int row = 0; row < count; ++row) {
    if (text::IntVal(AccountsListBox()->Cell(row, modAccounts::kKey)) == -1) {
      InsertAccount(row);
    } else {
      UpdateAccount(row);
    }
  }
}

// Gives the row as it is to be stored, with a port that PortFieldTakes refuses replaced by the one
// in m_ports. If "abc" is refused and the pair holds "5000", then "5000" is stored while the list
// still shows "abc". A row without a pair keeps its text.
modAccounts::AccountCells AccountsPane::CellsToStore(int row) const {
  modAccounts::AccountCells cells = CellsOf(*AccountsListBox(), row);
  for (size_t i = 0; i < kPortColumns.size(); ++i) {
    std::string& port = cells[kPortColumns[i].first];
    if (!PortFieldTakes(port) && row < static_cast<int>(m_ports.size())) port = m_ports[row][i];
  }
  return cells;
}

// Call after a successful store and before the row changes again: it works out the stored cells
// anew, which gives the same ports only while the row and m_ports are as they were. A refused port
// leaves its entry unchanged.
void AccountsPane::StoredPorts(int row) {
  if (row >= static_cast<int>(m_ports.size())) return;
  const modAccounts::AccountCells cells = CellsToStore(row);
  for (size_t i = 0; i < kPortColumns.size(); ++i) m_ports[row][i] = cells[kPortColumns[i].first];
}

// Goes through the rows in order, local port before remote, and stops with false at the first
// question whose answer keeps the window open. When the user goes on, the refused text stays in
// the cell and CellsToStore puts the earlier port in its place.
bool AccountsPane::ValidateBeforeClose() {
  ui::ListBox* lb = AccountsListBox();
  for (int row = 0; row < lb->RowCount() && row < static_cast<int>(m_ports.size()); ++row) {
    for (size_t i = 0; i < kPortColumns.size(); ++i) {
      const auto [column, name] = kPortColumns[i];
      const std::string port = lb->Cell(row, column);
      // A port equal to its m_ports entry passes without a question even if PortFieldTakes would
      // refuse it, so the empty remote port of a newly added account does not hold up closing by
      // itself.
      if (port == m_ports[row][i] || PortFieldTakes(port)) continue;
      // The account shows, so that the box speaks of what the user sees.
      lb->ListIndex(row);
      ui::EditField* field = column == modAccounts::kLocalPort ? AccountLocalPortEditField() : AccountRemotePortEditField();
      // An empty earlier port is spelled out as a word, so that the question does not end in a
      // blank.
      const std::string stays = m_ports[row][i].empty() ? "empty" : m_ports[row][i];
      if (!AskBeforeClose(m_frame, field, "Accounts Setup",
                          NoPortStays("The " + std::string(name) + " of " + lb->Cell(row, modAccounts::kDescription),
                                      port, stays)))
        return false;
    }
  }
  return true;
}

void AccountsPane::InsertAccount(int row) {
  ui::ListBox* lb = AccountsListBox();
  if (auto id = modAccounts::InsertAccount(CellsToStore(row))) {
    // The new id replaces -1, so the next Save updates this account instead of inserting it a
    // second time.
    lb->Cell(row, modAccounts::kKey, std::to_string(*id));
    StoredPorts(row);
  } else {
    // Not stored: the row keeps "-1" and the pane stays changed, so the next save tries again.
    MarkChanged();
  }
}

void AccountsPane::UpdateAccount(int row) {
  // The pair moves on only when the update succeeded, so after a failure m_ports still holds the
  // earlier ports to fall back on.
  if (modAccounts::UpdateAccount(CellsToStore(row))) StoredPorts(row);
}
