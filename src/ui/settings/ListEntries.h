#pragma once
// The copy test of the list panes for many entries at once: whole text, letter case ignored,
// an empty entry never a copy. The texts are folded once each, so adding n entries to a list
// of m rows costs n + m, not n × m.
#include <QStringList>
#include <span>
#include <string>
#include <vector>

namespace ui {
class ListBox;
}

namespace listentries {

// Column 1 of every row (the entries), for NewEntries. On the GUI thread.
QStringList Listed(const ui::ListBox* lb);

// The entries, in order, that are no copy of a listed text nor of an earlier entry. Touches no
// widget, so it may run on a worker.
std::vector<std::string> NewEntries(const QStringList& listed, const std::vector<std::string>& entries);

// Appends the entries as new rows ("-1" in column 0) in one change of the list.
void AppendRows(ui::ListBox* lb, std::span<const std::string> entries);

}  // namespace listentries
