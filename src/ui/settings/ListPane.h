#pragma once
// One keyed filter list of the settings window: the friends list, the whitelist, the blacklist
// or the ignore list. The four work alike and differ only in their control names, their stripe
// colour, the words of their file choosers and whether Import offers the address book, so each
// is this one class made with its own names (kFriends, kWhitelist, kBlacklist, kIgnorelist).
// The list's rows carry their stored keys in a hidden column; a delete queues the key for the
// next save.
#include <QColor>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/modFilterLists.h"
#include "ui/settings/SettingsPane.h"

namespace ui {
class BevelButton;
class Canvas;
class EditField;
class ListBox;
struct Graphics;
}  // namespace ui

class ListPane final : public SettingsPane {
 public:
  struct Names {
    modFilterLists::List list;
    const char* listBox;
    const char* editField;
    const char* addButton;
    const char* updateButton;
    const char* deleteButton;
    const char* importButton;
    const char* exportButton;
    const char* testButton;  // null for a list of addresses
    const char* searchCanvas;
    const char* searchField;
    // Every other row is painted in this colour.
    QColor stripe;
    // The file choosers' words; an export of a trimmed list trims each entry.
    const char* importTitle;
    const char* exportTitle;
    const char* exportPrompt;
    const char* exportFile;
    bool exportTrimmed;
    // Import asks first whether to take the addresses of the address book.
    bool importsAddressBook;
    // What the list is called where a reload says that it kept the user's edits.
    const char* noun;
  };
  static const Names kFriends;
  static const Names kWhitelist;
  static const Names kBlacklist;
  static const Names kIgnorelist;

  ListPane(ui::Window& window, const Names& names);
  ~ListPane() override;

  void Bind() override;
  // Fills the list from its table, after the rows it holds.
  void Load() override;
  // Writes a changed list (with the rows still coming in first). Rows stored by this save get
  // their keys; once everything is stored the delete queue is emptied, else the list stays
  // changed and the next save tries again.
  void Save() override;
  // Loads the list again while the window is open (after a training): unsaved edits are saved
  // first, and when they cannot be, the list keeps them, still changed, and says so.
  void Reload() override;

  // The list box's events. A row the checks leave out (it does not compile) is painted in
  // kLeftOutColour, one that only backtracking searches in kBacktrackingColour, whatever its
  // stripe; its help tag says why.
  static const QColor kLeftOutColour;
  static const QColor kBacktrackingColour;
  bool PaintStripe(ui::Graphics& g, int row) const;
  // What the checks make of an entry (modFilterLists::TroubleOf), known once per text.
  const modFilterLists::RowTrouble& Trouble(const std::string& text) const;
  // The edit field shows the selected row; Update and Delete work only on a selected row.
  void SelectionChanged() const;
  // "a" selects every row; every key is consumed.
  bool ListKeyDown(const std::string& key) const;

  // The buttons; Add, Update and Delete mark the list changed, Import when a file was read
  // (the friends list whatever was chosen). A row added, updated or imported that the checks
  // leave out, or only backtracking searches, is said in a box of the list's own, with why (an
  // import's rows are looked at on a worker).
  void Add();
  void Update();
  void Delete();
  void Import();
  void Export();
  // Opens the regular-expression test window on the edit field.
  void Test() const;

  // The search field and its icon.
  bool SearchIconMouseDown() const;
  bool SearchKeyDown(const std::string& key) const;
  void SearchTextChanged() const;
  // Selects the next row after the selected one whose entry holds the text (letter case
  // ignored); the last row selected searches itself again. No match clears the selection.
  void Search(const std::string& text) const;
  void Highlight(const std::string& text) const;

  // Appends each line of a chosen file that the list does not hold yet; false when nothing was
  // read (cancelled, or the file could not be opened or is refused). Leaves the flag alone.
  bool ImportFile();
  // Appends the addresses of the address book that the list does not hold yet.
  void ImportAddressBook() const;
  // Appends the entries that the list does not hold yet, keyed as new rows; those appended.
  std::vector<std::string> AppendNew(const std::vector<std::string>& entries) const;

  // What the checks make of rows come in many at once (a file, a download), looked at off the
  // window's thread (until `stop`): those with something to say. Then, on the window's thread,
  // they are known, said once in the list's box (`where` how they came) and painted.
  using Troubles = std::vector<std::pair<std::string, modFilterLists::RowTrouble>>;
  static Troubles TroublesOf(modFilterLists::List list, const std::vector<std::string>& rows, std::stop_token stop);
  void TellTroubles(Troubles troubles, const std::string& where);

  // Rows on their way into the list (the shared blacklist's download, a slice at a time): a
  // save or an export shows them all first; the save of a closing window takes those not shown
  // yet with the list instead.
  struct Incoming {
    std::function<void()> finish;                        // appends them all
    std::function<std::vector<std::string>()> take;      // hands over those not shown yet
  };
  void Receive(Incoming incoming) { m_incoming = std::move(incoming); }
  void FinishIncoming();
  std::vector<std::string> TakeIncoming();

  // The save in two halves, for one that runs off the window's thread: the rows as the list
  // holds them, then what the save did with them (keys given, everything stored or not).
  std::vector<modFilterLists::Row> Rows() const;
  void Stored(const std::vector<modFilterLists::Row>& rows, bool saved);
  const std::vector<int32_t>& DeleteQueue() const { return m_deleteQueue; }
  modFilterLists::List Which() const { return m_names.list; }

  // The list's controls.
  ui::ListBox* List() const;
  ui::EditField* Field() const;
  ui::BevelButton* AddButton() const;
  ui::BevelButton* UpdateButton() const;
  ui::BevelButton* DeleteButton() const;
  ui::BevelButton* ImportButton() const;
  ui::BevelButton* ExportButton() const;
  ui::BevelButton* TestButton() const;
  ui::Canvas* SearchCanvas() const;
  ui::EditField* SearchField() const;

 private:
  void Load(bool emptyFirst) const;
  // Says what is wrong with rows just entered: `rows` as entered, `where` how they came.
  void SayTroubles(const std::vector<std::string>& rows, const std::string& where);

  const Names m_names;
  std::vector<int32_t> m_deleteQueue;
  Incoming m_incoming;
  mutable std::unordered_map<std::string, modFilterLists::RowTrouble> m_troubles;
  QPointer<QObject> m_rowTags;  // the help tags' watch of the list, which ends with the pane
};
