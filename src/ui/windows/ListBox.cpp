#include "ui/windows/ListBox.h"

#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <algorithm>

namespace ui {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

std::vector<std::string> SplitWidths(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == ',') {
      parts.push_back(part);
      part.clear();
    } else if (c != ' ') {
      part += c;
    }
  }
  if (!text.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

// A row that sorts through the list's CompareRows hook.
class ListBox::Row : public QTreeWidgetItem {
 public:
  Row() = default;
  bool operator<(const QTreeWidgetItem& other) const override {
    auto* list = dynamic_cast<ListBox*>(treeWidget());
    if (!list) return QTreeWidgetItem::operator<(other);
    const int column = list->SortedColumn() < 0 ? 0 : list->SortedColumn();
    return list->RowLess(list->RowOf(this), list->RowOf(&other), column);
  }
};

// Calls the paint hooks around the view's own painting.
class ListBox::Delegate : public QStyledItemDelegate {
 public:
  explicit Delegate(ListBox& list) : QStyledItemDelegate(&list), m_list(list) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int row = index.row();
    const int column = index.column();
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const bool selected = opt.state & QStyle::State_Selected;
    const QRect r = opt.rect;
    if (!selected && m_list.CellBackgroundPaint) {
      painter->save();
      painter->setClipRect(r);
      painter->translate(r.topLeft());
      Graphics g{*painter, r.width(), r.height()};
      m_list.CellBackgroundPaint(g, row, column);
      painter->restore();
    }
    if (m_list.CellTextPaint) {
      // The view's own background and selection, without the text; then the hook.
      QStyleOptionViewItem empty(opt);
      empty.text.clear();
      empty.icon = QIcon();
      empty.features &= ~QStyleOptionViewItem::HasCheckIndicator;
      const QWidget* widget = opt.widget;
      QStyle* style = widget ? widget->style() : QApplication::style();
      style->drawControl(QStyle::CE_ItemViewItem, &empty, painter, widget);
      const int x = 4;
      const int y = (r.height() + opt.fontMetrics.ascent() - opt.fontMetrics.descent()) / 2;
      painter->save();
      painter->setClipRect(r);
      painter->translate(r.topLeft());
      Graphics g{*painter, r.width(), r.height()};
      const bool drawn = m_list.CellTextPaint(g, row, column, x, y);
      painter->restore();
      if (drawn) return;
    }
    QStyledItemDelegate::paint(painter, option, index);
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if (m_list.RowHeight() > 0) size.setHeight(m_list.RowHeight());
    return size;
  }

 private:
  ListBox& m_list;
};

ListBox::ListBox(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setSortingEnabled(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setItemDelegate(new Delegate(*this));
  header()->setSectionsMovable(false);
  header()->setSectionResizeMode(QHeaderView::Fixed);
  header()->setStretchLastSection(false);
  header()->setSectionsClickable(true);
  ColumnCount(1);

  connect(header(), &QHeaderView::sectionResized, this, [this] {
    if (m_nSizing == 0 && m_bColumnsResizable) m_bUserWidths = true;
  });
  connect(header(), &QHeaderView::sectionClicked, this, [this](int column) {
    const bool ascending = column == m_nSortColumn ? !m_bSortAscending : true;
    Sort(column, ascending);
  });
  connect(this, &QTreeWidget::itemSelectionChanged, this, [this] {
    if (m_nQuiet > 0) return;
    m_lastSelection = SelectedRows();
    if (Change) Change();
  });
  connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    if (m_nQuiet > 0 || ColumnType(column) != CellKind::CheckBox) return;
    if (CellAction) CellAction(RowOf(item), column);
  });
  connect(this, &QTreeWidget::itemDoubleClicked, this, [this] {
    if (DoubleClick) DoubleClick();
  });
}

void ListBox::Apply(const ControlDecl& decl) {
  ApplyCommon(*this, decl);
  ColumnCount(std::max(decl.columnCount, 1));
  for (size_t i = 0; i < decl.headings.size(); ++i) Heading(static_cast<int>(i), decl.headings[i]);
  HasHeading(decl.hasHeading);
  MultipleSelection(decl.multipleSelection);
  ColumnsResizable(decl.resizableColumns);
  if (decl.rowHeight > 0) RowHeight(decl.rowHeight);
  if (!decl.border) setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(decl.scrollBarHorizontal ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  ColumnWidths(decl.columnWidths);
}

// --- Columns -------------------------------------------------------------------------------

void ListBox::ColumnCount(int count) {
  count = std::max(count, 1);
  setColumnCount(count);
  m_columnKinds.resize(static_cast<size_t>(count), CellKind::Text);
  QStringList labels;
  for (int i = 0; i < count; ++i) labels << headerItem()->text(i);
  setHeaderLabels(labels);
  ApplyColumnWidths();
}

std::string ListBox::Heading(int column) const { return headerItem()->text(column).toStdString(); }
void ListBox::Heading(int column, const std::string& text) {
  if (column >= 0 && column < columnCount()) headerItem()->setText(column, Q(text));
}

void ListBox::ColumnWidths(const std::string& widths) {
  m_strColumnWidths = widths;
  m_bUserWidths = false;
  ApplyColumnWidths();
}

void ListBox::ColumnsResizable(bool value) {
  m_bColumnsResizable = value;
  header()->setSectionResizeMode(value ? QHeaderView::Interactive : QHeaderView::Fixed);
  if (value) header()->setMinimumSectionSize(0);
  m_bUserWidths = false;
  ApplyColumnWidths();
}

// Fixed widths first; '*' columns (and columns without a width) share what is left.
void ListBox::ApplyColumnWidths() {
  ++m_nSizing;
  struct Done {
    int& sizing;
    ~Done() { --sizing; }
  } done{m_nSizing};
  const int count = columnCount();
  const std::vector<std::string> parts = SplitWidths(m_strColumnWidths);
  int fixed = 0;
  int shares = 0;
  std::vector<int> widths(static_cast<size_t>(count), -1);
  for (int i = 0; i < count; ++i) {
    const std::string part = i < static_cast<int>(parts.size()) ? parts[static_cast<size_t>(i)] : "*";
    if (!part.empty() && part != "*" && std::all_of(part.begin(), part.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
      widths[static_cast<size_t>(i)] = std::stoi(part);
      fixed += widths[static_cast<size_t>(i)];
    } else {
      ++shares;
    }
  }
  const int room = std::max(viewport()->width() - fixed, 0);
  int given = 0;
  for (int i = 0, share = 0; i < count; ++i) {
    int& w = widths[static_cast<size_t>(i)];
    const bool star = w < 0;
    if (star) {
      ++share;
      w = share == shares ? room - given : room / shares;
      given += w;
    }
    // Only a declared 0 hides a column (unless the user may widen it); a '*' column without
    // room yet keeps its place.
    setColumnHidden(i, !star && w == 0 && !m_bColumnsResizable);
    setColumnWidth(i, w);
  }
}

int ListBox::ColumnWidth(int column) const { return isColumnHidden(column) ? 0 : columnWidth(column); }

void ListBox::ColumnType(int column, CellKind kind) {
  if (column < 0 || column >= columnCount()) return;
  m_columnKinds[static_cast<size_t>(column)] = kind;
  ++m_nQuiet;
  for (int row = 0; row < RowCount(); ++row) {
    QTreeWidgetItem* item = topLevelItem(row);
    if (kind == CellKind::CheckBox) {
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      if (!item->data(column, Qt::CheckStateRole).isValid()) item->setCheckState(column, Qt::Unchecked);
    }
  }
  --m_nQuiet;
}

ListBox::CellKind ListBox::ColumnType(int column) const {
  if (column < 0 || column >= static_cast<int>(m_columnKinds.size())) return CellKind::Text;
  return m_columnKinds[static_cast<size_t>(column)];
}

void ListBox::RowHeight(int pixels) {
  m_nRowHeight = pixels;
  doItemsLayout();
}

bool ListBox::MultipleSelection() const { return selectionMode() != QAbstractItemView::SingleSelection; }
void ListBox::MultipleSelection(bool value) {
  setSelectionMode(value ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

// --- Rows ----------------------------------------------------------------------------------

QTreeWidgetItem* ListBox::NewRow(const std::vector<std::string>& cells) {
  auto* item = new Row();
  for (size_t i = 0; i < cells.size() && static_cast<int>(i) < columnCount(); ++i) item->setText(static_cast<int>(i), Q(cells[i]));
  for (int c = 0; c < columnCount(); ++c) {
    if (ColumnType(c) == CellKind::CheckBox) {
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      item->setCheckState(c, Qt::Unchecked);
    }
  }
  return item;
}

void ListBox::AddRow(const std::string& text) { AddRow(std::vector<std::string>{text}); }

void ListBox::AddRow(const std::vector<std::string>& cells) {
  ++m_nQuiet;
  addTopLevelItem(NewRow(cells));
  --m_nQuiet;
  m_nLastIndex = RowCount() - 1;
}

void ListBox::AddRows(const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty()) return;
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(rows.size()));
  for (const std::vector<std::string>& cells : rows) items.append(NewRow(cells));
  ++m_nQuiet;
  addTopLevelItems(items);
  --m_nQuiet;
  m_nLastIndex = RowCount() - 1;
}

void ListBox::InsertRow(int row, const std::string& text) {
  row = std::clamp(row, 0, RowCount());
  SelectionEdit([&] { insertTopLevelItem(row, NewRow({text})); });
  m_nLastIndex = row;
}

void ListBox::RemoveRow(int row) {
  if (row < 0 || row >= RowCount()) return;
  SelectionEdit([&] {
    const bool wasSelected = topLevelItem(row)->isSelected();
    delete takeTopLevelItem(row);
    // Qt moves the current row to a neighbour; the removed row's selection is not handed on.
    if (wasSelected && !MultipleSelection()) clearSelection();
  });
}

void ListBox::DeleteAllRows() {
  SelectionEdit([&] { clear(); });
  m_nLastIndex = -1;
}

std::string ListBox::Cell(int row, int column) const {
  QTreeWidgetItem* item = topLevelItem(row);
  if (!item || column < 0 || column >= columnCount()) return "";
  return item->text(column).toStdString();
}

void ListBox::Cell(int row, int column, const std::string& text) {
  QTreeWidgetItem* item = topLevelItem(row);
  if (!item || column < 0 || column >= columnCount()) return;
  ++m_nQuiet;
  item->setText(column, Q(text));
  --m_nQuiet;
}

bool ListBox::CellCheck(int row, int column) const {
  QTreeWidgetItem* item = topLevelItem(row);
  return item && column >= 0 && column < columnCount() && item->checkState(column) == Qt::Checked;
}

void ListBox::CellCheck(int row, int column, bool value) {
  QTreeWidgetItem* item = topLevelItem(row);
  if (!item || column < 0 || column >= columnCount()) return;
  ++m_nQuiet;
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  item->setCheckState(column, value ? Qt::Checked : Qt::Unchecked);
  --m_nQuiet;
}

void ListBox::RefreshRow(int row) {
  if (QTreeWidgetItem* item = topLevelItem(row)) {
    for (int c = 0; c < columnCount(); ++c) update(indexFromItem(item, c));
  }
}

// --- Selection -----------------------------------------------------------------------------

std::vector<int> ListBox::SelectedRows() const {
  std::vector<int> rows;
  for (int row = 0; row < RowCount(); ++row) {
    if (topLevelItem(row)->isSelected()) rows.push_back(row);
  }
  return rows;
}

template <typename F>
void ListBox::SelectionEdit(F&& edit) {
  const std::vector<int> before = SelectedRows();
  std::vector<QTreeWidgetItem*> beforeItems;
  for (int row : before) beforeItems.push_back(topLevelItem(row));
  ++m_nQuiet;
  edit();
  --m_nQuiet;
  const std::vector<int> after = SelectedRows();
  std::vector<QTreeWidgetItem*> afterItems;
  for (int row : after) afterItems.push_back(topLevelItem(row));
  m_lastSelection = after;
  if (beforeItems != afterItems && Change) Change();
}

int ListBox::ListIndex() const {
  for (int row = 0; row < RowCount(); ++row) {
    if (topLevelItem(row)->isSelected()) return row;
  }
  return -1;
}

void ListBox::ListIndex(int row) {
  SelectionEdit([&] {
    clearSelection();
    if (QTreeWidgetItem* item = topLevelItem(row)) {
      setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
      item->setSelected(true);
    }
  });
}

bool ListBox::Selected(int row) const {
  QTreeWidgetItem* item = topLevelItem(row);
  return item && item->isSelected();
}

void ListBox::Selected(int row, bool value) {
  QTreeWidgetItem* item = topLevelItem(row);
  if (!item) return;
  SelectionEdit([&] {
    if (value && !MultipleSelection()) clearSelection();
    item->setSelected(value);
  });
}

void ListBox::SelectEveryRow() {
  const int rows = RowCount();
  if (rows == 0) return;
  SelectionEdit([&] {
    if (MultipleSelection()) {
      const QItemSelection all(indexFromItem(topLevelItem(0), 0),
                               indexFromItem(topLevelItem(rows - 1), std::max(0, columnCount() - 1)));
      selectionModel()->select(all, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    } else {
      clearSelection();
      topLevelItem(rows - 1)->setSelected(true);
    }
  });
}

int ListBox::SelCount() const { return static_cast<int>(SelectedRows().size()); }

void ListBox::ScrollToRow(int row) {
  if (QTreeWidgetItem* item = topLevelItem(row)) scrollToItem(item);
}

// --- Sorting -------------------------------------------------------------------------------

bool ListBox::RowLess(int row1, int row2, int column) const {
  int result = 0;
  if (CompareRows && CompareRows(row1, row2, column, result)) return result < 0;
  return QString::compare(topLevelItem(row1)->text(column), topLevelItem(row2)->text(column),
                          Qt::CaseInsensitive) < 0;
}

void ListBox::Sort(int column, bool ascending) {
  if (column < 0 || column >= columnCount()) return;
  m_nSortColumn = column;
  m_bSortAscending = ascending;
  // Rows compare by their index while sorting, so sort a copy of the order and rebuild.
  std::vector<int> order(static_cast<size_t>(RowCount()));
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return ascending ? RowLess(a, b, column) : RowLess(b, a, column);
  });
  SelectionEdit([&] {
    std::vector<QTreeWidgetItem*> items;
    std::vector<bool> selected;
    for (int row : order) {
      items.push_back(topLevelItem(row));
      selected.push_back(topLevelItem(row)->isSelected());
    }
    while (topLevelItemCount() > 0) takeTopLevelItem(0);
    for (size_t i = 0; i < items.size(); ++i) {
      addTopLevelItem(items[i]);
      items[i]->setSelected(selected[i]);
    }
  });
  header()->setSortIndicatorShown(true);
  header()->setSortIndicator(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

// --- Events --------------------------------------------------------------------------------

void ListBox::keyPressEvent(QKeyEvent* event) {
  if (KeyDown && KeyDown(KeyText(*event))) return;
  QTreeWidget::keyPressEvent(event);
}

void ListBox::resizeEvent(QResizeEvent* event) {
  QTreeWidget::resizeEvent(event);
  if (!m_bUserWidths) ApplyColumnWidths();
}

}  // namespace ui
