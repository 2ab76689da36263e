#pragma once
// One keyed filter list of the settings window: the friends list, the whitelist, the blacklist
// or the ignore list. The four work alike and differ only in their control names, their stripe
// colour and the words of their file choosers, so each is this one class made with its own.
// A pane finds its controls in the window by name at each use (null while they do not exist).
// The window keeps the list's delete queue and changed flag, since its frame loads, saves and
// resets every pane's; the pane reads and sets them.
#include <QColor>
#include <cstdint>
#include <string>
#include <vector>

#include "core/modFilterLists.h"

namespace ui {
class BevelButton;
class Canvas;
class EditField;
class ListBox;
class Window;
struct Graphics;
}  // namespace ui

class ListPane {
 public:
  struct Names {
    modFilterLists::List list;
    const char* listBox;
    const char* editField;
    const char* addButton;
    const char* updateButton;
    const char* deleteButton;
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
  };

  ListPane(const ui::Window& window, const Names& names, std::vector<int32_t>& deleteQueue, bool& changed);

  // The list box's events.
  bool PaintStripe(ui::Graphics& g, int row) const;
  // The edit field shows the selected row; Update and Delete work only on a selected row.
  void SelectionChanged() const;
  // "a" selects every row; every key is consumed.
  bool ListKeyDown(const std::string& key) const;

  // The buttons; Add, Update and Delete mark the list changed, Import only when a file was read.
  void Add();
  void Update();
  void Delete();
  void Import();
  void Export() const;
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
  bool ImportFile() const;
  // Appends the entries that the list does not hold yet, keyed as new rows.
  void AppendNew(const std::vector<std::string>& entries) const;

  // Fills the list from its table, after the rows it holds unless emptyFirst.
  void Load(bool emptyFirst) const;
  // Writes a changed list. Rows stored by this save get their keys; once everything is stored
  // the delete queue is emptied, else the list stays changed and the next save tries again.
  void Save();
  // The same save in two halves, for one that runs off the window's thread: the rows as the
  // list holds them, then what the save did with them (keys given, everything stored or not).
  std::vector<modFilterLists::Row> Rows() const;
  void Stored(const std::vector<modFilterLists::Row>& rows, bool saved);
  bool Changed() const { return m_changed; }
  const std::vector<int32_t>& DeleteQueue() const { return m_deleteQueue; }
  modFilterLists::List Which() const { return m_names.list; }

  ui::ListBox* List() const;
  ui::EditField* Field() const;

 private:
  ui::BevelButton* UpdateButton() const;
  ui::BevelButton* DeleteButton() const;
  ui::Canvas* SearchCanvas() const;
  ui::EditField* SearchField() const;

  const ui::Window& m_window;
  const Names m_names;
  std::vector<int32_t>& m_deleteQueue;
  bool& m_changed;
};
