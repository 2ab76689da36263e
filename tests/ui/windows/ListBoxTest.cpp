/*
 * Checks a list box through its public calls, its model's signals, simulated input and the pixels
 * it paints. The tests share a fixture that is built anew for each one, with three columns and the
 * rows pear, Apple, fig and banana at indexes 0 to 3. The fixture's Change hook counts selection
 * changes, and many tests compare that running count before and after a step. Tests that depend on
 * real header edges or painting show the list and wait for it first.
 */
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <string>
#include <vector>

#include "support/UiHarness.h"
#include "ui/windows/ListBox.h"

namespace {

class ListBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list.Apply({.kind = ui::ControlKind::ListBox, .name = "Words", .columnCount = 3,
                .headings = {"id", "word", "weight"}, .columnWidths = "0,*,60"});
    list.resize(300, 200);
    // Hooked up before the rows are added, so a Change fired by adding them would show in the
    // count.
    list.Change = [this] { ++changes; };
    for (const char* w : {"pear", "Apple", "fig", "banana"}) {
      // The weight comes from the word's length: pear gives 4 * 7 % 10 = 8, Apple 5, fig 1 and
      // banana 2. The order by weight thus differs from both the insertion order and the text
      // order.
      list.AddRow({"-1", w, std::to_string(std::string(w).size() * 7 % 10)});
    }
  }
  // Reads the word column from top to bottom, so the result shows the current row order.
  std::vector<std::string> Words() const {
    std::vector<std::string> words;
    for (int r = 0; r < list.RowCount(); ++r) words.push_back(list.Cell(r, 1));
    return words;
  }
  ui::ListBox list;
  int changes = 0;
};

TEST_F(ListBoxTest, RowsAndCells) {
  EXPECT_EQ(list.RowCount(), 4);
  EXPECT_EQ(list.LastIndex(), 3);
  EXPECT_EQ(list.Cell(1, 1), "Apple");
  EXPECT_EQ(list.List(1), "-1");
  // Reading a row or column out of range gives an empty string rather than failing.
  EXPECT_EQ(list.Cell(9, 1), "");
  EXPECT_EQ(list.Cell(1, 7), "");
  list.Cell(1, 2, "0.5");
  EXPECT_EQ(list.Cell(1, 2), "0.5");
  list.InsertRow(0, "7");
  // LastIndex is the row added last, not the bottom row: after an insert at the top it is 0
  // although the list has five rows.
  EXPECT_EQ(list.LastIndex(), 0);
  EXPECT_EQ(list.Cell(0, 0), "7");
  EXPECT_EQ(list.RowCount(), 5);
  EXPECT_EQ(changes, 0) << "adding rows changes no selection";
}

// Many rows come as one insertion of the model, so the view lays itself out once.
TEST_F(ListBoxTest, AddRowsAppendsInOrderAsOneChange) {
  // Selects a row first, so the checks below can tell that a bulk add keeps the selection.
  list.ListIndex(1);
  const int before = changes;
  int inserts = 0;
  QObject::connect(list.model(), &QAbstractItemModel::rowsInserted, [&] { ++inserts; });
  // An empty batch starts no insertion in the model and leaves LastIndex at the row added before.
  list.AddRows({});
  EXPECT_EQ(inserts, 0);
  EXPECT_EQ(list.LastIndex(), 3);
  list.AddRows({{"-1", "kiwi", "1"}, {"-1", "lime"}});
  EXPECT_EQ(inserts, 1);
  EXPECT_EQ(Words(), (std::vector<std::string>{"pear", "Apple", "fig", "banana", "kiwi", "lime"}));
  EXPECT_EQ(list.Cell(4, 2), "1");
  // The second new row was given only two cells, and the missing third one reads as empty.
  EXPECT_EQ(list.Cell(5, 2), "");
  EXPECT_EQ(list.LastIndex(), 5);
  EXPECT_EQ(list.ListIndex(), 1);
  EXPECT_EQ(changes, before) << "adding rows changes no selection";
}

TEST_F(ListBoxTest, ZeroWidthColumnsAreHiddenAndStarColumnsTakeTheRest) {
  EXPECT_EQ(list.ColumnWidth(0), 0);
  EXPECT_TRUE(list.isColumnHidden(0));
  EXPECT_EQ(list.ColumnWidth(2), 60);
  // The star column gets what the fixed widths leave: a viewport 298 wide would give 298 - 0 - 60
  // = 238.
  EXPECT_EQ(list.ColumnWidth(1), list.viewport()->width() - 60);
  EXPECT_EQ(list.Heading(1), "word");
}

// Drags the header from one x to another, as the user does with a column edge.
void DragHeader(ui::ListBox& list, int from, int to) {
  // A header view receives its mouse input on its viewport, so the events have to be sent there.
  QWidget* header = list.header()->viewport();
  const int y = header->height() / 2;
  auto send = [header](QEvent::Type type, int x, int y, Qt::MouseButtons buttons) {
    const QPointF at(x, y);
    QMouseEvent event(type, at, header->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    // sendEvent delivers at once, so the header has handled one event before the next is built.
    QApplication::sendEvent(header, &event);
  };
  send(QEvent::MouseButtonPress, from, y, Qt::LeftButton);
  // Moves pixel by pixel in either direction and stops just short of the end point, which the next
  // line sends. With equal ends the loop does nothing.
  for (int x = from; x != to; x += to > from ? 1 : -1) send(QEvent::MouseMove, x, y, Qt::LeftButton);
  send(QEvent::MouseMove, to, y, Qt::LeftButton);
  // By the time of a release the button no longer counts as held, hence no buttons here.
  send(QEvent::MouseButtonRelease, to, y, Qt::NoButton);
}

TEST_F(ListBoxTest, ResizableColumnsLetTheUserWidenEvenAZeroWidthColumn) {
  ui::ListBox resizable;
  resizable.Apply({.kind = ui::ControlKind::ListBox, .columnCount = 4, .headings = {"#", "ex", "Status", "Subject"},
                   .columnWidths = "50,0,50,*", .resizableColumns = true});
  resizable.resize(400, 150);
  resizable.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&resizable, testsupport::kPatienceMs));
  EXPECT_TRUE(resizable.ColumnsResizable());
  // With resizable columns a zero width does not hide the column, as a hidden one would have no
  // edge to grab.
  EXPECT_FALSE(resizable.isColumnHidden(1));
  EXPECT_EQ(resizable.ColumnWidth(1), 0);
  EXPECT_EQ(resizable.ColumnWidth(0), 50);

  // Just right of the edge at 50 is the zero-width column's edge.
  DragHeader(resizable, 51, 81);
  // The pointer went from 51 to 81, so the column grew from 0 to 30 and its left neighbour kept
  // its 50.
  EXPECT_EQ(resizable.ColumnWidth(1), 30);
  EXPECT_EQ(resizable.ColumnWidth(0), 50);
  // The user's widths stay when the list is resized; setting the widths again drops them.
  resizable.resize(380, 120);
  QApplication::processEvents();
  EXPECT_EQ(resizable.ColumnWidth(1), 30);
  resizable.ColumnWidths("50,0,50,*");
  EXPECT_EQ(resizable.ColumnWidth(1), 0);

  // By default the edges do not move and a zero-width column stays hidden.
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list, testsupport::kPatienceMs));
  EXPECT_FALSE(list.ColumnsResizable());
  // The id column is hidden, so the word column starts at 0 and its width is also the position of
  // its right edge. The drag grabs that edge and pulls it 30 to the left.
  const int word = list.ColumnWidth(1);
  DragHeader(list, word - 1, word - 31);
  EXPECT_EQ(list.ColumnWidth(1), word);
  EXPECT_TRUE(list.isColumnHidden(0));
}

TEST_F(ListBoxTest, ChangeFiresOnceForEverySelectionChangeAlsoFromCode) {
  // A step holds the selected index and the total of changes expected after it. The steps share
  // one list, so their order matters and the totals add up.
  struct Step {
    const char* what;
    std::function<void(ui::ListBox&)> run;
    int listIndex;
    int changes;
  };
  // Only a real change of the selected row counts. Inserting above it moves the index from 0 to 1
  // but keeps the same row selected, so the total stays at 2; selecting and then clearing counts
  // twice, from 3 to 5.
  const std::vector<Step> steps{
      {"select a row", [](ui::ListBox& l) { l.ListIndex(2); }, 2, 1},
      {"the same row again", [](ui::ListBox& l) { l.ListIndex(2); }, 2, 1},
      {"another row by Selected", [](ui::ListBox& l) { l.Selected(0, true); }, 0, 2},
      {"remove a row below it", [](ui::ListBox& l) { l.RemoveRow(3); }, 0, 2},
      {"insert above it", [](ui::ListBox& l) { l.InsertRow(0, "x"); }, 1, 2},
      {"remove the selected row", [](ui::ListBox& l) { l.RemoveRow(1); }, -1, 3},
      {"select, then deselect by -1", [](ui::ListBox& l) { l.ListIndex(1); l.ListIndex(-1); }, -1, 5},
      {"out of range selects nothing", [](ui::ListBox& l) { l.ListIndex(17); }, -1, 5},
      {"select, then delete all rows", [](ui::ListBox& l) { l.ListIndex(0); l.DeleteAllRows(); }, -1, 7},
      {"delete all rows of an empty list", [](ui::ListBox& l) { l.DeleteAllRows(); }, -1, 7},
  };
  for (const Step& s : steps) {
    s.run(list);
    EXPECT_EQ(list.ListIndex(), s.listIndex) << s.what;
    EXPECT_EQ(changes, s.changes) << s.what;
  }
}

TEST_F(ListBoxTest, SelectingEveryRowInSingleModeLeavesTheLastOne) {
  // In single mode a newly selected row replaces the one before, so only row 3 is left.
  for (int r = 0; r < list.RowCount(); ++r) list.Selected(r, true);
  EXPECT_EQ(list.SelCount(), 1);
  EXPECT_EQ(list.ListIndex(), 3);
  list.MultipleSelection(true);
  for (int r = 0; r < list.RowCount(); ++r) list.Selected(r, true);
  EXPECT_EQ(list.SelCount(), 4);
  // With several rows selected ListIndex gives the lowest one, so it moves to 1 once row 0 is
  // deselected.
  EXPECT_EQ(list.ListIndex(), 0);
  list.Selected(0, false);
  EXPECT_EQ(list.ListIndex(), 1);
  // Rows 1 to 3 were selected; removing row 1 leaves two, which move up to indexes 1 and 2.
  list.RemoveRow(1);
  EXPECT_EQ(list.SelCount(), 2) << "the other selected rows stay selected";
}

TEST_F(ListBoxTest, RowsSortOnlyOnAHeadingClickThroughCompareRows) {
  std::vector<int> compared;
  // The hook gets two row indexes and reports the order through result. Returning false leaves the
  // comparison to the list's own text order, which is what happens for the word column here.
  list.CompareRows = [&](int a, int b, int column, int& result) {
    compared.push_back(column);
    if (column != 2) return false;
    const double x = std::stod(list.Cell(a, 2));
    const double y = std::stod(list.Cell(b, 2));
    result = x < y ? -1 : (x > y ? 1 : 0);
    return true;
  };
  list.AddRow({"-1", "cherry", "1"});
  EXPECT_EQ(Words(), (std::vector<std::string>{"pear", "Apple", "fig", "banana", "cherry"}));
  // The hook was not asked at all, so adding a row does not sort.
  EXPECT_TRUE(compared.empty());

  list.ListIndex(0);  // pear
  const int before = changes;
  // Raises the header's signal directly, which stands in for a click without needing a shown
  // window.
  emit list.header()->sectionClicked(1);
  EXPECT_EQ(Words(), (std::vector<std::string>{"Apple", "banana", "cherry", "fig", "pear"})) << "text order, any case";
  // Pear moves from row 0 to row 4 and stays selected; since the selected row is the same, Change
  // does not fire.
  EXPECT_EQ(list.Cell(list.ListIndex(), 1), "pear") << "the selection moves with its row";
  EXPECT_EQ(changes, before);
  emit list.header()->sectionClicked(1);
  EXPECT_EQ(Words(), (std::vector<std::string>{"pear", "fig", "cherry", "banana", "Apple"})) << "second click";

  emit list.header()->sectionClicked(2);  // weights 8, 5, 1, 2, 1 by the hook's numbers
  std::vector<double> weights;
  for (int r = 0; r < list.RowCount(); ++r) weights.push_back(std::stod(list.Cell(r, 2)));
  // Ascending again, as the first click on another column starts afresh after the descending word
  // order. Fig and cherry both weigh 1, so only the weights are compared and the order of the tie
  // is left open.
  EXPECT_TRUE(std::is_sorted(weights.begin(), weights.end()));
  EXPECT_EQ(list.SortedColumn(), 2);
  list.AddRow({"-1", "aaa", "0"});
  // A weight of 0 would have put this row first, so finding it at the bottom shows that the
  // earlier sort is not applied to it.
  EXPECT_EQ(list.Cell(list.RowCount() - 1, 1), "aaa") << "a new row is not sorted in";
}

TEST_F(ListBoxTest, CheckCellsTellUserClicksOnly) {
  // The column has to become a check box column before its cells can be ticked.
  list.ColumnType(2, ui::ListBox::CellKind::CheckBox);
  std::vector<std::pair<int, int>> actions;
  list.CellAction = [&](int row, int column) { actions.emplace_back(row, column); };
  list.CellCheck(1, 2, true);
  EXPECT_TRUE(list.CellCheck(1, 2));
  EXPECT_FALSE(list.CellCheck(0, 2));
  EXPECT_TRUE(actions.empty()) << "set by code";
  // What the view does when the user clicks the box.
  list.model()->setData(list.model()->index(3, 2), Qt::Checked, Qt::CheckStateRole);
  // Only the change made through the model reached CellAction; the CellCheck call for row 1 added
  // nothing.
  EXPECT_EQ(actions, (std::vector<std::pair<int, int>>{{3, 2}}));
  EXPECT_TRUE(list.CellCheck(3, 2));
}

// Selecting every row at once leaves what selecting each in turn leaves, with one Change.
TEST_F(ListBoxTest, SelectingEveryRowLeavesWhatRowByRowLeaves) {
  // Collects the selected row indexes in ascending order, so the two ways of selecting can be
  // compared directly.
  const auto selected = [&] {
    std::vector<int> rows;
    for (int r = 0; r < list.RowCount(); ++r)
      if (list.Selected(r)) rows.push_back(r);
    return rows;
  };
  for (const bool multiple : {false, true}) {
    SCOPED_TRACE(multiple);
    list.MultipleSelection(multiple);
    // Goes back to row 1 alone before either way of selecting, so both start from the same state.
    // Without the second reset the bulk call would find nothing left to change.
    list.ListIndex(1);
    for (int r = 0; r < list.RowCount(); ++r) list.Selected(r, true);
    const std::vector<int> byRow = selected();
    EXPECT_EQ(byRow, multiple ? (std::vector<int>{0, 1, 2, 3}) : (std::vector<int>{3}));
    list.ListIndex(1);
    // Cleared after the reset above, whose own Change must not be counted.
    changes = 0;
    list.SelectEveryRow();
    EXPECT_EQ(selected(), byRow);
    EXPECT_EQ(changes, 1);
    list.SelectEveryRow();
    EXPECT_EQ(changes, 1) << "nothing changed the second time";
  }
  list.DeleteAllRows();
  changes = 0;
  // An empty list has nothing to select, so no Change is fired.
  list.SelectEveryRow();
  EXPECT_EQ(changes, 0);
}

TEST_F(ListBoxTest, KeyAndPaintHooks) {
  list.MultipleSelection(true);
  // Accepts the letter in either case, since the test presses the key without a modifier.
  list.KeyDown = [&](const std::string& key) {
    if (key == "a" || key == "A") list.SelectEveryRow();
    return true;
  };
  QTest::keyClick(&list, Qt::Key_A);
  EXPECT_EQ(list.SelCount(), 4);
  // Clears the selection so that no highlight colours the pixels checked below.
  list.ListIndex(-1);

  list.CellBackgroundPaint = [](ui::Graphics& g, int row, int) {
    // The painter works in cell coordinates, with 0, 0 at the cell's own corner. Only even rows
    // are tinted, which leaves row 1 for comparison.
    if (row % 2 == 0) g.painter.fillRect(0, 0, g.width, g.height, QColor(0xE4, 0xFF, 0xF4));
    return false;
  };
  std::vector<int> drawnRows;
  // Returning true for column 2 replaces the list's own text there, while false lets the other
  // columns draw theirs.
  list.CellTextPaint = [&](ui::Graphics& g, int row, int column, int, int) {
    if (column != 2) return false;
    drawnRows.push_back(row);
    g.painter.fillRect(0, 0, g.width, g.height, Qt::red);
    return true;
  };
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list, testsupport::kPatienceMs));
  // Grabbing paints the viewport into an image, so the colours are read from a finished picture
  // and not from the screen.
  const QImage image = list.viewport()->grab().toImage();
  const QRect row1 = list.visualRect(list.model()->index(1, 1));
  // A point 2 pixels into the word column, where the background is to be seen, and below it one in
  // the middle of the 60 wide weight column.
  const int textX = list.header()->sectionPosition(1) + 2;
  const int checkX = list.header()->sectionPosition(2) + 30;
  EXPECT_EQ(list.SelCount(), 0);
  EXPECT_EQ(image.pixelColor(textX, list.visualRect(list.model()->index(2, 1)).center().y()), QColor(0xE4, 0xFF, 0xF4));
  EXPECT_NE(image.pixelColor(textX, row1.center().y()), QColor(0xE4, 0xFF, 0xF4));
  EXPECT_EQ(image.pixelColor(checkX, row1.center().y()), QColor(Qt::red));
  EXPECT_FALSE(drawnRows.empty());
}

}  // namespace
