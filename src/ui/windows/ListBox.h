#pragma once
// The list box: rows of text cells, addressed by row and column from 0, over a model that the
// view pages through: the view asks only for the rows it shows, and no row is an object of its
// own. Rows made on a worker (ListRows) go into a list whole, whatever their number.
// Decided behaviours:
//  - Change fires once for every change of the selection, whether the user or code made it
//    (ListIndex, Selected, RemoveRow of a selected row, DeleteAllRows with a selection).
//  - Removing the selected row leaves no row selected; removing another keeps the selection.
//  - In single-selection mode selecting a row replaces the selection, so selecting every row
//    in turn leaves the last one selected.
//  - Rows keep the order they were added in; they are sorted only when the user clicks a
//    heading, through CompareRows (else by the cells' text, ignoring case).
//  - A column of width 0 is hidden, its heading too; '*' columns share the rest. Where the
//    user may resize the columns, a column of width 0 stays in place instead, so that the
//    user can drag it open, and widths the user set are kept when the list is resized.
#include <QIcon>
#include <QTreeView>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/windows/Controls.h"
#include "ui/windows/Layout.h"

namespace ui {

namespace detail {
// One row as a list keeps it: its cells packed into one string (each a length, then its bytes),
// so that a row of a few short cells needs no allocation of its own.
struct PackedRow {
  std::string cells;
  uint32_t serial = 0;      // the row's identity in its list while it lives
  uint16_t checks = 0;      // the check state of columns 0..15
  uint16_t checkable = 0;   // the columns that show a check box
};
}  // namespace detail

// Rows made anywhere (a worker that read them) and handed to a list whole (ListBox::ReplaceRows).
class ListRows {
 public:
  void Reserve(size_t rows) { m_rows.reserve(rows); }
  void Add(std::initializer_list<std::string_view> cells);
  void Add(std::span<const std::string> cells);
  size_t Size() const { return m_rows.size(); }
  bool Empty() const { return m_rows.empty(); }

 private:
  friend class ListBox;
  std::vector<detail::PackedRow> m_rows;
};

class ListBox : public QTreeView {
 public:
  enum class CellKind { Text, CheckBox };

  explicit ListBox(QWidget* parent = nullptr);
  ~ListBox() override;
  void Apply(const ControlDecl& decl);

  // --- Columns ----------------------------------------------------------------------------
  int ColumnCount() const { return static_cast<int>(m_headings.size()); }
  void ColumnCount(int count);
  std::string Heading(int column) const;
  void Heading(int column, const std::string& text);
  // "0,*,40": pixels per column, '*' shares what is left; missing entries count as '*'.
  void ColumnWidths(const std::string& widths);
  const std::string& ColumnWidths() const { return m_strColumnWidths; }
  int ColumnWidth(int column) const;
  void ColumnType(int column, CellKind kind);
  CellKind ColumnType(int column) const;
  bool HasHeading() const { return !isHeaderHidden(); }
  void HasHeading(bool value) { setHeaderHidden(!value); }
  int RowHeight() const { return m_nRowHeight; }
  void RowHeight(int pixels);
  bool ColumnsResizable() const { return m_bColumnsResizable; }
  void ColumnsResizable(bool value);
  bool MultipleSelection() const;
  void MultipleSelection(bool value);

  // --- Rows -------------------------------------------------------------------------------
  int RowCount() const;
  int ListCount() const { return RowCount(); }
  // Appends a row with the text in column 0 (or one text per column).
  void AddRow(const std::string& text);
  void AddRow(const std::vector<std::string>& cells);
  // Appends many rows as one change of the list: the view lays itself out once, not per row.
  void AddRows(const std::vector<std::vector<std::string>>& rows);
  // Every row replaced by these, as one change of the list (no row selected after). The view
  // lays itself out over them at once: a time that grows with the rows (some 30 ms for 200,000),
  // which a caller with several long lists spreads over turns of the event loop.
  void ReplaceRows(ListRows rows);
  void InsertRow(int row, const std::string& text);
  // The row added or inserted last, -1 before any.
  int LastIndex() const { return m_nLastIndex; }
  void RemoveRow(int row);
  // Removes the rows given (in any order) in one pass.
  void RemoveRows(const std::vector<int>& rows);
  void DeleteAllRows();
  std::string Cell(int row, int column) const;
  void Cell(int row, int column, const std::string& text);
  std::string List(int row) const { return Cell(row, 0); }
  bool CellCheck(int row, int column) const;
  void CellCheck(int row, int column, bool value);
  // The picture before column 0 of a row (a flag); a null icon shows none.
  QIcon RowIcon(int row) const;
  void RowIcon(int row, const QIcon& icon);
  // Repaints one row (after the data its paint hooks read changed).
  void RefreshRow(int row);
  // The first row whose cell of that column equals the text, letter case ignored; -1 for none.
  int FindRow(int column, const std::string& text) const;
  // The cells of one column, row by row.
  std::vector<std::string> ColumnCells(int column) const;

  // --- Selection --------------------------------------------------------------------------
  // The selected row (the first one when several are), -1 for none; -1 deselects all.
  int ListIndex() const;
  void ListIndex(int row);
  bool Selected(int row) const;
  void Selected(int row, bool value);
  // What selecting each row in turn leaves (every row where several may be selected, else the
  // last), in one edit with one Change: row by row costs time that grows with the square of
  // the rows.
  void SelectEveryRow();
  int SelCount() const;
  // The selected rows, in row order.
  std::vector<int> SelectedRows() const;
  void ScrollToRow(int row);

  // --- Sorting ----------------------------------------------------------------------------
  // Sorts by a column as a heading click does; the column stays the sort column.
  void Sort(int column, bool ascending = true);
  int SortedColumn() const { return m_nSortColumn; }

  // --- Events -----------------------------------------------------------------------------
  Hook Change;
  KeyHook KeyDown;
  Hook DoubleClick;
  // The user clicked a cell's check box.
  std::function<void(int row, int column)> CellAction;
  // True when the hook painted the cell's background (then only the text is drawn on it).
  std::function<bool(Graphics& g, int row, int column)> CellBackgroundPaint;
  // True when the hook drew the cell's content itself; x, y is where the text would start.
  std::function<bool(Graphics& g, int row, int column, int x, int y)> CellTextPaint;
  // True when the hook set result (-1, 0, 1) for the two rows; false: text order.
  std::function<bool(int row1, int row2, int column, int& result)> CompareRows;

  // Text order of two rows in a column (the order used when CompareRows declines).
  bool RowLess(int row1, int row2, int column) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

 private:
  class Model;
  class Delegate;
  friend class Model;
  // Runs a change of the selection made by code and fires Change once when it changed.
  template <typename F>
  void SelectionEdit(F&& edit);
  std::vector<uint32_t> SelectedSerials() const;
  void SelectRows(const std::vector<int>& rows);
  void ApplyColumnWidths();
  // The columns of the check-box kind, as a mask of columns 0..15.
  uint16_t CheckBoxColumns() const;
  void CheckedByUser(int row, int column);

  Model* m_model;
  std::vector<std::string> m_headings;
  std::string m_strColumnWidths;
  std::vector<CellKind> m_columnKinds;
  int m_nRowHeight = 0;
  int m_nLastIndex = -1;
  int m_nSortColumn = -1;
  bool m_bSortAscending = true;
  bool m_bColumnsResizable = false;
  bool m_bUserWidths = false;  // the user dragged a column edge since the widths were set
  int m_nSizing = 0;           // > 0 while the declared widths are applied
  int m_nQuiet = 0;  // > 0 while code edits; the view's own signals are not passed on then
};

}  // namespace ui
