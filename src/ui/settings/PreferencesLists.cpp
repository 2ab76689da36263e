// The friends, whitelist, blacklist and ignore-list panes: each is a ListPane made with its
// names; the window's handlers of its controls call it. Only the friends list imports from the
// address book, and only the blacklist takes the shared blacklist's download in first.
#include <filesystem>

#include "core/WriteWatch.h"
#include "core/modHelpers.h"
#include "core/modVCard.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/windows/Desktop.h"
#include "ui/windows/Runner.h"

using modFilterLists::List;

// Each list's names and its stripe: pale green for the friends and the whitelist, pale red for
// the blacklist, pale blue for the ignore list.
const ListPane::Names PreferencesWindow::kFriendsPane{.list = List::Friends,
                                                   .listBox = "FriendsListBox",
                                                   .editField = "FriendsEditField",
                                                   .addButton = "FriendsAddButton",
                                                   .updateButton = "FriendsEditButton",
                                                   .deleteButton = "FriendsDeleteButton",
                                                   .searchCanvas = "SearchFriendsCanvas",
                                                   .searchField = "SearchFriendsEditField",
                                                   .stripe = QColor(0xE4, 0xFF, 0xF4),
                                                   .importTitle = "Import Friends",
                                                   .exportTitle = "Export Friends",
                                                   .exportPrompt = "Export Your Friends List To Text File",
                                                   .exportFile = "friends.txt",
                                                   .exportTrimmed = true};
// The initialisers are designated, so they must stay in the order in which ListPane::Names
// declares its fields; a new field goes in at the same place in all four tables. The stripe is the
// friends' green, but exportTrimmed is false here as for the blacklist and the ignore list: the
// friends list alone exports with it set.
const ListPane::Names PreferencesWindow::kWhitelistPane{.list = List::Whitelist,
                                                   .listBox = "WhitelistListBox",
                                                   .editField = "WhitelistEditField",
                                                   .addButton = "WhitelistAddButton",
                                                   .updateButton = "WhitelistEditButton",
                                                   .deleteButton = "WhitelistDeleteButton",
                                                   .searchCanvas = "SearchWhitelistCanvas",
                                                   .searchField = "SearchWhitelistEditField",
                                                   .stripe = QColor(0xE4, 0xFF, 0xF4),
                                                   .importTitle = "Import Whitelist",
                                                   .exportTitle = "Export Whitelist",
                                                   .exportPrompt = "Export Your Whitelist To Text File",
                                                   .exportFile = "whitelist.txt",
                                                   .exportTrimmed = false};
const ListPane::Names PreferencesWindow::kBlacklistPane{.list = List::Blacklist,
                                                   .listBox = "BlacklistListBox",
                                                   .editField = "BlacklistEditField",
                                                   .addButton = "BlacklistAddButton",
                                                   .updateButton = "BlacklistEditButton",
                                                   .deleteButton = "BlacklistDeleteButton",
                                                   .searchCanvas = "SearchBlacklistCanvas",
                                                   .searchField = "SearchBlacklistEditField",
                                                   .stripe = QColor(0xFF, 0xE5, 0xE9),
                                                   .importTitle = "Import Blacklist",
                                                   .exportTitle = "Export Blacklist",
                                                   .exportPrompt = "Export Your Blacklist To Text File",
                                                   .exportFile = "blacklist.txt",
                                                   .exportTrimmed = false};
// The names differ from the other tables only by their list word, so a copied entry left unchanged
// would tie this pane to another list's control or export file.
const ListPane::Names PreferencesWindow::kIgnorelistPane{.list = List::Ignorelist,
                                                   .listBox = "IgnorelistListBox",
                                                   .editField = "IgnorelistEditField",
                                                   .addButton = "IgnorelistAddButton",
                                                   .updateButton = "IgnorelistEditButton",
                                                   .deleteButton = "IgnorelistDeleteButton",
                                                   .searchCanvas = "SearchIgnorelistCanvas",
                                                   .searchField = "SearchIgnorelistEditField",
                                                   .stripe = QColor(0xED, 0xF3, 0xFE),
                                                   .importTitle = "Import Ignorelist",
                                                   .exportTitle = "Export Ignorelist",
                                                   .exportPrompt = "Export Your Ignorelist To Text File",
                                                   .exportFile = "ignorelist.txt",
                                                   .exportTrimmed = false};

namespace {

// What the user can do when the address book cannot be read: where it is looked for, and how
// to point Brisko at another.
std::string AddressBookHints(const std::filesystem::path& location) {
  // An empty location would leave a hole in the sentence, so the default place is named in words
  // instead. The variable name is shown literally and not expanded. A location of
  // /tmp/contacts.vcf gives "looks for the address book at /tmp/contacts.vcf: one vCard file".
  const std::string where = location.empty() ? "Brisko/contacts in $XDG_DATA_HOME (~/.local/share)" : location.string();
  return "Brisko looks for the address book at " + where +
         ": one vCard file (.vcf) or a folder of them.\r\n"
         "To use another, quit Brisko and start it with BRISKO_ADDRESS_BOOK set to that file or folder, "
         "for example BRISKO_ADDRESS_BOOK=$HOME/contacts.vcf brisko\r\n";
}

}  // namespace

// --- Friends ----------------------------------------------------------------------------------

bool PreferencesWindow::FriendsListBox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  // The column is left unnamed because the stripe depends on the row alone; the other three lists
  // do the same.
  return m_friends.PaintStripe(g, row);
}
void PreferencesWindow::FriendsListBox_Change() { m_friends.SelectionChanged(); }
bool PreferencesWindow::FriendsListBox_KeyDown(const std::string& key) { return m_friends.ListKeyDown(key); }
void PreferencesWindow::FriendsAddButton_Action() { m_friends.Add(); }
void PreferencesWindow::FriendsEditButton_Action() { m_friends.Update(); }
void PreferencesWindow::FriendsDeleteButton_Action() { m_friends.Delete(); }
// The friends import does not go straight to the pane as the other lists' imports do, because the
// user first chooses between the address book and a file.
void PreferencesWindow::FriendsImportButton_Action() {
  ImportFriends();
  // Set once the import has returned, whichever source was used and also when the address book
  // could not be read. The next LoadFriends therefore tries a save before it reloads, and imported
  // rows are not lost to the reload.
  m_bFriendslistDirty = true;
}
void PreferencesWindow::FriendsExportButton_Action() { m_friends.Export(); }
bool PreferencesWindow::SearchFriendsCanvas_MouseDown(int, int) { return m_friends.SearchIconMouseDown(); }
bool PreferencesWindow::SearchFriendsEditField_KeyDown(const std::string& key) { return m_friends.SearchKeyDown(key); }
void PreferencesWindow::SearchFriendsEditField_TextChange() { m_friends.SearchTextChanged(); }
void PreferencesWindow::SearchFriend(const std::string& text) { m_friends.Search(text); }
void PreferencesWindow::HighLightFriend(const std::string& text) { m_friends.Highlight(text); }

// Only Yes reads the address book; every other answer goes on to the file import, so the question
// picks a source and does not cancel.
void PreferencesWindow::ImportFriends() {
  if (ui::AskYesNo("Import Friends From Address Book?") == ui::Button::Yes) {
    ImportFriendsFromAddressBook();
  } else {
    ImportFriendsFromFile();
  }
}

// Reads the whole address book before it touches the pane, so a failed read leaves both the list
// and the edit field as they were. The addresses of all cards are gathered first and handed to the
// pane in one call.
void PreferencesWindow::ImportFriendsFromAddressBook() {
  // Tied to the scope, so the early return on a failed read ends it just as the normal path does.
  ui::WaitCursor wait;
  std::string error;
  // Asked for once and used for both the read and the hints, so the error names the very place
  // that was tried.
  const std::filesystem::path location = modVCard::AddressBookLocation();
  auto cards = modVCard::ReadAddressBook(location, &error);
  // This branch is for a read that failed, not for an address book without cards: that one passes
  // the test, yields no addresses and shows no error.
  if (!cards) {
    modHelpers::ShowErrorDialog(error, AddressBookHints(location));
    return;
  }
  // Cleared only after a successful read; on failure the user keeps what was typed in the field.
  m_friends.Field()->Text("");
  std::vector<std::string> addresses;
  // A card gives as many entries as it has addresses, in card order: three cards with 2, 0 and 1
  // addresses give 3 entries. Names are not used, and an address found on two cards is passed on
  // twice, since nothing is filtered in this loop.
  for (const modVCard::Card& card : *cards) addresses.insert(addresses.end(), card.emails.begin(), card.emails.end());
  m_friends.AppendNew(addresses);
}

void PreferencesWindow::ImportFriendsFromFile() { m_friends.ImportFile(); }

// With no unsaved edits this is a plain load. Otherwise the edits are saved first, and the list is
// read again only if that save went through, so the reload brings back the edits along with the
// rest.
void PreferencesWindow::LoadFriends() {
  // Reloading while the window is open (after training) must not drop unsaved edits: when
  // they cannot be saved the list keeps them, still changed, and is not reloaded.
  if (m_bFriendslistDirty) {
    // Must exist before SaveFriends runs, so that it is watching while the list is written; its
    // text then supplies the reason shown in the error.
    modDatabase::WriteWatch watch;
    SaveFriends();
    // SaveFriends returns nothing, so the flag is how its outcome is learned: still set after the
    // save means the edits are not stored. A change to the save has to keep this meaning, or the
    // reload below would replace unsaved rows.
    if (m_bFriendslistDirty) {
      // The flag can still be set without the watch having seen a failed write; the message then
      // starts directly with where the changes are, with no blank line before it.
      const std::string failure = watch.Failed() ? watch.Text() + "\r\n" : std::string();
      modHelpers::ShowErrorDialog("Error saving the friends list.",
                                  failure + "Your changes are still in the friends list; closing the settings "
                                            "window saves them once the file can be written.\r\n");
      // Leaves before the load, with the flag still set, so a later LoadFriends or save tries
      // again.
      return;
    }
  }
  // The friends list is the only one of the four that loads with true; the others pass false.
  m_friends.Load(true);
}
void PreferencesWindow::SaveFriends() { SaveListPane(m_friends); }

// --- Whitelist --------------------------------------------------------------------------------

bool PreferencesWindow::WhitelistListBox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  return m_whitelist.PaintStripe(g, row);
}
void PreferencesWindow::WhitelistListBox_Change() { m_whitelist.SelectionChanged(); }
bool PreferencesWindow::WhitelistListBox_KeyDown(const std::string& key) { return m_whitelist.ListKeyDown(key); }
// The whitelist, the blacklist and the ignore list each have a Test handler; the friends handlers
// have none.
void PreferencesWindow::WhitelistTestButton_Action() { m_whitelist.Test(); }
void PreferencesWindow::WhitelistAddButton_Action() { m_whitelist.Add(); }
void PreferencesWindow::WhitelistEditButton_Action() { m_whitelist.Update(); }
void PreferencesWindow::WhitelistDeleteButton_Action() { m_whitelist.Delete(); }
// No question about the source and no flag set here, unlike the friends import: the pane's own
// Import does the whole job.
void PreferencesWindow::WhitelistImportButton_Action() { m_whitelist.Import(); }
void PreferencesWindow::WhitelistExportButton_Action() { m_whitelist.Export(); }
bool PreferencesWindow::SearchWhitelistCanvas_MouseDown(int, int) { return m_whitelist.SearchIconMouseDown(); }
bool PreferencesWindow::SearchWhitelistEditField_KeyDown(const std::string& key) {
  return m_whitelist.SearchKeyDown(key);
}
void PreferencesWindow::SearchWhitelistEditField_TextChange() { m_whitelist.SearchTextChanged(); }
void PreferencesWindow::SearchWhitelist(const std::string& text) { m_whitelist.Search(text); }
void PreferencesWindow::HighlightWhitelist(const std::string& text) { m_whitelist.Highlight(text); }
// Goes straight to the pane's load, without the save of pending edits that LoadFriends makes
// first; the blacklist and the ignore list load the same way.
void PreferencesWindow::LoadWhitelist() { m_whitelist.Load(false); }
void PreferencesWindow::SaveWhitelist() { SaveListPane(m_whitelist); }

// --- Blacklist --------------------------------------------------------------------------------

bool PreferencesWindow::BlacklistListBox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  return m_blacklist.PaintStripe(g, row);
}
void PreferencesWindow::BlacklistListBox_Change() { m_blacklist.SelectionChanged(); }
bool PreferencesWindow::BlacklistListBox_KeyDown(const std::string& key) { return m_blacklist.ListKeyDown(key); }
void PreferencesWindow::BlacklistTestButton_Action() { m_blacklist.Test(); }
void PreferencesWindow::BlacklistAddButton_Action() { m_blacklist.Add(); }
void PreferencesWindow::BlacklistEditButton_Action() { m_blacklist.Update(); }
void PreferencesWindow::BlacklistDeleteButton_Action() { m_blacklist.Delete(); }
void PreferencesWindow::BlacklistImportButton_Action() { m_blacklist.Import(); }
void PreferencesWindow::BlacklistExportButton_Action() {
  // Has to come before the export: entries of a shared blacklist download that the list does not
  // show yet would otherwise be absent from the exported file.
  FinishSharedBlacklist();
  m_blacklist.Export();
}
bool PreferencesWindow::SearchBlacklistCanvas_MouseDown(int, int) { return m_blacklist.SearchIconMouseDown(); }
bool PreferencesWindow::SearchBlacklistEditField_KeyDown(const std::string& key) {
  return m_blacklist.SearchKeyDown(key);
}
void PreferencesWindow::SearchBlacklistEditField_TextChange() { m_blacklist.SearchTextChanged(); }
void PreferencesWindow::SearchBlacklist(const std::string& text) { m_blacklist.Search(text); }
void PreferencesWindow::HighlightBlacklist(const std::string& text) { m_blacklist.Highlight(text); }
void PreferencesWindow::LoadBlacklist() { m_blacklist.Load(false); }
// m_closeSave tells the two cases apart: it is non-null while a close is saving. Both paths store
// the downloaded entries along with the rows, and differ in whether those entries pass through the
// list box first.
void PreferencesWindow::SaveBlacklist() {
  // A close takes what a download has not shown yet with the list; another save shows it first.
  if (m_closeSave != nullptr) {
    // The rest is passed as a separate argument and never becomes rows, which a closing window has
    // no use for. The return keeps FinishSharedBlacklist from running on this path.
    SaveListPane(m_blacklist, TakeSharedBlacklistRest());
    return;
  }
  // The order matters: the save that follows is given only the pane, so the downloaded entries
  // must be in it by then.
  FinishSharedBlacklist();
  SaveListPane(m_blacklist);
}

// --- Ignore list ------------------------------------------------------------------------------

bool PreferencesWindow::IgnorelistListBox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  return m_ignorelist.PaintStripe(g, row);
}
void PreferencesWindow::IgnorelistListBox_Change() { m_ignorelist.SelectionChanged(); }
bool PreferencesWindow::IgnorelistListBox_KeyDown(const std::string& key) { return m_ignorelist.ListKeyDown(key); }
void PreferencesWindow::IgnorelistTestButton_Action() { m_ignorelist.Test(); }
void PreferencesWindow::IgnorelistAddButton_Action() { m_ignorelist.Add(); }
void PreferencesWindow::IgnorelistEditButton_Action() { m_ignorelist.Update(); }
void PreferencesWindow::IgnorelistDeleteButton_Action() { m_ignorelist.Delete(); }
void PreferencesWindow::IgnorelistImportButton_Action() { m_ignorelist.Import(); }
void PreferencesWindow::IgnorelistExportButton_Action() { m_ignorelist.Export(); }
bool PreferencesWindow::SearchIgnorelistCanvas_MouseDown(int, int) { return m_ignorelist.SearchIconMouseDown(); }
bool PreferencesWindow::SearchIgnorelistEditField_KeyDown(const std::string& key) {
  return m_ignorelist.SearchKeyDown(key);
}
void PreferencesWindow::SearchIgnorelistEditField_TextChange() { m_ignorelist.SearchTextChanged(); }
void PreferencesWindow::SearchIgnorelist(const std::string& text) { m_ignorelist.Search(text); }
void PreferencesWindow::HighlightIgnore(const std::string& text) { m_ignorelist.Highlight(text); }
void PreferencesWindow::LoadIgnorelist() { m_ignorelist.Load(false); }
// No download feeds this list, so one save serves both a close and any other save, as for the
// friends and the whitelist.
void PreferencesWindow::SaveIgnorelist() { SaveListPane(m_ignorelist); }
