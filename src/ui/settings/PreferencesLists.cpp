// The friends, whitelist, blacklist and ignore-list panes: the lists' handlers, search,
// import and export, the friends import from the address book, and the lists' load and save.
// The four lists work alike; each handler passes its own controls, queue and flag.
#include <QColor>
#include <QPainter>
#include <QString>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>

#include "core/App.h"
#include "core/modFilterLists.h"
#include "core/modHelpers.h"
#include "core/modVCard.h"
#include "platform/Text.h"
#include "ui/settings/ListEntries.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/settings/RegExTestWindow.h"
#include "ui/windows/Desktop.h"
#include "ui/windows/Pictures.h"
#include "ui/windows/Runner.h"

namespace {

using modFilterLists::List;

const QColor kGreenStripe(0xE4, 0xFF, 0xF4);
const QColor kRedStripe(0xFF, 0xE5, 0xE9);
const QColor kBlueStripe(0xED, 0xF3, 0xFE);

bool PaintStripe(ui::Graphics& g, int row, const QColor& colour) {
  if (row % 2 == 0) g.painter.fillRect(0, 0, g.width, g.height, colour);
  return false;
}

// The edit field shows the selected row; Update and Delete work only on a selected row.
void ShowSelection(ui::ListBox* lb, ui::EditField* field, ui::BevelButton* update, ui::BevelButton* remove) {
  const int row = lb->ListIndex();
  field->Text(row != -1 ? lb->Cell(row, 1) : "");
  update->setEnabled(row != -1);
  remove->setEnabled(row != -1);
}

// "a" selects every row; every key is consumed.
bool SelectAllKey(ui::ListBox* lb, const std::string& key) {
  if (text::Equal(key, "a")) {
    for (int row = 0; row < lb->RowCount(); ++row) lb->Selected(row, true);
  }
  return true;
}

void OpenRegexTest(ui::EditField* field) {
  RegExTestWindow* window = RegExTestWindow::RegExTestWindowInstance();
  window->eFld(field);
  window->show();
  window->raise();
  window->activateWindow();
}

// --- Search -----------------------------------------------------------------------------------

// Selects the next row after the selected one whose entry holds the text (letter case
// ignored); the last row selected searches itself again. No match clears the selection.
void SearchList(ui::ListBox* lb, const std::string& searched) {
  const int count = lb->RowCount();
  const int selected = lb->ListIndex();
  int start = 0;
  if (selected != -1) start = selected < count - 1 ? selected + 1 : selected;
  for (int row = start; row < count; ++row) {
    if (text::Contains(lb->Cell(row, 1), searched)) {
      lb->ListIndex(row);
      return;
    }
  }
  if (count > 0) lb->ListIndex(-1);
}

void ShowSearchIcon(ui::Canvas* icon, ui::EditField* field) {
  icon->Backdrop(ui::LoadPicture(field->Text().empty() ? "search_inactive.png" : "search.png"));
}

bool SearchIconActive(ui::Canvas* icon, ui::EditField* field) {
  const ui::Picture active = ui::LoadPicture("search.png");
  // Without the pictures the field's text tells the icon's state.
  return active ? icon->Backdrop() == active : !field->Text().empty();
}

bool IsReturn(const std::string& key) { return key == "\r" || key == "\n"; }

// --- Export and import ----------------------------------------------------------------------

// Appends the entries that the list does not hold yet, keyed as new rows.
void AppendNew(ui::ListBox* lb, const std::vector<std::string>& entries) {
  listentries::AppendRows(lb, listentries::NewEntries(listentries::Listed(lb), entries));
}

struct ExportNames {
  const char* title;
  const char* prompt;
  const char* suggestedName;
  bool trim;
};

void ExportList(ui::ListBox* lb, const ExportNames& names) {
  auto file = ui::CurrentRunner().ChooseFileToSave(
      {.title = names.title, .prompt = names.prompt, .folder = "/", .suggestedName = names.suggestedName});
  if (!file) return;
  ui::WaitCursor wait;
  std::vector<std::string> entries;
  entries.reserve(static_cast<size_t>(lb->RowCount()));
  for (int row = 0; row < lb->RowCount(); ++row) entries.push_back(lb->Cell(row, 1));
  if (!modFilterLists::WriteListFile(*file, entries, names.trim)) {
    const int error = errno;
    App::Event_UnhandledException(error, "Cannot create " + *file + ": " + std::strerror(error));
  }
}

// Appends each line of a chosen file that the list does not hold yet; false when nothing was
// read (cancelled, or the file could not be opened or is refused).
bool ImportList(ui::ListBox* lb, const char* title) {
  auto file = ui::CurrentRunner().ChooseFileToOpen(
      {.title = title, .prompt = "Select Import File", .folder = "/", .suggestedName = {}, .filter = {}});
  if (!file) return false;
  auto lines = modFilterLists::ReadListFile(*file);
  if (!lines) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(*file, ec);
    ui::MsgBox("error opening " + (ec ? *file : absolute.string()));
    return false;
  }
  ui::WaitCursor wait;
  AppendNew(lb, *lines);
  return true;
}

// --- Load and save --------------------------------------------------------------------------

void LoadList(List list, ui::ListBox* lb, ui::BevelButton* update, ui::BevelButton* remove, bool emptyFirst) {
  update->setEnabled(false);
  remove->setEnabled(false);
  if (emptyFirst) lb->DeleteAllRows();
  auto rows = modFilterLists::Load(list);
  if (!rows) return;
  for (const modFilterLists::Row& row : *rows) lb->AddRow(std::vector<std::string>{row.key, row.text});
}

// Writes a changed list. Rows stored by this save get their keys; once everything is stored
// the delete queue is emptied, else the list stays changed and the next save tries again.
void SaveList(List list, ui::ListBox* lb, std::vector<int32_t>& deleteQueue, bool& dirty) {
  if (!dirty) return;
  dirty = false;
  std::vector<modFilterLists::Row> rows;
  rows.reserve(static_cast<size_t>(lb->RowCount()));
  for (int row = 0; row < lb->RowCount(); ++row) rows.push_back({lb->Cell(row, 0), lb->Cell(row, 1)});
  const bool saved = modFilterLists::Save(list, deleteQueue, rows);
  for (int row = 0; row < lb->RowCount() && row < static_cast<int>(rows.size()); ++row) {
    if (lb->Cell(row, 0) != rows[row].key) lb->Cell(row, 0, rows[row].key);
  }
  if (saved) {
    deleteQueue.clear();
  } else {
    dirty = true;
  }
}

// What the user can do when the address book cannot be read: where it is looked for, and how
// to point Brisko at another.
std::string AddressBookHints(const std::filesystem::path& location) {
  const std::string where = location.empty() ? "Brisko/contacts in $XDG_DATA_HOME (~/.local/share)" : location.string();
  return "Brisko looks for the address book at " + where +
         ": one vCard file (.vcf) or a folder of them.\r\n"
         "To use another, quit Brisko and start it with BRISKO_ADDRESS_BOOK set to that file or folder, "
         "for example BRISKO_ADDRESS_BOOK=$HOME/contacts.vcf brisko\r\n";
}

}  // namespace

// --- Friends ----------------------------------------------------------------------------------

bool PreferencesWindow::FriendsListBox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  return PaintStripe(g, row, kGreenStripe);
}
void PreferencesWindow::FriendsListBox_Change() {
  ShowSelection(FriendsListBox(), FriendsEditField(), FriendsEditButton(), FriendsDeleteButton());
}
bool PreferencesWindow::FriendsListBox_KeyDown(const std::string& key) { return SelectAllKey(FriendsListBox(), key); }
void PreferencesWindow::FriendsAddButton_Action() {
  AddLB_EFPair(FriendsListBox(), FriendsEditField());
  m_bFriendslistDirty = true;
}
void PreferencesWindow::FriendsEditButton_Action() {
  EditLB_EFPair(FriendsListBox(), FriendsEditField());
  m_bFriendslistDirty = true;
}
void PreferencesWindow::FriendsDeleteButton_Action() {
  DelLB_EFPair(FriendsListBox(), FriendsEditField(), m_aDeleteFriendlist);
  m_bFriendslistDirty = true;
}
void PreferencesWindow::FriendsImportButton_Action() {
  ImportFriends();
  m_bFriendslistDirty = true;
}
void PreferencesWindow::FriendsExportButton_Action() {
  ExportList(FriendsListBox(), {"Export Friends", "Export Your Friends List To Text File", "friends.txt", true});
}
bool PreferencesWindow::SearchFriendsCanvas_MouseDown(int, int) {
  if (SearchIconActive(SearchFriendsCanvas(), SearchFriendsEditField())) SearchFriend(SearchFriendsEditField()->Text());
  return false;
}
bool PreferencesWindow::SearchFriendsEditField_KeyDown(const std::string& key) {
  if (!IsReturn(key) || SearchFriendsEditField()->Text().empty()) return false;
  SearchFriend(SearchFriendsEditField()->Text());
  return true;
}
void PreferencesWindow::SearchFriendsEditField_TextChange() {
  ShowSearchIcon(SearchFriendsCanvas(), SearchFriendsEditField());
}
void PreferencesWindow::SearchFriend(const std::string& text) { SearchList(FriendsListBox(), text); }
void PreferencesWindow::HighLightFriend(const std::string& text) { HighLight(FriendsListBox(), text); }

void PreferencesWindow::ImportFriends() {
  if (ui::AskYesNo("Import Friends From Address Book?") == ui::Button::Yes) {
    ImportFriendsFromAddressBook();
  } else {
    ImportFriendsFromFile();
  }
}

void PreferencesWindow::ImportFriendsFromAddressBook() {
  ui::WaitCursor wait;
  std::string error;
  const std::filesystem::path location = modVCard::AddressBookLocation();
  auto cards = modVCard::ReadAddressBook(location, &error);
  if (!cards) {
    modHelpers::ShowErrorDialog(error, AddressBookHints(location));
    return;
  }
  FriendsEditField()->Text("");
  std::vector<std::string> addresses;
  for (const modVCard::Card& card : *cards) addresses.insert(addresses.end(), card.emails.begin(), card.emails.end());
  AppendNew(FriendsListBox(), addresses);
}

void PreferencesWindow::ImportFriendsFromFile() { ImportList(FriendsListBox(), "Import Friends"); }

void PreferencesWindow::LoadFriends() {
  // Reloading while the window is open (after training) must not drop unsaved edits.
  if (m_bFriendslistDirty) SaveFriends();
  LoadList(List::Friends, FriendsListBox(), FriendsEditButton(), FriendsDeleteButton(), true);
}
void PreferencesWindow::SaveFriends() {
  SaveList(List::Friends, FriendsListBox(), m_aDeleteFriendlist, m_bFriendslistDirty);
}

// --- Whitelist --------------------------------------------------------------------------------

bool PreferencesWindow::WhitelistListBox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  return PaintStripe(g, row, kGreenStripe);
}
void PreferencesWindow::WhitelistListBox_Change() {
  ShowSelection(WhitelistListBox(), WhitelistEditField(), WhitelistEditButton(), WhitelistDeleteButton());
}
bool PreferencesWindow::WhitelistListBox_KeyDown(const std::string& key) {
  return SelectAllKey(WhitelistListBox(), key);
}
void PreferencesWindow::WhitelistTestButton_Action() { OpenRegexTest(WhitelistEditField()); }
void PreferencesWindow::WhitelistAddButton_Action() {
  AddLB_EFPair(WhitelistListBox(), WhitelistEditField());
  m_bWhitelistDirty = true;
}
void PreferencesWindow::WhitelistEditButton_Action() {
  EditLB_EFPair(WhitelistListBox(), WhitelistEditField());
  m_bWhitelistDirty = true;
}
void PreferencesWindow::WhitelistDeleteButton_Action() {
  DelLB_EFPair(WhitelistListBox(), WhitelistEditField(), m_aDeleteWhitelist);
  m_bWhitelistDirty = true;
}
void PreferencesWindow::WhitelistImportButton_Action() {
  if (ImportList(WhitelistListBox(), "Import Whitelist")) m_bWhitelistDirty = true;
}
void PreferencesWindow::WhitelistExportButton_Action() {
  ExportList(WhitelistListBox(), {"Export Whitelist", "Export Your Whitelist To Text File", "whitelist.txt", false});
}
bool PreferencesWindow::SearchWhitelistCanvas_MouseDown(int, int) {
  if (SearchIconActive(SearchWhitelistCanvas(), SearchWhitelistEditField())) {
    SearchWhitelist(SearchWhitelistEditField()->Text());
  }
  return false;
}
bool PreferencesWindow::SearchWhitelistEditField_KeyDown(const std::string& key) {
  if (!IsReturn(key) || SearchWhitelistEditField()->Text().empty()) return false;
  SearchWhitelist(SearchWhitelistEditField()->Text());
  return true;
}
void PreferencesWindow::SearchWhitelistEditField_TextChange() {
  ShowSearchIcon(SearchWhitelistCanvas(), SearchWhitelistEditField());
}
void PreferencesWindow::SearchWhitelist(const std::string& text) { SearchList(WhitelistListBox(), text); }
void PreferencesWindow::HighlightWhitelist(const std::string& text) { HighLight(WhitelistListBox(), text); }
void PreferencesWindow::LoadWhitelist() {
  LoadList(List::Whitelist, WhitelistListBox(), WhitelistEditButton(), WhitelistDeleteButton(), false);
}
void PreferencesWindow::SaveWhitelist() {
  SaveList(List::Whitelist, WhitelistListBox(), m_aDeleteWhitelist, m_bWhitelistDirty);
}

// --- Blacklist --------------------------------------------------------------------------------

bool PreferencesWindow::BlacklistListBox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  return PaintStripe(g, row, kRedStripe);
}
void PreferencesWindow::BlacklistListBox_Change() {
  ShowSelection(BlacklistListBox(), BlacklistEditField(), BlacklistEditButton(), BlacklistDeleteButton());
}
bool PreferencesWindow::BlacklistListBox_KeyDown(const std::string& key) {
  return SelectAllKey(BlacklistListBox(), key);
}
void PreferencesWindow::BlacklistTestButton_Action() { OpenRegexTest(BlacklistEditField()); }
void PreferencesWindow::BlacklistAddButton_Action() {
  AddLB_EFPair(BlacklistListBox(), BlacklistEditField());
  m_bBlacklistDirty = true;
}
void PreferencesWindow::BlacklistEditButton_Action() {
  EditLB_EFPair(BlacklistListBox(), BlacklistEditField());
  m_bBlacklistDirty = true;
}
void PreferencesWindow::BlacklistDeleteButton_Action() {
  DelLB_EFPair(BlacklistListBox(), BlacklistEditField(), m_aDeleteBlacklist);
  m_bBlacklistDirty = true;
}
void PreferencesWindow::BlacklistImportButton_Action() {
  if (ImportList(BlacklistListBox(), "Import Blacklist")) m_bBlacklistDirty = true;
}
void PreferencesWindow::BlacklistExportButton_Action() {
  FinishSharedBlacklist();
  ExportList(BlacklistListBox(), {"Export Blacklist", "Export Your Blacklist To Text File", "blacklist.txt", false});
}
bool PreferencesWindow::SearchBlacklistCanvas_MouseDown(int, int) {
  if (SearchIconActive(SearchBlacklistCanvas(), SearchBlacklistEditField())) {
    SearchBlacklist(SearchBlacklistEditField()->Text());
  }
  return false;
}
bool PreferencesWindow::SearchBlacklistEditField_KeyDown(const std::string& key) {
  if (!IsReturn(key) || SearchBlacklistEditField()->Text().empty()) return false;
  SearchBlacklist(SearchBlacklistEditField()->Text());
  return true;
}
void PreferencesWindow::SearchBlacklistEditField_TextChange() {
  ShowSearchIcon(SearchBlacklistCanvas(), SearchBlacklistEditField());
}
void PreferencesWindow::SearchBlacklist(const std::string& text) { SearchList(BlacklistListBox(), text); }
void PreferencesWindow::HighlightBlacklist(const std::string& text) { HighLight(BlacklistListBox(), text); }
void PreferencesWindow::LoadBlacklist() {
  LoadList(List::Blacklist, BlacklistListBox(), BlacklistEditButton(), BlacklistDeleteButton(), false);
}
void PreferencesWindow::SaveBlacklist() {
  FinishSharedBlacklist();
  SaveList(List::Blacklist, BlacklistListBox(), m_aDeleteBlacklist, m_bBlacklistDirty);
}

// --- Ignore list ------------------------------------------------------------------------------

bool PreferencesWindow::IgnorelistListBox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  return PaintStripe(g, row, kBlueStripe);
}
void PreferencesWindow::IgnorelistListBox_Change() {
  ShowSelection(IgnorelistListBox(), IgnorelistEditField(), IgnorelistEditButton(), IgnorelistDeleteButton());
}
bool PreferencesWindow::IgnorelistListBox_KeyDown(const std::string& key) {
  return SelectAllKey(IgnorelistListBox(), key);
}
void PreferencesWindow::IgnorelistTestButton_Action() { OpenRegexTest(IgnorelistEditField()); }
void PreferencesWindow::IgnorelistAddButton_Action() {
  AddLB_EFPair(IgnorelistListBox(), IgnorelistEditField());
  m_bIgnorelistDirty = true;
}
void PreferencesWindow::IgnorelistEditButton_Action() {
  EditLB_EFPair(IgnorelistListBox(), IgnorelistEditField());
  m_bIgnorelistDirty = true;
}
void PreferencesWindow::IgnorelistDeleteButton_Action() {
  DelLB_EFPair(IgnorelistListBox(), IgnorelistEditField(), m_aDeleteIgnorelist);
  m_bIgnorelistDirty = true;
}
void PreferencesWindow::IgnorelistImportButton_Action() {
  if (ImportList(IgnorelistListBox(), "Import Ignorelist")) m_bIgnorelistDirty = true;
}
void PreferencesWindow::IgnorelistExportButton_Action() {
  ExportList(IgnorelistListBox(),
             {"Export Ignorelist", "Export Your Ignorelist To Text File", "ignorelist.txt", false});
}
bool PreferencesWindow::SearchIgnorelistCanvas_MouseDown(int, int) {
  if (SearchIconActive(SearchIgnorelistCanvas(), SearchIgnorelistEditField())) {
    SearchIgnorelist(SearchIgnorelistEditField()->Text());
  }
  return false;
}
bool PreferencesWindow::SearchIgnorelistEditField_KeyDown(const std::string& key) {
  if (!IsReturn(key) || SearchIgnorelistEditField()->Text().empty()) return false;
  SearchIgnorelist(SearchIgnorelistEditField()->Text());
  return true;
}
void PreferencesWindow::SearchIgnorelistEditField_TextChange() {
  ShowSearchIcon(SearchIgnorelistCanvas(), SearchIgnorelistEditField());
}
void PreferencesWindow::SearchIgnorelist(const std::string& text) { SearchList(IgnorelistListBox(), text); }
void PreferencesWindow::HighlightIgnore(const std::string& text) { HighLight(IgnorelistListBox(), text); }
void PreferencesWindow::LoadIgnorelist() {
  LoadList(List::Ignorelist, IgnorelistListBox(), IgnorelistEditButton(), IgnorelistDeleteButton(), false);
}
void PreferencesWindow::SaveIgnorelist() {
  SaveList(List::Ignorelist, IgnorelistListBox(), m_aDeleteIgnorelist, m_bIgnorelistDirty);
}
