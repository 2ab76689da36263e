// The list-box editing helpers, the regular-expression test window and the text windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/TestEnv.h"
#include "core/App.h"
#include "platform/Folders.h"
#include "support/UiHarness.h"
#include "ui/settings/ListEntries.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/settings/RegExTestWindow.h"
#include "ui/settings/SetExtendedTextProperty.h"
#include "ui/settings/TextProperty.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Picks the helper that ListBoxEditing calls. Add2 and Edit2 pass the weight field as well; Del
// and Del2 run the same DelLB_EFPair, which takes no field at all.
enum class Op { Add, Edit, Del, Add2, Edit2, Del2 };

// One starting state, one operation and the whole state expected after it. Everything is compared
// in every case, so a case also pins down what the helper must leave alone.
struct HelperCase {
  const char* what;
  Rows rows;                   // key, text[, weight]
  std::vector<int> selected;   // rows selected before
  std::string field;           // the word field
  std::string weight;          // the weight field (two-field lists)
  Op op;
  // The size of the first expected row decides how many columns are compared for the case.
  Rows expectRows;
  std::vector<int> expectSelected;
  std::string expectField;
  std::string expectWeight;
  // Keys of the deleted rows in row order. A row with the key "-1" is queued like the others:
  // deleting rows 0, 1 and 3 gives 4, -1, 9.
  std::vector<int32_t> expectQueue;
  int expectBeeps;
};

// A default name takes the row count before the add: three rows give "New Item #3". The duplicate
// check ignores case, so adding "abc" beside "ABC" only beeps, selects that row and keeps the
// field, while a new text is added under key "-1" and empties the field. Blanks are not trimmed.
// An update keeps the key and deselects the row. With two fields, giving row 0 the word "money"
// that row 1 already holds changes only the weight of row 0, then selects row 1.
const HelperCase kHelperCases[] = {
    {"add with an empty field on an empty list", {}, {}, "", "", Op::Add, {{"-1", "New Item #0"}}, {0},
     "New Item #0", "", {}, 0},
    {"add with an empty field on three rows", {{"1", "a"}, {"2", "b"}, {"3", "c"}}, {}, "", "", Op::Add,
     {{"1", "a"}, {"2", "b"}, {"3", "c"}, {"-1", "New Item #3"}}, {3}, "New Item #3", "", {}, 0},
    {"add a text listed in another case", {{"1", "x"}, {"2", "ABC"}}, {0}, "abc", "", Op::Add,
     {{"1", "x"}, {"2", "ABC"}}, {1}, "abc", "", {}, 1},
    {"add a text with a leading blank", {{"1", "abc"}}, {}, " abc", "", Op::Add, {{"1", "abc"}, {"-1", " abc"}}, {1},
     "", "", {}, 0},
    {"update a row to itself in another case", {{"1", "abc"}}, {0}, "ABC", "", Op::Edit, {{"1", "abc"}}, {0}, "ABC",
     "", {}, 0},
    {"update a row", {{"7", "abc"}, {"8", "def"}}, {1}, "xyz", "", Op::Edit, {{"7", "abc"}, {"8", "xyz"}}, {}, "xyz",
     "", {}, 0},
    {"update with no row selected", {{"1", "abc"}}, {}, "xyz", "", Op::Edit, {{"1", "abc"}}, {}, "xyz", "", {}, 0},
    {"update with an empty field", {{"1", "abc"}}, {0}, "", "", Op::Edit, {{"1", "abc"}}, {0}, "", "", {}, 0},
    {"delete with no row selected", {{"1", "abc"}}, {}, "abc", "", Op::Del, {{"1", "abc"}}, {}, "abc", "", {}, 0},
    {"delete three selected rows", {{"4", "a"}, {"-1", "b"}, {"5", "c"}, {"9", "d"}}, {0, 1, 3}, "kept", "", Op::Del2,
     {{"5", "c"}}, {}, "kept", "", {4, -1, 9}, 0},
    {"two fields: add with an empty word", {{"1", "cash", "5"}}, {}, "", "", Op::Add2,
     {{"1", "cash", "5"}, {"-1", "New Item #1", "1"}}, {1}, "New Item #1", "1", {}, 0},
    {"two fields: add a new word without weight", {}, {}, "money", "", Op::Add2, {{"-1", "money", "1"}}, {0}, "",
     "", {}, 0},
    {"two fields: add a listed word", {{"1", "Cash", "5"}}, {}, "cash", "7", Op::Add2, {{"1", "Cash", "5"}}, {0},
     "cash", "7", {}, 1},
    {"two fields: update with an empty weight", {{"1", "cash", "5"}}, {0}, "money", "", Op::Edit2,
     {{"1", "cash", "5"}}, {0}, "money", "", {}, 0},
    {"two fields: update only the weight", {{"1", "cash", "5"}}, {0}, "cash", "9", Op::Edit2, {{"1", "cash", "9"}},
     {0}, "cash", "9", {}, 0},
    {"two fields: update to a word another row holds", {{"1", "cash", "5"}, {"2", "money", "2"}}, {0}, "money", "9",
     Op::Edit2, {{"1", "cash", "9"}, {"2", "money", "2"}}, {1}, "money", "9", {}, 0},
    {"two fields: update to a new word", {{"1", "cash", "5"}}, {0}, "money", "9", Op::Edit2, {{"1", "money", "9"}},
     {}, "money", "9", {}, 0},
};

class PreferencesHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override { uitest::LinkImages(env.AppFolder()); }
  // Runs before env and runner are destroyed, also after a failed ASSERT, so windows close while
  // both still exist.
  void TearDown() override { uitest::CloseAllWindows(); }
  TestEnv env;
  // Records what the code asks of it, such as beeps and modal windows, for the tests to read back.
  // Declared after env, so it is destroyed first.
  uitest::ScriptedRunnerScope runner;
};

// Each case gets a new list and new fields, so no rows, selection or text carry over from the case
// before.
TEST_F(PreferencesHelpersTest, ListBoxEditing) {
  for (const HelperCase& c : kHelperCases) {
    SCOPED_TRACE(c.what);
    ui::ListBox list;
    list.ColumnCount(3);
    // Needed by the delete case, which holds rows 0, 1 and 3 selected at once.
    list.MultipleSelection(true);
    for (const auto& row : c.rows) list.AddRow(row);
    for (int r : c.selected) list.Selected(r, true);
    ui::EditField field;
    ui::EditField weight;
    field.Text(c.field);
    weight.Text(c.weight);
    std::vector<int32_t> queue;
    // The runner lives through the whole loop and its count keeps growing, so only the difference
    // from this value belongs to the case.
    const int beeps = runner->Count("beep");

    switch (c.op) {
      case Op::Add: listentries::AddLB_EFPair(&list, &field); break;
      case Op::Edit: listentries::EditLB_EFPair(&list, &field); break;
      case Op::Del: listentries::DelLB_EFPair(&list, queue); break;
      case Op::Add2: listentries::AddLB_EFEFPair(&list, &field, &weight); break;
      case Op::Edit2: listentries::EditLB_EFEFPair(&list, &field, &weight); break;
      // The field is not handed over, which is why the case expects its text "kept" to survive the
      // deletion.
      case Op::Del2: listentries::DelLB_EFPair(&list, queue); break;
    }

    Rows rows;
    std::vector<int> selected;
    for (int r = 0; r < list.RowCount(); ++r) {
      // With no rows expected there is no row to measure, and 2 will do: a row left in the list
      // fails the comparison whatever its width.
      const size_t columns = c.expectRows.empty() ? 2 : c.expectRows.front().size();
      std::vector<std::string> cells;
      for (size_t col = 0; col < columns; ++col) cells.push_back(list.Cell(r, static_cast<int>(col)));
      rows.push_back(cells);
      if (list.Selected(r)) selected.push_back(r);
    }
    EXPECT_EQ(rows, c.expectRows);
    EXPECT_EQ(selected, c.expectSelected);
    EXPECT_EQ(field.Text(), c.expectField);
    EXPECT_EQ(weight.Text(), c.expectWeight);
    EXPECT_EQ(queue, c.expectQueue);
    EXPECT_EQ(runner->Count("beep") - beeps, c.expectBeeps);
  }
}

// IsCopy and HighLight look at the text column, ignoring letter case. The list holds an empty text
// and two texts that differ only in case, so the tests can tell an empty match and a first match
// apart.
TEST_F(PreferencesHelpersTest, IsCopyAndHighLight) {
  ui::ListBox list;
  list.ColumnCount(2);
  list.AddRow(std::vector<std::string>{"1", ""});
  list.AddRow(std::vector<std::string>{"2", "Abc"});
  list.AddRow(std::vector<std::string>{"3", "abc"});
  EXPECT_FALSE(listentries::IsCopy(&list, ""));  // an empty row is no copy of an empty text
  EXPECT_TRUE(listentries::IsCopy(&list, "ABC"));
  // The whole text has to match; "ab" is only the start of "abc".
  EXPECT_FALSE(listentries::IsCopy(&list, "ab"));
  EXPECT_FALSE(listentries::IsCopy(&list, "1"));  // the key is not compared
  // Rows 1 and 2 both equal "aBC" once case is ignored, so this shows which one wins.
  listentries::HighLight(&list, "aBC");
  EXPECT_EQ(list.ListIndex(), 1);  // the first that matches
  listentries::HighLight(&list, "none");
  // A search that finds nothing leaves the earlier selection in place instead of clearing it.
  EXPECT_EQ(list.ListIndex(), 1);
}

// --- Regular-expression test window ------------------------------------------------------------

std::vector<std::string> ResultRows(RegExTestWindow& w) {
  // Collects the first column from top to bottom, so a test can compare a whole result at once.
  auto* list = w.FindAs<ui::ListBox>("RegExResultListbox");
  std::vector<std::string> rows;
  for (int r = 0; r < list->RowCount(); ++r) rows.push_back(list->Cell(r, 0));
  return rows;
}

// Text flows two ways: typing in the expression field writes to the bound field at once, while the
// bound field's text comes back only on activation.
TEST_F(PreferencesHelpersTest, RegExTestWindowRows) {
  ui::EditField bound;
  RegExTestWindow* w = RegExTestWindow::RegExTestWindowInstance();
  w->eFld(&bound);
  auto* expression = w->FindAs<ui::EditField>("RegExExpressionEditField");
  auto* sample = w->FindAs<ui::EditField>("RegExTestStringEditField");
  EXPECT_EQ(w->windowTitle().toStdString(), "Regular Expression Test");
  EXPECT_EQ(w->Content()->width(), 341);
  EXPECT_EQ(w->Content()->height(), 248);

  struct Case {
    const char* pattern;
    const char* text;
    std::vector<std::string> rows;
  };
  // A match gives a heading row, the whole match, then one row for each group. In the last case
  // "y" matches the second alternative, so group 1 took no part and still gets an empty row, which
  // keeps group 2 in its place. The pattern "(" is not a valid expression and leaves the list
  // empty, without even "no match!".
  const Case cases[] = {
      {"cial(is)", "here is you cialis offer...", {"match! ", "cialis", "is"}},
      {"CIALIS", "here is you cialis offer...", {"match! ", "cialis"}},  // letter case ignored
      {"(c)ial(is)", "cialis", {"match! ", "cialis", "c", "is"}},
      {"viagra", "here is you cialis offer...", {"no match!"}},
      {"a", "", {"no match!"}},
      {"(", "here is you cialis offer...", {}},
      {"cial(is)?x|(y)", "y", {"match! ", "y", "", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    expression->Text(c.pattern);
    EXPECT_EQ(bound.Text(), c.pattern);  // typed into the pane's field at once
    sample->Text(c.text);
    w->RegExTestThisButton_Action();
    EXPECT_EQ(ResultRows(*w), c.rows);
    w->RegExTestThisButton_Action();  // a second press replaces the rows
    EXPECT_EQ(ResultRows(*w), c.rows);
  }

  // Activation takes the bound field's text; editing keeps the list.
  bound.Text("offer");
  w->Event_Activate();
  EXPECT_EQ(expression->Text(), "offer");
  // These are still the rows of the last case: activation neither searches again nor clears the
  // list.
  EXPECT_EQ(ResultRows(*w), (std::vector<std::string>{"match! ", "y", "", "y"}));

  // Binding another field: its text comes in on the next activation.
  ui::EditField other;
  other.Text("is");
  w->eFld(&other);
  // Binding alone copies nothing, so the expression still shows the text of the earlier field.
  EXPECT_EQ(expression->Text(), "offer");
  w->Event_Activate();
  EXPECT_EQ(expression->Text(), "is");
  // Taking in "is" must not write it back to the field that was bound before.
  EXPECT_EQ(bound.Text(), "offer");

  // Done closes; the next window starts empty.
  w->FindAs<ui::BevelButton>("RegExQuitButton")->click();
  // Lets the closing finish before the instance is asked for again; the checks below need a new
  // window, not the old one.
  uitest::Settle();
  RegExTestWindow* again = RegExTestWindow::RegExTestWindowInstance();
  EXPECT_TRUE(ResultRows(*again).empty());
  EXPECT_EQ(again->FindAs<ui::EditField>("RegExTestStringEditField")->Text(), "");
  again->Close();
}

// The test window can outlive the settings window whose field it edits. The binding has to be
// dropped with that field, and using the window afterwards must end in log entries, not in a
// crash.
TEST_F(PreferencesHelpersTest, RegExTestWindowOfAClosedSettingsWindow) {
  App::Debug(true);
  PreferencesWindow* prefs = PreferencesWindow::PreferencesWindowInstance();
  prefs->Blacklist().Field()->Text("cial(is)");
  // Binds the blacklist field to the test window, which the activation below proves by bringing
  // its text in.
  prefs->Blacklist().Test();
  RegExTestWindow* w = RegExTestWindow::RegExTestWindowInstance();
  w->Event_Activate();
  EXPECT_EQ(w->FindAs<ui::EditField>("RegExExpressionEditField")->Text(), "cial(is)");

  prefs->Close();  // the bound field goes with its window
  EXPECT_EQ(w->BoundField(), nullptr);
  uitest::Settle();
  // Checked on both sides of Settle: the binding is gone as soon as Close returns, and it stays
  // gone once pending events have run.
  EXPECT_EQ(w->BoundField(), nullptr);
  w->FindAs<ui::EditField>("RegExExpressionEditField")->Text("typed");
  w->Event_Activate();
  // Typing, activating and pressing the button all run here without a bound field. The pattern is
  // valid, so the empty list comes from the missing field.
  w->RegExTestThisButton_Action();
  EXPECT_TRUE(ResultRows(*w).empty());
  const auto log = platform::ReadFile(env.LogFile());
  // An ASSERT, because the log is dereferenced in the lines that follow.
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find("Warning, assertion fails - Error ef is nil."), std::string::npos);
  EXPECT_NE(log->find("Exception, RegExTestThisButton()"), std::string::npos);
}

// --- Text windows -------------------------------------------------------------------------

TEST_F(PreferencesHelpersTest, ExtendedTextPropertyOkAndCancel) {
  PreferencesWindow* prefs = PreferencesWindow::PreferencesWindowInstance();
  auto* complaint = prefs->Report().SMTPAbuseMessageEditField();
  complaint->Text("Dear abuse desk,");
  prefs->SaveAllPaneData();
  // Saving has to clear the changed mark first; otherwise the checks on it below would say nothing
  // about Cancel and Ok.
  ASSERT_FALSE(prefs->Report().Changed());

  // Cancel after editing: nothing changes, nothing is marked.
  prefs->Report().ReportingEditAbuseBevelButton_Action();
  // The scripted runner notes the modal window by name, and the call returns with the window still
  // there, so the test can press its buttons itself.
  EXPECT_EQ(runner->Last("modal"), "SetExtendedTextProperty");
  auto* w = ui::Instance<SetExtendedTextProperty>();
  EXPECT_EQ(w->windowTitle().toStdString(), "Extended Text Property");
  auto* area = w->FindAs<ui::TextArea>("ExtendedTextEditField");
  w->Event_Activate();
  EXPECT_EQ(area->Text(), "Dear abuse desk,");
  area->Text("changed");
  w->FindAs<ui::PushButton>("CancelPushButton")->click();
  uitest::Settle();
  EXPECT_EQ(complaint->Text(), "Dear abuse desk,");
  EXPECT_FALSE(prefs->Report().Changed());

  // Ok writes back; coming back to the window before Ok keeps what was typed.
  prefs->Report().ReportingEditAbuseBevelButton_Action();
  // The first window was closed by Cancel, so both pointers are fetched anew.
  w = ui::Instance<SetExtendedTextProperty>();
  area = w->FindAs<ui::TextArea>("ExtendedTextEditField");
  w->Event_Activate();
  area->Text("Dear abuse desk,\nplease stop it.");
  // Only the first activation loads the complaint text. If this one loaded it too, the typed line
  // would be lost.
  w->Event_Activate();
  EXPECT_EQ(area->Text(), "Dear abuse desk,\nplease stop it.");
  w->FindAs<ui::PushButton>("OkPushButton")->click();
  uitest::Settle();
  EXPECT_EQ(complaint->Text(), "Dear abuse desk,\nplease stop it.");
  EXPECT_TRUE(prefs->Report().Changed());
  // The complaint field on the pane only stores the text and stays hidden after Ok has written to
  // it.
  EXPECT_FALSE(complaint->isVisible());
}

TEST_F(PreferencesHelpersTest, SimpleTextDisplay) {
  TextProperty* w = TextProperty::TextPropertyInstance();
  EXPECT_EQ(w->windowTitle().toStdString(), "Simple Text Display");
  auto* area = w->FindAs<ui::TextArea>("SimpleTextEditField");
  w->SetText("");
  EXPECT_EQ(area->Text(), "");
  std::string longText;
  // Two hundred lines, each ending in a newline, show that a long text comes back whole, its last
  // newline included.
  for (int i = 0; i < 200; ++i) longText += "Brisko rates this message as spam, line " + std::to_string(i) + "\n";
  w->SetText(longText);
  EXPECT_EQ(area->Text(), longText);
  EXPECT_TRUE(w->FindAs<ui::PushButton>("OkPushButton")->isDefault());
  // Set up before the click, because w itself must not be used once the window has been deleted;
  // the guard turns null instead.
  ui::Guarded<TextProperty> closed(w);
  w->FindAs<ui::PushButton>("OkPushButton")->click();
  uitest::Settle();
  EXPECT_TRUE(closed.isNull());
}

}  // namespace
