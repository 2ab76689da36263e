/*
 * Runs one keyed list box together with its edit field, buttons, search field, import and export,
 * and its load and save. The pane keeps no second copy of the entries: Load puts key and text into
 * columns 0 and 1, the buttons change those rows directly and raise the changed flag, and a save
 * reads them back through Rows. Stored then writes new keys into the rows and either empties the
 * delete queue or raises the flag again. Beside this, m_troubles remembers what the checks said of
 * each text, and painting, help tags and warning boxes share it. Bulk checks run on a worker and
 * reach that map only on the window's thread.
 */
#include "ui/settings/ListPane.h"

#include <QEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/App.h"
#include "core/WriteWatch.h"
#include "core/modHelpers.h"
#include "core/modVCard.h"
#include "platform/Text.h"
#include "ui/settings/ListEntries.h"
#include "ui/settings/RegExTestWindow.h"
#include "ui/windows/Controls.h"
#include "ui/windows/Desktop.h"
#include "ui/windows/ListBox.h"
#include "ui/windows/Pictures.h"
#include "ui/windows/Runner.h"
#include "ui/windows/Window.h"

using modFilterLists::List;

// Each list's names and its stripe: pale green for the friends and the whitelist, pale red for
// the blacklist, pale blue for the ignore list.
const ListPane::Names ListPane::kFriends{.list = List::Friends,
                                         .listBox = "FriendsListBox",
                                         .editField = "FriendsEditField",
                                         .addButton = "FriendsAddButton",
                                         .updateButton = "FriendsEditButton",
                                         .deleteButton = "FriendsDeleteButton",
                                         .importButton = "FriendsImportButton",
                                         .exportButton = "FriendsExportButton",
                                         .testButton = nullptr,
                                         .searchCanvas = "SearchFriendsCanvas",
                                         .searchField = "SearchFriendsEditField",
                                         .stripe = QColor(0xE4, 0xFF, 0xF4),
                                         .importTitle = "Import Friends",
                                         .exportTitle = "Export Friends",
                                         .exportPrompt = "Export Your Friends List To Text File",
                                         .exportFile = "friends.txt",
                                         .exportTrimmed = true,
                                         .importsAddressBook = true,
                                         .noun = "friends list"};
// A list with a test button name gets its Test handler connected in Bind; the friends list, whose
// name is null, gets none.
const ListPane::Names ListPane::kWhitelist{.list = List::Whitelist,
                                           .listBox = "WhitelistListBox",
                                           .editField = "WhitelistEditField",
                                           .addButton = "WhitelistAddButton",
                                           .updateButton = "WhitelistEditButton",
                                           .deleteButton = "WhitelistDeleteButton",
                                           .importButton = "WhitelistImportButton",
                                           .exportButton = "WhitelistExportButton",
                                           .testButton = "WhitelistTestButton",
                                           .searchCanvas = "SearchWhitelistCanvas",
                                           .searchField = "SearchWhitelistEditField",
                                           .stripe = QColor(0xE4, 0xFF, 0xF4),
                                           .importTitle = "Import Whitelist",
                                           .exportTitle = "Export Whitelist",
                                           .exportPrompt = "Export Your Whitelist To Text File",
                                           .exportFile = "whitelist.txt",
                                           .exportTrimmed = false,
                                           .importsAddressBook = false,
                                           .noun = "whitelist"};
const ListPane::Names ListPane::kBlacklist{.list = List::Blacklist,
                                           .listBox = "BlacklistListBox",
                                           .editField = "BlacklistEditField",
                                           .addButton = "BlacklistAddButton",
                                           .updateButton = "BlacklistEditButton",
                                           .deleteButton = "BlacklistDeleteButton",
                                           .importButton = "BlacklistImportButton",
                                           .exportButton = "BlacklistExportButton",
                                           .testButton = "BlacklistTestButton",
                                           .searchCanvas = "SearchBlacklistCanvas",
                                           .searchField = "SearchBlacklistEditField",
                                           .stripe = QColor(0xFF, 0xE5, 0xE9),
                                           .importTitle = "Import Blacklist",
                                           .exportTitle = "Export Blacklist",
                                           .exportPrompt = "Export Your Blacklist To Text File",
                                           .exportFile = "blacklist.txt",
                                           .exportTrimmed = false,
                                           .importsAddressBook = false,
                                           .noun = "blacklist"};
const ListPane::Names ListPane::kIgnorelist{.list = List::Ignorelist,
                                            .listBox = "IgnorelistListBox",
                                            .editField = "IgnorelistEditField",
                                            .addButton = "IgnorelistAddButton",
                                            .updateButton = "IgnorelistEditButton",
                                            .deleteButton = "IgnorelistDeleteButton",
                                            .importButton = "IgnorelistImportButton",
                                            .exportButton = "IgnorelistExportButton",
                                            .testButton = "IgnorelistTestButton",
                                            .searchCanvas = "SearchIgnorelistCanvas",
                                            .searchField = "SearchIgnorelistEditField",
                                            .stripe = QColor(0xED, 0xF3, 0xFE),
                                            .importTitle = "Import Ignorelist",
                                            .exportTitle = "Export Ignorelist",
                                            .exportPrompt = "Export Your Ignorelist To Text File",
                                            .exportFile = "ignorelist.txt",
                                            .exportTrimmed = false,
                                            .importsAddressBook = false,
                                            .noun = "ignore list"};

const QColor ListPane::kLeftOutColour(0xFF, 0xB0, 0x80);
const QColor ListPane::kBacktrackingColour(0xFF, 0xF0, 0xA0);

namespace {

// The help tag of a row the checks leave out or only backtracking searches: why.
class RowTags final : public QObject {
 public:
  // The viewport is the Qt parent, so the filter is deleted along with the list box if the
  // window's controls go first. The pane's QPointer turns null in that case.
  RowTags(ListPane& pane, ui::ListBox& list) : QObject(list.viewport()), m_pane(pane), m_list(list) {}
  // Handles tool tip events alone; every other event takes the base class's path, so the list's
  // mouse and paint handling is untouched.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ToolTip) return QObject::eventFilter(watched, event);
    auto* help = static_cast<QHelpEvent*>(event);
    // The filter sits on the viewport, so the event's position is already in the viewport
    // coordinates that indexAt expects.
    const QModelIndex index = m_list.indexAt(help->pos());
    // Below the last row the index is invalid, and the empty reason then takes the same path as a
    // row with nothing to say.
    const std::string why = index.isValid() ? m_pane.Trouble(m_list.Cell(index.row(), 1)).why : std::string();
    // Hiding matters when the pointer moves from a marked row to an unmarked one: the earlier
    // row's reason would otherwise stay on the screen.
    if (why.empty()) QToolTip::hideText();
    else QToolTip::showText(help->globalPos(), QString::fromStdString(why), m_list.viewport());
    // The event is consumed whether or not a tag was shown, so the viewport's own tool tip
    // handling does not follow.
    return true;
  }

 private:
  ListPane& m_pane;
  ui::ListBox& m_list;
};

// What the user can do when the address book cannot be read: where it is looked for, and how
// to point Brisko at another.
std::string AddressBookHints(const std::filesystem::path& location) {
  // An empty location means there is no path to show, so the hint names the default place in words
  // instead.
  const std::string where = location.empty() ? "Brisko/contacts in $XDG_DATA_HOME (~/.local/share)" : location.string();
  return "Brisko looks for the address book at " + where +
         ": one vCard file (.vcf) or a folder of them.\r\n"
         "To use another, quit Brisko and start it with BRISKO_ADDRESS_BOOK set to that file or folder, "
         "for example BRISKO_ADDRESS_BOOK=$HOME/contacts.vcf brisko\r\n";
}

}  // namespace

ListPane::ListPane(ui::Window& window, const Names& names) : SettingsPane(window), m_names(names) {}

// The filter belongs to the viewport, which may outlive the pane, yet it holds a reference to the
// pane. Deleting it here also takes it off the viewport, so no later tool tip event can reach a
// dead pane. If the viewport went first, the pointer is null and the delete does nothing.
ListPane::~ListPane() { delete m_rowTags.data(); }

// This and the getters below look the control up by name at each call, so the pane has no control
// pointers of its own that could go stale.
ui::ListBox* ListPane::List() const { return m_window.FindAs<ui::ListBox>(m_names.listBox); }
ui::EditField* ListPane::Field() const { return m_window.FindAs<ui::EditField>(m_names.editField); }
ui::BevelButton* ListPane::AddButton() const { return m_window.FindAs<ui::BevelButton>(m_names.addButton); }
ui::BevelButton* ListPane::UpdateButton() const { return m_window.FindAs<ui::BevelButton>(m_names.updateButton); }
ui::BevelButton* ListPane::DeleteButton() const { return m_window.FindAs<ui::BevelButton>(m_names.deleteButton); }
ui::BevelButton* ListPane::ImportButton() const { return m_window.FindAs<ui::BevelButton>(m_names.importButton); }
ui::BevelButton* ListPane::ExportButton() const { return m_window.FindAs<ui::BevelButton>(m_names.exportButton); }
ui::BevelButton* ListPane::TestButton() const {
  // The name is tested first so that a null pointer is never handed to the lookup.
  return m_names.testButton != nullptr ? m_window.FindAs<ui::BevelButton>(m_names.testButton) : nullptr;
}
ui::Canvas* ListPane::SearchCanvas() const { return m_window.FindAs<ui::Canvas>(m_names.searchCanvas); }
ui::EditField* ListPane::SearchField() const { return m_window.FindAs<ui::EditField>(m_names.searchField); }

// Connects the controls' events to the methods below. Until it has run, the buttons, the search
// field and the row painting do nothing of this pane's.
void ListPane::Bind() {
  // The lambda drops the column, since a row's colour is the same in each of its cells.
  On(m_names.listBox, &ui::ListBox::CellBackgroundPaint, this,
     +[](ListPane* p, ui::Graphics& g, int row, int) { return p->PaintStripe(g, row); });
  On(m_names.listBox, &ui::ListBox::Change, this, &ListPane::SelectionChanged);
  On(m_names.listBox, &ui::ListBox::KeyDown, this, &ListPane::ListKeyDown);
  On(m_names.addButton, &ui::BevelButton::Action, this, &ListPane::Add);
  On(m_names.updateButton, &ui::BevelButton::Action, this, &ListPane::Update);
  On(m_names.deleteButton, &ui::BevelButton::Action, this, &ListPane::Delete);
  On(m_names.importButton, &ui::BevelButton::Action, this, &ListPane::Import);
  On(m_names.exportButton, &ui::BevelButton::Action, this, &ListPane::Export);
  if (m_names.testButton != nullptr) On(m_names.testButton, &ui::BevelButton::Action, this, &ListPane::Test);
  On(m_names.searchCanvas, &ui::Canvas::MouseDown, this,
     +[](ListPane* p, int, int) { return p->SearchIconMouseDown(); });
  On(m_names.searchField, &ui::EditField::KeyDown, this, &ListPane::SearchKeyDown);
  On(m_names.searchField, &ui::EditField::TextChange, this, &ListPane::SearchTextChanged);
  // Rows of the friends list are not checked when painted, so they need no help tags. The null
  // test covers a window without this list box, on which viewport() could not be called.
  if (m_names.list != List::Friends && List() != nullptr) {
    m_rowTags = new RowTags(*this, *List());
    List()->viewport()->installEventFilter(m_rowTags);
  }
}

// --- The list box --------------------------------------------------------------------------

bool ListPane::PaintStripe(ui::Graphics& g, int row) const {
  // For the friends list a default-made RowTrouble stands in for a check. Since one branch is a
  // temporary, the result is a temporary too, a copy for the other lists, and binding it to the
  // const reference keeps it alive to the end of the method.
  const modFilterLists::RowTrouble& trouble =
      m_names.list != List::Friends ? Trouble(List()->Cell(row, 1)) : modFilterLists::RowTrouble{};
  // The order decides the colour: a row that does not compile may also carry a reason, so it must
  // be tested before the reason is. The stripe comes last and falls on rows 0, 2, 4 and so on,
  // leaving odd rows unpainted.
  if (!trouble.compiles) g.painter.fillRect(0, 0, g.width, g.height, kLeftOutColour);
  else if (!trouble.why.empty()) g.painter.fillRect(0, 0, g.width, g.height, kBacktrackingColour);
  else if (row % 2 == 0) g.painter.fillRect(0, 0, g.width, g.height, m_names.stripe);
  return false;
}

// Checks a text on first request and answers from m_troubles afterwards, which keeps repainting
// cheap. The key is the exact text, so an edited row is looked at afresh. The returned reference
// stays good when more texts are added, because an unordered_map does not move its elements. The
// map has no lock, so call this on the window's thread only; workers use TroublesOf.
const modFilterLists::RowTrouble& ListPane::Trouble(const std::string& text) const {
  auto it = m_troubles.find(text);
  if (it == m_troubles.end()) it = m_troubles.emplace(text, modFilterLists::TroubleOf(m_names.list, text)).first;
  return it->second;
}

// Collects the rows that have a reason into one warning box, so a large import gives one box and
// not one per row. Rows without a reason are skipped, and if none has one no box appears.
void ListPane::SayTroubles(const std::vector<std::string>& rows, const std::string& where) {
  constexpr size_t kMostNamed = 10;
  std::string text;
  size_t count = 0;
  for (const std::string& row : rows) {
    const modFilterLists::RowTrouble& trouble = Trouble(row);
    if (trouble.why.empty()) continue;
    // The count goes up for each troubled row, named or not. With 12 such rows the first 10 are
    // written out and the line after the loop says "And 2 more".
    if (++count <= kMostNamed) text += row + "\n" + trouble.why + "\n\n";
  }
  if (count == 0) return;
  if (count > kMostNamed) text += "And " + std::to_string(count - kMostNamed) + " more, marked in the list.\n";
  const std::string noun = m_names.noun;
  // The wording follows the count: one row typed into the blacklist gives "A row typed into the
  // blacklist:", twelve imported ones give "12 rows imported into the blacklist:".
  ui::CurrentRunner().Tell(ui::MessageBoxRequest{
      .title = noun,
      .text = (count == 1 ? "A row " : std::to_string(count) + " rows ") + where + " the " + noun + ":\n\n" + text,
      .icon = ui::BoxIcon::Warning,
      .place = noun + " rows"});
}

// A row index of -1 means that nothing is selected; the field is then emptied and both buttons are
// disabled. Each change of selection replaces whatever was in the edit field.
void ListPane::SelectionChanged() const {
  ui::ListBox* lb = List();
  const int row = lb->ListIndex();
  Field()->Text(row != -1 ? lb->Cell(row, 1) : "");
  UpdateButton()->setEnabled(row != -1);
  DeleteButton()->setEnabled(row != -1);
}

bool ListPane::ListKeyDown(const std::string& key) const {
  if (text::Equal(key, "a")) {
    List()->SelectEveryRow();
  }
  return true;
}

// --- The buttons -----------------------------------------------------------------------------

void ListPane::Add() {
  // The text must be read before the helper runs, because adding a row empties the field and
  // nothing would be left to check.
  const std::string typed = Field()->Text();
  listentries::AddLB_EFPair(List(), Field());
  MarkChanged();
  SayTroubles({typed}, "typed into");
}

void ListPane::Update() {
  // Read before the helper runs: it may select another row that already holds the text, and a
  // change of selection rewrites the field.
  const std::string typed = Field()->Text();
  listentries::EditLB_EFPair(List(), Field());
  MarkChanged();
  SayTroubles({typed}, "typed into");
}

void ListPane::Delete() {
  // The stored keys of the removed rows wait in m_deleteQueue until Stored hears of a complete
  // save, so a failed save does not lose a deletion.
  listentries::DelLB_EFPair(List(), m_deleteQueue);
  MarkChanged();
}

void ListPane::Import() {
  if (m_names.importsAddressBook) {
    if (ui::AskYesNo("Import Friends From Address Book?") == ui::Button::Yes) {
      ImportAddressBook();
    } else {
      ImportFile();
    }
    // ImportFile's result is not looked at on this path, so the friends list counts as changed
    // even after a cancelled chooser. The other lists depend on that result below.
    MarkChanged();
    return;
  }
  if (ImportFile()) MarkChanged();
}

void ListPane::Test() const {
  RegExTestWindow* window = RegExTestWindow::RegExTestWindowInstance();
  // The test window works on this pane's edit field, so it is given the field before it is shown.
  window->eFld(Field());
  window->show();
  // Showing does not bring a window forward that is already open behind others; raising and
  // activating it does.
  window->raise();
  window->activateWindow();
}

void ListPane::Export() {
  // Rows still on their way are appended first, so the exported file holds them too. This happens
  // even if the chooser is then cancelled.
  FinishIncoming();
  auto file = ui::CurrentRunner().ChooseFileToSave({.title = m_names.exportTitle,
                                                    .prompt = m_names.exportPrompt,
                                                    .folder = "/",
                                                    .suggestedName = m_names.exportFile});
  if (!file) return;
  ui::WaitCursor wait;
  ui::ListBox* lb = List();
  std::vector<std::string> entries;
  entries.reserve(static_cast<size_t>(lb->RowCount()));
  for (int row = 0; row < lb->RowCount(); ++row) entries.push_back(lb->Cell(row, 1));
  if (!modFilterLists::WriteListFile(*file, entries, m_names.exportTrimmed)) {
    // errno is copied at once, since building the message may call library functions that
    // overwrite it.
    const int error = errno;
    App::Event_UnhandledException(error, "Cannot create " + *file + ": " + std::strerror(error));
  }
}

bool ListPane::ImportFile() {
  auto file = ui::CurrentRunner().ChooseFileToOpen(
      {.title = m_names.importTitle, .prompt = "Select Import File", .folder = "/", .suggestedName = {}, .filter = {}});
  if (!file) return false;
  auto lines = modFilterLists::ReadListFile(*file);
  if (!lines) {
    // The error_code form of absolute does not throw; if it fails, the message shows the path as
    // it was chosen.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(*file, ec);
    ui::MsgBox("error opening " + (ec ? *file : absolute.string()));
    return false;
  }
  std::vector<std::string> appended;
  {
    // The inner block ends the wait cursor as soon as the rows are in, before the check is handed
    // to a worker.
    ui::WaitCursor wait;
    appended = AppendNew(*lines);
  }
  // Each row looked at off the window's thread (a list file may hold many thousands), and what is
  // wrong with some said once for the import.
  if (m_names.list == List::Friends || appended.empty()) return true;
  // The worker gets its rows and list kind by value and calls a static method, so it reads nothing
  // of the pane while the user goes on editing. It hands back a second function, which takes the
  // result to the pane only when told that the window is open. The shared pointer lets that
  // function be copied without copying the texts.
  RunWork("the check of the imported rows", [this, rows = std::move(appended), list = m_names.list](std::stop_token stop) -> Done {
    auto troubles = std::make_shared<Troubles>(TroublesOf(list, rows, stop));
    return [this, troubles](bool open) {
      if (open) TellTroubles(std::move(*troubles), "imported into");
    };
  });
  return true;
}

// Keeps only the rows with a reason, in their order. It is static and leaves m_troubles alone,
// which is what lets it run on a worker. A stop request is noticed between rows and returns what
// was found so far.
ListPane::Troubles ListPane::TroublesOf(modFilterLists::List list, const std::vector<std::string>& rows, std::stop_token stop) {
  Troubles troubles;
  if (list == List::Friends) return troubles;
  for (const std::string& row : rows) {
    if (stop.stop_requested()) break;
    modFilterLists::RowTrouble trouble = modFilterLists::TroubleOf(list, row);
    if (!trouble.why.empty()) troubles.emplace_back(row, std::move(trouble));
  }
  return troubles;
}

void ListPane::TellTroubles(Troubles troubles, const std::string& where) {
  std::vector<std::string> rows;
  for (auto& [row, trouble] : troubles) {
    // Filling the map first means that SayTroubles finds each text there and does not check it
    // again on the window's thread. A text already known, for instance because its row has been
    // painted, keeps its earlier entry.
    m_troubles.emplace(row, std::move(trouble));
    rows.push_back(row);
  }
  SayTroubles(rows, where);
  List()->viewport()->update();
}

void ListPane::ImportAddressBook() const {
  ui::WaitCursor wait;
  std::string error;
  const std::filesystem::path location = modVCard::AddressBookLocation();
  auto cards = modVCard::ReadAddressBook(location, &error);
  if (!cards) {
    modHelpers::ShowErrorDialog(error, AddressBookHints(location));
    return;
  }
  // The field is emptied only after the book has been read; on an error the user's typed text
  // stays.
  Field()->Text("");
  std::vector<std::string> addresses;
  // A card may hold several addresses or none, so all are put into one flat list: cards with 2, 0
  // and 1 addresses give 3 entries.
  for (const modVCard::Card& card : *cards) addresses.insert(addresses.end(), card.emails.begin(), card.emails.end());
  AppendNew(addresses);
}

// Reads the list once, filters all the entries against it and appends the rest in one change. With
// "Foo" listed, the entries "foo", "bar" and "BAR" add just "bar". The appended rows are returned
// so that ImportFile can check those and not the whole file. The changed flag is left to the
// caller.
std::vector<std::string> ListPane::AppendNew(const std::vector<std::string>& entries) const {
  ui::ListBox* lb = List();
  std::vector<std::string> fresh = listentries::NewEntries(listentries::Listed(lb), entries);
  listentries::AppendRows(lb, fresh);
  return fresh;
}

// --- Search ----------------------------------------------------------------------------------

bool ListPane::SearchIconMouseDown() const {
  // The backdrop is compared with a freshly loaded picture, so this relies on LoadPicture giving
  // an equal value for the same file name. SearchTextChanged sets that backdrop.
  const ui::Picture active = ui::LoadPicture("search.png");
  // Without the pictures the field's text tells the icon's state.
  const bool searches = active ? SearchCanvas()->Backdrop() == active : !SearchField()->Text().empty();
  if (searches) Search(SearchField()->Text());
  return false;
}

bool ListPane::SearchKeyDown(const std::string& key) const {
  const bool isReturn = key == "\r" || key == "\n";
  // Other keys, and Return in an empty field, are reported as not handled so that the field can
  // treat them as usual.
  if (!isReturn || SearchField()->Text().empty()) return false;
  Search(SearchField()->Text());
  return true;
}

void ListPane::SearchTextChanged() const {
  SearchCanvas()->Backdrop(ui::LoadPicture(SearchField()->Text().empty() ? "search_inactive.png" : "search.png"));
}

// Looks from the starting row to the end and does not wrap around. In a list of 5 rows, with row 1
// selected, it tries rows 2 to 4; with nothing selected it starts at row 0.
void ListPane::Search(const std::string& searched) const {
  ui::ListBox* lb = List();
  const int count = lb->RowCount();
  const int selected = lb->ListIndex();
  int start = 0;
  // With the last row selected there is no next one, so the start stays on it: row 4 of 5 gives
  // start 4, not 5.
  if (selected != -1) start = selected < count - 1 ? selected + 1 : selected;
  for (int row = start; row < count; ++row) {
    if (text::Contains(lb->Cell(row, 1), searched)) {
      lb->ListIndex(row);
      return;
    }
  }
  // Clearing the selection makes the next search begin at the top, which is how repeated searches
  // come round again.
  if (count > 0) lb->ListIndex(-1);
}

void ListPane::Highlight(const std::string& text) const { listentries::HighLight(List(), text); }

// --- Rows coming in --------------------------------------------------------------------------

void ListPane::FinishIncoming() {
  // Calling an empty std::function throws, and a pane that never received incoming rows has none
  // set; the test makes this a no-op for it. TakeIncoming guards its call the same way.
  if (m_incoming.finish) m_incoming.finish();
}

std::vector<std::string> ListPane::TakeIncoming() {
  return m_incoming.take ? m_incoming.take() : std::vector<std::string>{};
}

// --- Load and save ---------------------------------------------------------------------------

void ListPane::Load() { Load(false); }

void ListPane::Load(bool emptyFirst) const {
  // Disabled until a row is selected; SelectionChanged enables the two buttons again.
  UpdateButton()->setEnabled(false);
  DeleteButton()->setEnabled(false);
  ui::ListBox* lb = List();
  if (emptyFirst) lb->DeleteAllRows();
  auto rows = modFilterLists::Load(m_names.list);
  // When the table cannot be read, no rows are added and the method ends without a message.
  if (!rows) return;
  for (const modFilterLists::Row& row : *rows) lb->AddRow(std::vector<std::string>{row.key, row.text});
}

void ListPane::Reload() {
  if (Changed()) {
    // The watch has to exist before the save starts, so that a failure during it can be quoted in
    // the message below.
    modDatabase::WriteWatch watch;
    Save();
    // Save reports no result; a flag still raised afterwards is the sign that something was not
    // stored. Returning here matters, because loading again would delete the rows that hold the
    // unsaved edits.
    if (Changed()) {
      const std::string failure = watch.Failed() ? watch.Text() + "\r\n" : std::string();
      modHelpers::ShowErrorDialog(std::string("Error saving the ") + m_names.noun + ".",
                                  failure + "Your changes are still in the " + m_names.noun +
                                      "; closing the settings window saves them once the file can be written.\r\n");
      return;
    }
  }
  Load(true);
}

// Runs the save in one go on the calling thread: Rows, the write, then Stored. Incoming rows are
// finished before the flag is tested, so that they are in the list when its rows are read.
void ListPane::Save() {
  FinishIncoming();
  if (!Changed()) return;
  MarkChanged(false);
  std::vector<modFilterLists::Row> rows = Rows();
  // The rows are passed as a changeable vector, and Stored compares the keys in it with the list's
  // to find the rows that were given new ones.
  const bool saved = modFilterLists::Save(m_names.list, m_deleteQueue, rows);
  Stored(rows, saved);
}

// Takes a snapshot in list order. Stored matches by position, so that order must not change
// between the two calls.
std::vector<modFilterLists::Row> ListPane::Rows() const {
  ui::ListBox* lb = List();
  std::vector<modFilterLists::Row> rows;
  rows.reserve(static_cast<size_t>(lb->RowCount()));
  for (int row = 0; row < lb->RowCount(); ++row) rows.push_back({lb->Cell(row, 0), lb->Cell(row, 1)});
  return rows;
}

void ListPane::Stored(const std::vector<modFilterLists::Row>& rows, bool saved) {
  ui::ListBox* lb = List();
  // The shorter of the two sets the limit: if 3 rows were saved and the list has since grown to 5,
  // the last 2 keep the keys they have.
  for (int row = 0; row < lb->RowCount() && row < static_cast<int>(rows.size()); ++row) {
    // Keys are written back even when the save as a whole failed, so a row that did get stored is
    // not taken for a new one at the next try. Cells whose key is unchanged are left alone.
    if (lb->Cell(row, 0) != rows[row].key) lb->Cell(row, 0, rows[row].key);
  }
  if (saved) {
    m_deleteQueue.clear();
    MarkChanged(false);
  } else {
    // The delete queue is kept along with the raised flag, so the next save tries the deletions
    // again too.
    MarkChanged();
  }
}
