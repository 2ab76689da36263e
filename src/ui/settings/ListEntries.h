#pragma once
// The entries of the settings window's keyed list boxes (key in column 0, text in column 1,
// a weight in column 2 for the word lists): the edit helpers that the panes' Add, Update and
// Delete buttons share, and the copy test for many entries at once.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ui {
class EditField;
class ListBox;
}  // namespace ui

namespace listentries {

// Whether column 1 of a row equals the text, letter case ignored; false for an empty text.
bool IsCopy(ui::ListBox* lb, const std::string& text);
// Selects the first row whose column 1 equals the text, letter case ignored.
void HighLight(ui::ListBox* lb, const std::string& text);
// Adds the field's text as a new row ("-1"), selected, and empties the field; an empty field
// adds "New Item #n"; a copy is selected instead, with a beep.
void AddLB_EFPair(ui::ListBox* lb, ui::EditField* ef);
// Writes the field's text into the selected row; a copy is selected instead.
void EditLB_EFPair(ui::ListBox* lb, ui::EditField* ef);
// Removes the selected rows, queueing each one's key for the next save.
void DelLB_EFPair(ui::ListBox* lb, std::vector<int32_t>& deleteQueue);
// The same two for the word lists, whose rows also carry a weight.
void AddLB_EFEFPair(ui::ListBox* lb, ui::EditField* word, ui::EditField* weight);
void EditLB_EFEFPair(ui::ListBox* lb, ui::EditField* word, ui::EditField* weight);

// The copy test for many entries at once: whole text, letter case ignored, an empty entry
// never a copy. The texts are folded once each, so adding n entries to a list of m rows costs
// n + m, not n × m.

// Column 1 of every row (the entries), for NewEntries. On the GUI thread.
std::vector<std::string> Listed(const ui::ListBox* lb);

// The entries, in order, that are no copy of a listed text nor of an earlier entry. Touches no
// widget, so it may run on a worker.
std::vector<std::string> NewEntries(const std::vector<std::string>& listed, const std::vector<std::string>& entries);

// Appends the entries as new rows ("-1" in column 0) in one change of the list.
void AppendRows(ui::ListBox* lb, std::span<const std::string> entries);

}  // namespace listentries
