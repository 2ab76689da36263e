/*
 * Implements a flat list with columns on top of QTreeView, where each row is one packed string
 * plus check bits and a serial number, and cells are decoded when asked for. ListBox's methods
 * check indexes and change rows through the Model, which tells the view; the Delegate lets paint
 * hooks draw before or instead of the view's own painting. Serials name rows while their indexes
 * shift, so icons and selections follow rows through sorting and removal. Two counters steer the
 * events: m_nQuiet holds hooks back while code edits, and m_nSizing tells the layout's own width
 * changes from a user's drag. SelectionEdit wraps edits that may disturb the selection and raises
 * Change at most once, after the edit.
 */
#include "ui/windows/ListBox.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

namespace ui {
namespace {

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Spaces are dropped and empty parts kept, so positions still match columns: "0, *,40" gives "0",
// "*" and "40", and "40," gives "40" and "". An empty text gives no parts at all.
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

// --- Packed cells: each cell is its length (7 bits a byte, low first) followed by its bytes ---

void AppendCell(std::string& packed, std::string_view cell) {
  // The high bit of a length byte says that another follows. A cell of 300 bytes starts with 0xAC
  // 0x02 (300 = 2 * 128 + 44, and 44 | 0x80 = 0xAC); an empty cell is the single byte 0.
  size_t n = cell.size();
  while (n >= 0x80) {
    packed += static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  packed += static_cast<char>(n);
  packed.append(cell);
}

// Reads the cell at `at` and moves past it; false at the end.
bool NextCell(const std::string& packed, size_t& at, std::string_view& cell) {
  // The view handed out points into `packed`, so it holds only until that string changes. At the
  // end `cell` is left as it was.
  if (at >= packed.size()) return false;
  size_t n = 0;
  int shift = 0;
  while (at < packed.size()) {
    const auto byte = static_cast<unsigned char>(packed[at++]);
    n |= static_cast<size_t>(byte & 0x7F) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  // A length larger than what is left is cut to the end of the string, so a broken row cannot be
  // read past its bytes.
  n = std::min(n, packed.size() - at);
  cell = std::string_view(packed).substr(at, n);
  at += n;
  return true;
}

// The cell of a column; false when the row holds no cell there.
bool CellAt(const std::string& packed, int column, std::string_view& cell) {
  // Cells have no index, so the row is walked from its start. When the column is not reached,
  // `cell` still holds the last cell read: callers must look at the result before using it.
  size_t at = 0;
  for (int c = 0; NextCell(packed, at, cell); ++c) {
    if (c == column) return true;
  }
  return false;
}

// Cells past the column count are dropped. A short row is stored as it is, without filler, because
// CellAt reports its missing cells.
std::string Packed(std::span<const std::string> cells, int columns) {
  std::string packed;
  const size_t n = std::min(cells.size(), static_cast<size_t>(std::max(columns, 0)));
  for (size_t i = 0; i < n; ++i) AppendCell(packed, cells[i]);
  return packed;
}

// The row with one cell written (the cells before it made empty where it held none).
std::string WithCell(const std::string& packed, int column, std::string_view text) {
  // Lengths are part of the string, so a changed cell means building the row anew. Writing "x" to
  // column 3 of a row holding "a" and "b" gives "a", "b", "", "x": the first loop copies two
  // cells, the second adds the empty one and the text.
  std::string out;
  size_t at = 0;
  std::string_view cell;
  int c = 0;
  for (; NextCell(packed, at, cell); ++c) AppendCell(out, c == column ? text : cell);
  for (; c <= column; ++c) AppendCell(out, c == column ? text : std::string_view());
  return out;
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Pure ASCII is compared byte by byte without making QStrings, and there different lengths settle
// it at once. Other text goes through Qt, since its case rules do not work on single UTF-8 bytes.
bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (IsAscii(a) && IsAscii(b)) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
  }
  return Q(a).compare(Q(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

// --- Rows made anywhere ------------------------------------------------------------------------

void ListRows::Add(std::initializer_list<std::string_view> cells) {
  // Touches no widget and knows no column count, so every cell given is packed; serials and check
  // box bits come later, when the Model stamps the row.
  detail::PackedRow row;
  for (std::string_view cell : cells) AppendCell(row.cells, cell);
  m_rows.push_back(std::move(row));
}

void ListRows::Add(std::span<const std::string> cells) {
  detail::PackedRow row;
  for (const std::string& cell : cells) AppendCell(row.cells, cell);
  m_rows.push_back(std::move(row));
}

// --- The model -----------------------------------------------------------------------------

// The rows of the list, for the view: it asks only for the cells it shows.
class ListBox::Model : public QAbstractTableModel {
 public:
  // The list is still under construction when it makes its model, so this just keeps the reference
  // and calls nothing on it. As a child object the model is deleted with the list.
  explicit Model(ListBox& list) : QAbstractTableModel(&list), m_list(list) {}

  // A tree view asks for the children of each row too; answering 0 for a valid parent keeps the
  // list flat.
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : Rows(); }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : m_list.ColumnCount(); }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= Rows()) return {};
    const detail::PackedRow& row = rows[static_cast<size_t>(index.row())];
    const int column = index.column();
    switch (role) {
      case Qt::DisplayRole:
      case Qt::EditRole: {
        std::string_view cell;
        if (!CellAt(row.cells, column, cell)) return {};
        return Q(cell);
      }
      // No value means no check box, while Unchecked draws an empty one, hence two bits per
      // column: `checkable` for having a box, `checks` for its state. The masks end at column 15.
      case Qt::CheckStateRole:
        if (column >= 16 || ((row.checkable >> column) & 1) == 0) return {};
        return static_cast<int>(((row.checks >> column) & 1) != 0 ? Qt::Checked : Qt::Unchecked);
      case Qt::DecorationRole: {
        if (column != 0 || icons.empty()) return {};
        const auto icon = icons.find(row.serial);
        return icon == icons.end() ? QVariant() : QVariant(icon->second);
      }
      default:
        return {};
    }
  }

  // The view's own edit: the user clicked a check box.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    // Reached from the delegate when a box is clicked. The new state is stored before the list is
    // told, so a CellAction handler already reads it through CellCheck.
    if (role != Qt::CheckStateRole || !index.isValid() || index.row() >= Rows() || index.column() >= 16) return false;
    SetCheck(index.row(), index.column(), value.toInt() == static_cast<int>(Qt::Checked));
    m_list.CheckedByUser(index.row(), index.column());
    return true;
  }

  // Every cell counts as user-checkable here, but the delegate reacts to clicks just where data()
  // returns a check state, so cells without a box stay inert.
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled |
           Qt::ItemIsDropEnabled | Qt::ItemNeverHasChildren;
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= m_list.ColumnCount())
      return {};
    return Q(m_list.m_headings[static_cast<size_t>(section)]);
  }

  int Rows() const { return static_cast<int>(rows.size()); }

  // The headings change between the begin and end calls, as Qt requires for the view to stay in
  // step. New columns are headed by their 1-based number: going from 1 to 3 columns adds "2" and
  // "3". Packed rows are not touched, so cells of removed columns stay stored.
  void Columns(int to) {
    const int old = m_list.ColumnCount();
    if (to > old) {
      beginInsertColumns(QModelIndex(), old, to - 1);
      for (int i = old; i < to; ++i) m_list.m_headings.push_back(std::to_string(i + 1));
      endInsertColumns();
    } else if (to < old) {
      beginRemoveColumns(QModelIndex(), to, old - 1);
      m_list.m_headings.resize(static_cast<size_t>(to));
      endRemoveColumns();
    }
  }
  void HeadingChanged(int column) { emit headerDataChanged(Qt::Horizontal, column, column); }

  // `at` must lie in 0..Rows(). The end of the announced range is inclusive: three rows put at 5
  // are announced as 5 to 7, and an empty batch has no such range, hence the early return.
  void Insert(int at, std::vector<detail::PackedRow> added) {
    if (added.empty()) return;
    for (detail::PackedRow& row : added) Stamp(row);
    beginInsertRows(QModelIndex(), at, at + static_cast<int>(added.size()) - 1);
    rows.insert(rows.begin() + at, std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    endInsertRows();
  }
  // The new rows get fresh serials even if their texts equal the old ones, so no old icon or
  // selection can match them. The reset also makes the view drop its selection.
  void Replace(std::vector<detail::PackedRow> all) {
    for (detail::PackedRow& row : all) Stamp(row);
    beginResetModel();
    rows.swap(all);
    icons.clear();
    endResetModel();
  }
  // Removes rows [first, last].
  void Remove(int first, int last) {
    beginRemoveRows(QModelIndex(), first, last);
    // Icons go first, while the rows still exist to give their serials.
    if (!icons.empty()) {
      for (int r = first; r <= last; ++r) icons.erase(rows[static_cast<size_t>(r)].serial);
    }
    rows.erase(rows.begin() + first, rows.begin() + last + 1);
    endRemoveRows();
  }
  // Keeps the rows for which `keep` holds, as one change of the list.
  template <typename F>
  void KeepOnly(F keep) {
    // `keep` is called once for each row in rising order, which RemoveRows relies on. The reset
    // loses the selection, and putting it back is the caller's task.
    beginResetModel();
    std::vector<detail::PackedRow> kept;
    kept.reserve(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      if (keep(r)) {
        kept.push_back(std::move(rows[r]));
      } else if (!icons.empty()) {
        icons.erase(rows[r].serial);
      }
    }
    rows.swap(kept);
    endResetModel();
  }
  // order[i] is the present index of the row that moves to place i: rows A, B, C with order 2, 0,
  // 1 become C, A, B. It must name each row exactly once, because rows are moved out and one left
  // out would be lost. Icons need no care, as serials travel with the rows.
  void Reorder(const std::vector<int>& order) {
    beginResetModel();
    std::vector<detail::PackedRow> sorted;
    sorted.reserve(rows.size());
    for (int r : order) sorted.push_back(std::move(rows[static_cast<size_t>(r)]));
    rows.swap(sorted);
    endResetModel();
  }
  void SetCell(int row, int column, std::string_view text) {
    detail::PackedRow& r = rows[static_cast<size_t>(row)];
    r.cells = WithCell(r.cells, column, text);
    const QModelIndex at = index(row, column);
    emit dataChanged(at, at);
  }
  // Also gives the cell a box if it had none. The column must be below 16, which the callers
  // check, because the bit has to fit the 16-bit masks.
  void SetCheck(int row, int column, bool value) {
    detail::PackedRow& r = rows[static_cast<size_t>(row)];
    const auto bit = static_cast<uint16_t>(1u << column);
    r.checkable |= bit;
    r.checks = value ? (r.checks | bit) : (r.checks & ~bit);
    const QModelIndex at = index(row, column);
    emit dataChanged(at, at, {Qt::CheckStateRole});
  }
  // A null icon removes the entry, so the map holds real icons and data() can skip the lookup
  // while it is empty.
  void SetIcon(int row, const QIcon& icon) {
    const uint32_t serial = rows[static_cast<size_t>(row)].serial;
    if (icon.isNull()) {
      icons.erase(serial);
    } else {
      icons[serial] = icon;
    }
    const QModelIndex at = index(row, 0);
    emit dataChanged(at, at, {Qt::DecorationRole});
  }
  // Every row shows a check box in the columns of that kind.
  void Checkable(uint16_t columns) {
    if (columns == 0 || rows.empty()) return;
    for (detail::PackedRow& row : rows) row.checkable |= columns;
    emit dataChanged(index(0, 0), index(Rows() - 1, std::max(0, m_list.ColumnCount() - 1)), {Qt::CheckStateRole});
  }
  void Refresh(int row) { emit dataChanged(index(row, 0), index(row, std::max(0, m_list.ColumnCount() - 1))); }

  std::vector<detail::PackedRow> rows;
  std::unordered_map<uint32_t, QIcon> icons;  // by row serial; the country flags

 private:
  // Serials count up from 1 and are not handed out again when rows go, so one stays tied to its
  // row. The columns' boxes are added to those the row has already.
  void Stamp(detail::PackedRow& row) {
    row.serial = ++m_nSerial;
    row.checkable |= m_list.CheckBoxColumns();
  }

  ListBox& m_list;
  uint32_t m_nSerial = 0;
};

// Calls the paint hooks around the view's own painting.
class ListBox::Delegate : public QStyledItemDelegate {
 public:
  explicit Delegate(ListBox& list) : QStyledItemDelegate(&list), m_list(list) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int row = index.row();
    const int column = index.column();
    // The copy, filled by initStyleOption, serves the hooks' geometry and the empty cell; the base
    // paint at the end gets the untouched option because it fills its own.
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const bool selected = opt.state & QStyle::State_Selected;
    const QRect r = opt.rect;
    // Skipped for selected rows, so that the hook's colour does not compete with the selection
    // highlight. Moving the origin to the cell's corner gives hooks coordinates from (0, 0), and
    // restore() undoes that and the clipping.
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
      // The baseline that centres a line of text: in a row 20 high with ascent 12 and descent 4 it
      // is (20 + 12 - 4) / 2 = 14, so the text spans 2 to 18.
      const int y = (r.height() + opt.fontMetrics.ascent() - opt.fontMetrics.descent()) / 2;
      painter->save();
      painter->setClipRect(r);
      painter->translate(r.topLeft());
      Graphics g{*painter, r.width(), r.height()};
      const bool drawn = m_list.CellTextPaint(g, row, column, x, y);
      painter->restore();
      // A hook that returns false leaves the cell to the normal painting below, which then draws
      // text, icon and check box.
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

ListBox::ListBox(QWidget* parent) : QTreeView(parent), m_model(new Model(*this)) {
  setModel(m_model);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  // The view measures one row and uses its height for all, which spares asking every row of a long
  // list.
  setUniformRowHeights(true);
  // Qt's own sorting stays off; the header's click handler below calls Sort instead.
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

  // Widths set by ApplyColumnWidths raise the same signal, with m_nSizing above zero. What remains
  // is the user's drag, and from then on resizing the list no longer shares out the widths.
  connect(header(), &QHeaderView::sectionResized, this, [this] {
    if (m_nSizing == 0 && m_bColumnsResizable) m_bUserWidths = true;
  });
  // A second click on the sorted column turns the order round; another column starts ascending.
  // Sort keeps the column and direction, so a sort started by code counts as the first click.
  connect(header(), &QHeaderView::sectionClicked, this, [this](int column) {
    const bool ascending = column == m_nSortColumn ? !m_bSortAscending : true;
    Sort(column, ascending);
  });
  connect(this, &QAbstractItemView::doubleClicked, this, [this] {
    if (DoubleClick) DoubleClick();
  });
}

ListBox::~ListBox() = default;

// The column count comes before the headings, since Heading ignores columns that do not exist yet.
// ColumnsResizable precedes the widths because it decides whether a declared width of 0 hides its
// column.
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
  // There is at least one column at all times. The model changes before the widths are applied, as
  // the header needs its sections first; new columns start as text.
  count = std::max(count, 1);
  m_model->Columns(count);
  m_columnKinds.resize(static_cast<size_t>(count), CellKind::Text);
  ApplyColumnWidths();
}

std::string ListBox::Heading(int column) const {
  return column >= 0 && column < ColumnCount() ? m_headings[static_cast<size_t>(column)] : std::string();
}
void ListBox::Heading(int column, const std::string& text) {
  if (column < 0 || column >= ColumnCount()) return;
  m_headings[static_cast<size_t>(column)] = text;
  m_model->HeadingChanged(column);
}

// Declaring widths overrules what the user dragged and lets the columns follow the list's width
// again.
void ListBox::ColumnWidths(const std::string& widths) {
  m_strColumnWidths = widths;
  m_bUserWidths = false;
  ApplyColumnWidths();
}

void ListBox::ColumnsResizable(bool value) {
  m_bColumnsResizable = value;
  header()->setSectionResizeMode(value ? QHeaderView::Interactive : QHeaderView::Fixed);
  // Without a minimum the user can drag a column down to nothing.
  if (value) header()->setMinimumSectionSize(0);
  m_bUserWidths = false;
  ApplyColumnWidths();
}

// Fixed widths first; '*' columns (and columns without a width) share what is left.
void ListBox::ApplyColumnWidths() {
  // A counter and not a flag, so that a nested call does not end the outer one's protection; Done
  // lowers it on every way out.
  ++m_nSizing;
  struct Done {
    int& sizing;
    ~Done() { --sizing; }
  } done{m_nSizing};
  const int count = ColumnCount();
  const std::vector<std::string> parts = SplitWidths(m_strColumnWidths);
  int fixed = 0;
  int shares = 0;
  // -1 marks a column that takes a share, which keeps it apart from a declared 0.
  std::vector<int> widths(static_cast<size_t>(count), -1);
  for (int i = 0; i < count; ++i) {
    const std::string part = i < static_cast<int>(parts.size()) ? parts[static_cast<size_t>(i)] : "*";
    // Whatever is not purely digits counts as a share, an empty part too, and so does a column
    // beyond the end of the declaration.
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
      // The last share takes what the division left over, so the columns fill the room exactly:
      // 100 pixels for three '*' columns give 33, 33 and 34.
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

// One bit per column, in the form a row's masks use: check boxes in columns 0 and 3 give 1 + 8 =
// 9.
uint16_t ListBox::CheckBoxColumns() const {
  uint16_t columns = 0;
  for (size_t c = 0; c < m_columnKinds.size() && c < 16; ++c) {
    if (m_columnKinds[c] == CellKind::CheckBox) columns |= static_cast<uint16_t>(1u << c);
  }
  return columns;
}

void ListBox::ColumnType(int column, CellKind kind) {
  if (column < 0 || column >= ColumnCount()) return;
  m_columnKinds[static_cast<size_t>(column)] = kind;
  // Rows already present get their boxes here, later ones when they are stamped. From column 16 on
  // the kind is remembered but no box is shown.
  if (kind == CellKind::CheckBox && column < 16) {
    ++m_nQuiet;
    m_model->Checkable(static_cast<uint16_t>(1u << column));
    --m_nQuiet;
  }
}

ListBox::CellKind ListBox::ColumnType(int column) const {
  if (column < 0 || column >= static_cast<int>(m_columnKinds.size())) return CellKind::Text;
  return m_columnKinds[static_cast<size_t>(column)];
}

void ListBox::RowHeight(int pixels) {
  m_nRowHeight = pixels;
  // The uniform row height is measured during layout, so a new layout is what makes the delegate's
  // sizeHint count.
  doItemsLayout();
}

bool ListBox::MultipleSelection() const { return selectionMode() != QAbstractItemView::SingleSelection; }
void ListBox::MultipleSelection(bool value) {
  setSelectionMode(value ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

// --- Rows ----------------------------------------------------------------------------------

int ListBox::RowCount() const { return m_model->Rows(); }

void ListBox::AddRow(const std::string& text) { AddRow(std::vector<std::string>{text}); }

void ListBox::AddRow(const std::vector<std::string>& cells) { AddRows({cells}); }

// Rows added at the end move no others and leave the selection alone, so quiet mode is enough and
// the serials need no comparing. One call announces the whole batch to the view once, which makes
// it cheaper than repeated AddRow calls.
void ListBox::AddRows(const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty()) return;
  std::vector<detail::PackedRow> added(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) added[i].cells = Packed(rows[i], ColumnCount());
  ++m_nQuiet;
  m_model->Insert(RowCount(), std::move(added));
  --m_nQuiet;
  m_nLastIndex = RowCount() - 1;
}

// Takes the rows by value and moves them in, without copying cells. Since all serials are new,
// Change fires if anything was selected before; with no rows m_nLastIndex becomes -1.
void ListBox::ReplaceRows(ListRows rows) {
  SelectionEdit([&] { m_model->Replace(std::move(rows.m_rows)); });
  m_nLastIndex = RowCount() - 1;
  // Now, in the caller's turn of the event loop, not in one that other lists share.
  doItemsLayout();
}

// An index out of range is brought to the nearest end: -1 inserts at the top, a large one appends.
// Selected rows below move down but keep their serials, so that alone raises no Change.
void ListBox::InsertRow(int row, const std::string& text) {
  row = std::clamp(row, 0, RowCount());
  std::vector<detail::PackedRow> added(1);
  added[0].cells = Packed(std::vector<std::string>{text}, ColumnCount());
  SelectionEdit([&] { m_model->Insert(row, std::move(added)); });
  m_nLastIndex = row;
}

void ListBox::RemoveRow(int row) {
  if (row < 0 || row >= RowCount()) return;
  SelectionEdit([&] {
    // Asked before the removal, because afterwards the index belongs to the next row.
    const bool wasSelected = Selected(row);
    m_model->Remove(row, row);
    // The view moves the current row to a neighbour; the removed row's selection is not handed on.
    if (wasSelected && !MultipleSelection()) clearSelection();
  });
}

void ListBox::RemoveRows(const std::vector<int>& rows) {
  std::vector<int> gone;
  for (int row : rows) {
    if (row >= 0 && row < RowCount()) gone.push_back(row);
  }
  if (gone.empty()) return;
  // KeepOnly's test walks this list with a single cursor, so it must be rising and without
  // duplicates: with 2, 2, 4 the cursor would stick at the second 2 and row 4 would stay. Indexes
  // out of range were dropped above.
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  SelectionEdit([&] {
    const bool selectedGone = std::any_of(gone.begin(), gone.end(), [this](int row) { return Selected(row); });
    // The rows that stay keep their selection across the one change of the list.
    std::unordered_set<uint32_t> keep;
    for (uint32_t serial : SelectedSerials()) keep.insert(serial);
    size_t next = 0;
    m_model->KeepOnly([&](size_t row) {
      if (next < gone.size() && static_cast<size_t>(gone[next]) == row) {
        ++next;
        return false;
      }
      return true;
    });
    std::vector<int> reselect;
    if (!(selectedGone && !MultipleSelection())) {
      for (int row = 0; row < RowCount(); ++row) {
        if (keep.count(m_model->rows[static_cast<size_t>(row)].serial) != 0) reselect.push_back(row);
      }
    }
    SelectRows(reselect);
  });
}

void ListBox::DeleteAllRows() {
  SelectionEdit([&] { m_model->Replace({}); });
  m_nLastIndex = -1;
}

std::string ListBox::Cell(int row, int column) const {
  std::string_view cell;
  if (row < 0 || row >= RowCount() || column < 0 || column >= ColumnCount() ||
      !CellAt(m_model->rows[static_cast<size_t>(row)].cells, column, cell)) {
    return "";
  }
  return std::string(cell);
}

// An index out of range is ignored. A row shorter than `column` is filled up with empty cells by
// WithCell.
void ListBox::Cell(int row, int column, const std::string& text) {
  if (row < 0 || row >= RowCount() || column < 0 || column >= ColumnCount()) return;
  ++m_nQuiet;
  m_model->SetCell(row, column, text);
  --m_nQuiet;
}

bool ListBox::CellCheck(int row, int column) const {
  if (row < 0 || row >= RowCount() || column < 0 || column >= ColumnCount() || column >= 16) return false;
  return ((m_model->rows[static_cast<size_t>(row)].checks >> column) & 1) != 0;
}

void ListBox::CellCheck(int row, int column, bool value) {
  if (row < 0 || row >= RowCount() || column < 0 || column >= ColumnCount() || column >= 16) return;
  ++m_nQuiet;
  m_model->SetCheck(row, column, value);
  --m_nQuiet;
}

// CellAction is for clicks in check box columns: a change made by code, or a box in a column of
// another kind, does not reach it.
void ListBox::CheckedByUser(int row, int column) {
  if (m_nQuiet > 0 || ColumnType(column) != CellKind::CheckBox) return;
  if (CellAction) CellAction(row, column);
}

QIcon ListBox::RowIcon(int row) const {
  if (row < 0 || row >= RowCount()) return {};
  const auto icon = m_model->icons.find(m_model->rows[static_cast<size_t>(row)].serial);
  return icon == m_model->icons.end() ? QIcon() : icon->second;
}

void ListBox::RowIcon(int row, const QIcon& icon) {
  if (row >= 0 && row < RowCount()) m_model->SetIcon(row, icon);
}

void ListBox::RefreshRow(int row) {
  if (row >= 0 && row < RowCount()) m_model->Refresh(row);
}

int ListBox::FindRow(int column, const std::string& text) const {
  std::string_view cell;
  for (int row = 0; row < RowCount(); ++row) {
    // A missing cell counts as empty, so searching for "" finds short rows as well. Without the
    // reset the last cell of the row would be compared instead.
    if (!CellAt(m_model->rows[static_cast<size_t>(row)].cells, column, cell)) cell = {};
    if (SameTextIgnoringCase(cell, text)) return row;
  }
  return -1;
}

std::vector<std::string> ListBox::ColumnCells(int column) const {
  std::vector<std::string> cells;
  cells.reserve(m_model->rows.size());
  std::string_view cell;
  // Rows without the cell give "", so result i belongs to row i.
  for (const detail::PackedRow& row : m_model->rows) cells.emplace_back(CellAt(row.cells, column, cell) ? cell : "");
  return cells;
}

// --- Selection -----------------------------------------------------------------------------

std::vector<int> ListBox::SelectedRows() const {
  std::vector<int> rows;
  const QItemSelection selection = selectionModel()->selection();
  for (const QItemSelectionRange& range : selection) {
    for (int row = range.top(); row <= range.bottom(); ++row) rows.push_back(row);
  }
  // Several ranges come in no set order and may cover a row twice: 5-6 and 1-2 are put into 1, 2,
  // 5, 6. A single range is in order already.
  if (selection.size() > 1) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  }
  return rows;
}

std::vector<uint32_t> ListBox::SelectedSerials() const {
  std::vector<uint32_t> serials;
  for (int row : SelectedRows()) serials.push_back(m_model->rows[static_cast<size_t>(row)].serial);
  // Sorted by serial and not by place, so two lists are equal when the same rows are selected,
  // wherever they stand. Sort's binary search needs this order too.
  std::sort(serials.begin(), serials.end());
  return serials;
}

// Selects the rows given (in row order), each run of neighbours as one range.
void ListBox::SelectRows(const std::vector<int>& rows) {
  // Rows 1, 2, 3, 7 become the ranges 1-3 and 7-7, which keeps large selections cheap. This adds
  // to the present selection, so callers clear it or reset the model first.
  QItemSelection selection;
  const int last = std::max(0, ColumnCount() - 1);
  for (size_t i = 0; i < rows.size();) {
    size_t j = i;
    while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1) ++j;
    selection.select(m_model->index(rows[i], 0), m_model->index(rows[j], last));
    i = j + 1;
  }
  if (!selection.isEmpty()) selectionModel()->select(selection, QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// Compares the selected serials from before and after the edit, so steps in between, such as
// clearing and selecting the same row again, raise nothing. Quiet mode ends before Change is
// called, so a handler can change the list in turn. Being a counter, m_nQuiet also lets edits
// nest.
template <typename F>
void ListBox::SelectionEdit(F&& edit) {
  const std::vector<uint32_t> before = SelectedSerials();
  ++m_nQuiet;
  edit();
  --m_nQuiet;
  if (before != SelectedSerials() && Change) Change();
}

void ListBox::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
  QTreeView::selectionChanged(selected, deselected);
  // Selection changes made by the user arrive here; during an edit by code SelectionEdit decides
  // about Change instead.
  if (m_nQuiet == 0 && Change) Change();
}

// The topmost selected row, sought over all ranges because the first range need not be the
// highest; -1 when nothing is selected.
int ListBox::ListIndex() const {
  int first = -1;
  for (const QItemSelectionRange& range : selectionModel()->selection()) {
    if (first == -1 || range.top() < first) first = range.top();
  }
  return first;
}

// An index out of range, such as -1, just clears the selection. The current row is moved without
// touching the selection, so that keyboard movement starts from there, and the row is then
// selected explicitly.
void ListBox::ListIndex(int row) {
  SelectionEdit([&] {
    clearSelection();
    if (row >= 0 && row < RowCount()) {
      const QModelIndex at = m_model->index(row, 0);
      selectionModel()->setCurrentIndex(at, QItemSelectionModel::NoUpdate);
      selectionModel()->select(at, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  });
}

bool ListBox::Selected(int row) const {
  for (const QItemSelectionRange& range : selectionModel()->selection()) {
    if (row >= range.top() && row <= range.bottom()) return true;
  }
  return false;
}

void ListBox::Selected(int row, bool value) {
  if (row < 0 || row >= RowCount()) return;
  SelectionEdit([&] {
    // The selection model does not enforce the view's single-selection mode for changes made by
    // code, so the old row is cleared here.
    if (value && !MultipleSelection()) clearSelection();
    selectionModel()->select(m_model->index(row, 0), (value ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
                                                         QItemSelectionModel::Rows);
  });
}

void ListBox::SelectEveryRow() {
  const int rows = RowCount();
  if (rows == 0) return;
  SelectionEdit([&] {
    if (MultipleSelection()) {
      const QItemSelection all(m_model->index(0, 0), m_model->index(rows - 1, std::max(0, ColumnCount() - 1)));
      selectionModel()->select(all, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    } else {
      clearSelection();
      selectionModel()->select(m_model->index(rows - 1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  });
}

int ListBox::SelCount() const { return static_cast<int>(SelectedRows().size()); }

void ListBox::ScrollToRow(int row) {
  if (row >= 0 && row < RowCount()) scrollTo(m_model->index(row, 0));
}

// --- Sorting -------------------------------------------------------------------------------

bool ListBox::RowLess(int row1, int row2, int column) const {
  int result = 0;
  // The hook's return value says whether it compared the rows at all, `result` how they compare:
  // negative puts row1 first. When it declines, the texts decide, ignoring case.
  if (CompareRows && CompareRows(row1, row2, column, result)) return result < 0;
  return QString::compare(Q(Cell(row1, column)), Q(Cell(row2, column)), Qt::CaseInsensitive) < 0;
}

void ListBox::Sort(int column, bool ascending) {
  if (column < 0 || column >= ColumnCount()) return;
  m_nSortColumn = column;
  m_bSortAscending = ascending;
  const int rows = RowCount();
  std::vector<int> order(static_cast<size_t>(rows));
  std::iota(order.begin(), order.end(), 0);
  int unused = 0;
  // Comparing row 0 with itself just asks whether the hook handles this column; the result is not
  // used. The hook has to give the same answer for all rows of a column, because this probe picks
  // the method for the whole sort.
  if (rows > 0 && !(CompareRows && CompareRows(0, 0, column, unused))) {
    // The text order: each cell read once, not at every comparison.
    std::vector<QString> keys;
    keys.reserve(order.size());
    for (int row = 0; row < rows; ++row) keys.push_back(Q(Cell(row, column)));
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      const int c = QString::compare(keys[static_cast<size_t>(a)], keys[static_cast<size_t>(b)], Qt::CaseInsensitive);
      return ascending ? c < 0 : c > 0;
    });
  } else {
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      // Descending swaps the arguments and does not negate the result, so equal rows still compare
      // as equal and the stable sort keeps them in their former order.
      return ascending ? RowLess(a, b, column) : RowLess(b, a, column);
    });
  }
  // The reset in Reorder drops the selection, so it is noted by serial and put back at the rows'
  // new places. The same rows end up selected and Change stays silent.
  SelectionEdit([&] {
    const std::vector<uint32_t> selected = SelectedSerials();
    m_model->Reorder(order);
    std::vector<int> reselect;
    for (int row = 0; row < RowCount() && !selected.empty(); ++row) {
      if (std::binary_search(selected.begin(), selected.end(), m_model->rows[static_cast<size_t>(row)].serial))
        reselect.push_back(row);
    }
    SelectRows(reselect);
  });
  header()->setSortIndicatorShown(true);
  header()->setSortIndicator(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

// --- Events --------------------------------------------------------------------------------

void ListBox::keyPressEvent(QKeyEvent* event) {
  // A key the hook consumed does not reach the view, so it neither moves the selection nor starts
  // the keyboard search.
  if (KeyDown && KeyDown(KeyText(*event))) return;
  QTreeView::keyPressEvent(event);
}

void ListBox::resizeEvent(QResizeEvent* event) {
  QTreeView::resizeEvent(event);
  // The '*' columns share the new width until the user has dragged an edge; after that the dragged
  // widths stay until widths are declared again.
  if (!m_bUserWidths) ApplyColumnWidths();
}

}  // namespace ui
