// The Accounts pane and the four filter-list panes of the settings window, offscreen: what
// the handlers do to the lists and controls, and what reaches the data files and the
// listeners once the window closes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <QPainter>
#include <fstream>
#include <memory>

#include "support/LoopbackPorts.h"
#include "support/FileText.h"
#include "support/Patience.h"
#include "support/TestEnv.h"
#include "core/App.h"
#include "core/Services.h"
#include "core/modAccounts.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "platform/Net.h"
#include "platform/Regex.h"
#include "ui/MainWindow.h"
#include "ui/WiringRun.h"
#include "support/UiHarness.h"
#include "ui/settings/PreferencesLayout.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/settings/RegExTestWindow.h"

namespace {
namespace fs = std::filesystem;
using modFilterLists::List;

using testnet::CanConnect;
using testnet::FreePort;

using testfiles::Slurp;
using testfiles::Spit;

std::vector<std::string> Texts(List list) {
  std::vector<std::string> texts;
  for (const auto& row : modFilterLists::Load(list).value_or(std::vector<modFilterLists::Row>{})) {
    texts.push_back(row.text);
  }
  return texts;
}

using uitest::Column;

modAccounts::AccountCells SavedAccount(const std::string& port) {
  return {"-1", "saved", "0", "0", "a@example.org", "localhost", port, "127.0.0.1", "1", "", ""};
}

class ListsPane : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::LinkImages(env.AppFolder());
    // The pictures' states are compared by picture: they must exist to tell them apart.
    ASSERT_NE(ui::LoadPicture("ballyellow.png"), nullptr);
    ASSERT_NE(ui::LoadPicture("search.png"), nullptr);
    App::NextLocalPort(0);
    services::InstallErrorWindow([this](const std::string& e, const std::string& h) { errors.emplace_back(e, h); });
  }
  void TearDown() override {
    uitest::CloseAllWindows();
    delete status.data();
    if (run) run->End();
    unsetenv("BRISKO_ADDRESS_BOOK");
  }
  PreferencesWindow* Open() { return PreferencesWindow::PreferencesWindowInstance(); }
  void Close(PreferencesWindow* w) {
    w->Close();
    uitest::Settle();
  }
  PreferencesWindow* Reopen(PreferencesWindow* w) {
    Close(w);
    return Open();
  }

  TestEnv env;
  uitest::ScriptedRunnerScope runner;
  std::vector<std::pair<std::string, std::string>> errors;
  std::shared_ptr<wiring::Run> run;
  ui::Guarded<MainWindow> status;
};

// --- Accounts -------------------------------------------------------------------------------

TEST_F(ListsPane, AddedAccountIsStoredAndServedAfterClose) {
  run = std::make_shared<wiring::Run>();
  status = new MainWindow(run);
  PreferencesWindow* w = Open();
  w->UseListeners(run);  // as the wiring hands them over
  ui::ListBox* lb = w->Accounts().AccountsListBox();
  EXPECT_FALSE(w->Accounts().AccountsGroupBox()->isEnabled());
  EXPECT_FALSE(w->Accounts().DeleteAccountButton()->isEnabled());

  w->Accounts().AddAccountButton()->click();
  ASSERT_EQ(lb->RowCount(), 1);
  EXPECT_EQ(lb->ListIndex(), 0);
  EXPECT_EQ(Column(lb, 0), std::vector<std::string>{"-1"});
  const std::vector<std::string> expected = {"-1", "My account #0", "0", "0", "", "localhost", "2020", "", "", "", ""};
  for (int c = 0; c < 11; ++c) EXPECT_EQ(lb->Cell(0, c), expected[c]) << c;
  EXPECT_EQ(App::NextLocalPort(), 2021);
  EXPECT_TRUE(w->Accounts().AccountsGroupBox()->isEnabled());
  EXPECT_TRUE(w->Accounts().DeleteAccountButton()->isEnabled());
  EXPECT_EQ(w->Accounts().AccountDescriptionEditField()->Text(), "My account #0");
  EXPECT_EQ(w->Accounts().AccountLocalPortEditField()->Text(), "2020");
  EXPECT_TRUE(w->Accounts().Changed());

  // The port actually served is a free one, so that tests can run side by side.
  const int served = FreePort();
  w->Accounts().AccountLocalPortEditField()->Text(std::to_string(served));
  w->Accounts().AccountRemoteServerEditField()->Text("127.0.0.1");
  w->Accounts().AccountRemotePortEditField()->Text("1");
  w->Accounts().AccountEmailAddressEditField()->Text("  ann@example.org ");
  EXPECT_EQ(lb->Cell(0, 4), "  ann@example.org ");

  // A second account, disabled: no listener.
  w->Accounts().AddAccountButton()->click();
  EXPECT_EQ(lb->Cell(1, 1), "My account #1");
  EXPECT_EQ(lb->Cell(1, 6), "2021");
  const int disabled = FreePort();
  w->Accounts().AccountLocalPortEditField()->Text(std::to_string(disabled));
  w->Accounts().AccountEnabledPopupMenu()->ListIndex(1);
  EXPECT_EQ(lb->Cell(1, 2), "1");
  EXPECT_EQ(w->Accounts().AccountEnabledCanvas()->Backdrop(), ui::LoadPicture("ballyellow.png"));
  EXPECT_EQ(lb->Cell(0, 2), "0");
  w->ShowPane(prefs_layout::kAccountsPage);
  uitest::Shot(*w, "lists-accounts");

  Close(w);
  auto stored = modAccounts::LoadAccounts();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0][0], "1");
  EXPECT_EQ(stored[0][1], "My account #0");
  EXPECT_EQ(stored[0][4], "ann@example.org");
  EXPECT_EQ(stored[0][6], std::to_string(served));
  EXPECT_EQ(stored[1][0], "2");
  EXPECT_EQ(stored[1][2], "1");
  EXPECT_TRUE(CanConnect(served));
  EXPECT_FALSE(CanConnect(disabled));
  EXPECT_TRUE(errors.empty());
  run->End();
}

TEST_F(ListsPane, ProposedPortsFollowTheLargestSavedPortAlsoAfterReopening) {
  ASSERT_TRUE(modAccounts::InsertAccount(SavedAccount("2020")));
  ASSERT_TRUE(modAccounts::InsertAccount(SavedAccount("2035")));
  PreferencesWindow* w = Open();
  ui::ListBox* lb = w->Accounts().AccountsListBox();
  ASSERT_EQ(lb->RowCount(), 2);
  EXPECT_EQ(lb->Cell(1, 6), "2035");
  w->Accounts().AddAccountButton()->click();
  EXPECT_EQ(lb->Cell(2, 6), "2036");
  EXPECT_EQ(lb->Cell(2, 1), "My account #2");

  w = Reopen(w);
  lb = w->Accounts().AccountsListBox();
  ASSERT_EQ(lb->RowCount(), 3);
  EXPECT_EQ(lb->Cell(2, 0), "3");
  w->Accounts().AddAccountButton()->click();
  EXPECT_EQ(lb->Cell(3, 6), "2037");
}

TEST_F(ListsPane, SelectingDisplayingAndDeletingAccounts) {
  ASSERT_TRUE(modAccounts::InsertAccount(
      {"-1", "Bob's", "1", "3", "bob@example.org", "localhost", "2030", "imap.example.org", "993", "Bob", "b@x.org"}));
  ASSERT_TRUE(modAccounts::InsertAccount(SavedAccount("2031")));
  PreferencesWindow* w = Open();
  ui::ListBox* lb = w->Accounts().AccountsListBox();
  lb->ListIndex(0);
  EXPECT_EQ(w->Accounts().AccountDescriptionEditField()->Text(), "Bob's");
  EXPECT_EQ(w->Accounts().AccountEnabledPopupMenu()->ListIndex(), 1);
  EXPECT_EQ(w->Accounts().AccountEnabledCanvas()->Backdrop(), ui::LoadPicture("ballyellow.png"));
  EXPECT_EQ(w->Accounts().AccountTypePopupMenu()->ListIndex(), 3);
  EXPECT_EQ(w->Accounts().AccountRemotePortEditField()->Text(), "993");
  EXPECT_EQ(w->Accounts().AccountEmailDesignatesEditField()->Text(), "b@x.org");

  w->Accounts().AccountTypePopupMenu()->ListIndex(0);
  EXPECT_EQ(lb->Cell(0, 3), "0");
  EXPECT_EQ(w->Accounts().AccountRemotePortEditField()->Text(), "993");
  EXPECT_TRUE(w->Accounts().Changed());

  // No keeps everything; Yes deletes the stored row at once and blanks no other account.
  runner->boxAnswers = {ui::Button::No, ui::Button::Yes};
  w->Accounts().DeleteAccountButton()->click();
  EXPECT_EQ(runner->Last("box"), "Remove Bob's?");
  EXPECT_EQ(lb->RowCount(), 2);
  w->Accounts().DeleteAccountButton()->click();
  EXPECT_EQ(lb->RowCount(), 1);
  EXPECT_EQ(modAccounts::LoadAccounts().size(), 1u);
  EXPECT_EQ(lb->ListIndex(), -1);
  EXPECT_EQ(w->Accounts().AccountDescriptionEditField()->Text(), "");
  EXPECT_EQ(w->Accounts().AccountEnabledPopupMenu()->ListIndex(), 0);
  EXPECT_EQ(w->Accounts().AccountEnabledCanvas()->Backdrop(), ui::LoadPicture("ballgreen.png"));
  EXPECT_FALSE(w->Accounts().AccountsGroupBox()->isEnabled());
  EXPECT_EQ(lb->Cell(0, 1), "saved");
  EXPECT_EQ(lb->Cell(0, 4), "a@example.org");

  // Delete without a selection asks nothing.
  const int asked = runner->Count("box");
  w->Accounts().DeleteAccountButton_Action();
  EXPECT_EQ(runner->Count("box"), asked);

  Close(w);
  auto stored = modAccounts::LoadAccounts();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][1], "saved");
  EXPECT_EQ(stored[0][4], "a@example.org");
}

// --- Filter lists ----------------------------------------------------------------------------

TEST_F(ListsPane, QuotedEntriesRoundTripAndNothingIsStoredTwice) {
  PreferencesWindow* w = Open();
  struct Pane {
    ui::ListBox* lb;
    ui::EditField* field;
    ui::BevelButton* add;
    List list;
  };
  const std::vector<Pane> panes = {
      {w->Friends().List(), w->Friends().Field(), w->Friends().AddButton(), List::Friends},
      {w->Whitelist().List(), w->Whitelist().Field(), w->Whitelist().AddButton(), List::Whitelist},
      {w->Blacklist().List(), w->Blacklist().Field(), w->Blacklist().AddButton(), List::Blacklist},
      {w->Ignorelist().List(), w->Ignorelist().Field(), w->Ignorelist().AddButton(), List::Ignorelist}};
  for (const Pane& p : panes) {
    for (const char* entry : {"Bob's", "o'neil.*", "gone"}) {
      p.field->Text(entry);
      p.add->click();
    }
  }
  // The Corvian pane's Test saves every pane while the window stays open.
  w->SaveAllPaneData();
  EXPECT_FALSE(w->AnyPaneChanged());
  for (const Pane& p : panes) EXPECT_NE(p.lb->Cell(0, 0), "-1");
  w->Blacklist().Field()->Text("late");
  w->Blacklist().AddButton()->click();

  w = Reopen(w);
  const std::vector<std::string> saved = {"Bob's", "o'neil.*", "gone"};
  EXPECT_EQ(Texts(List::Friends), saved);
  EXPECT_EQ(Texts(List::Whitelist), saved);
  EXPECT_EQ(Texts(List::Blacklist), (std::vector<std::string>{"Bob's", "o'neil.*", "gone", "late"}));
  EXPECT_EQ(Texts(List::Ignorelist), saved);
  EXPECT_TRUE(App::IsFriend("o'neil.*"));
  EXPECT_EQ(Column(w->Whitelist().List(), 1), saved);
  EXPECT_FALSE(w->Whitelist().UpdateButton()->isEnabled());
  EXPECT_FALSE(w->Whitelist().DeleteButton()->isEnabled());

  // Deleting a saved row; a second save in the same window deletes nothing else.
  ui::ListBox* lb = w->Whitelist().List();
  lb->ListIndex(2);
  EXPECT_EQ(w->Whitelist().Field()->Text(), "gone");
  EXPECT_TRUE(w->Whitelist().DeleteButton()->isEnabled());
  w->Whitelist().DeleteButton()->click();
  w->SaveAllPaneData();
  w->Whitelist().Field()->Text("new");
  w->Whitelist().AddButton()->click();
  w->Friends().List()->ListIndex(2);
  w->Friends().DeleteButton()->click();
  Close(w);
  EXPECT_EQ(Texts(List::Whitelist), (std::vector<std::string>{"Bob's", "o'neil.*", "new"}));
  EXPECT_EQ(Texts(List::Friends), (std::vector<std::string>{"Bob's", "o'neil.*"}));
  EXPECT_FALSE(App::IsFriend("gone"));
}

TEST_F(ListsPane, ListHandlersFollowTheSelection) {
  PreferencesWindow* w = Open();
  ui::ListBox* lb = w->Ignorelist().List();
  for (const char* entry : {"abc", "def"}) {
    w->Ignorelist().Field()->Text(entry);
    w->Ignorelist().AddButton()->click();
  }
  // Add selects the new row and empties the field.
  EXPECT_EQ(lb->ListIndex(), 1);
  EXPECT_EQ(w->Ignorelist().Field()->Text(), "");
  EXPECT_TRUE(w->Ignorelist().UpdateButton()->isEnabled());

  // A copy in another letter case adds nothing, selects the row, beeps, marks the list.
  w->Ignorelist().Field()->Text("ABC");
  w->Ignorelist().AddButton()->click();
  EXPECT_EQ(lb->RowCount(), 2);
  EXPECT_EQ(lb->ListIndex(), 0);
  EXPECT_EQ(runner->Count("beep"), 1);

  // Update clears the selection; the buttons follow.
  w->Ignorelist().Field()->Text("xyz");
  w->Ignorelist().UpdateButton()->click();
  EXPECT_EQ(lb->Cell(0, 1), "xyz");
  EXPECT_EQ(lb->ListIndex(), -1);
  EXPECT_EQ(w->Ignorelist().Field()->Text(), "");
  EXPECT_FALSE(w->Ignorelist().UpdateButton()->isEnabled());
  EXPECT_FALSE(w->Ignorelist().DeleteButton()->isEnabled());

  // "a" selects every row and every key is consumed.
  ASSERT_TRUE(lb->KeyDown);
  EXPECT_TRUE(lb->KeyDown("A"));
  EXPECT_NE(lb->ListIndex(), -1);
  EXPECT_TRUE(lb->KeyDown("x"));
  w->ShowPane(prefs_layout::kIgnorelistPage);
  uitest::Shot(*w, "lists-ignore");

  // Stripes: row 0 in the list's colour, row 1 left alone.
  QImage image(10, 10, QImage::Format_RGB32);
  for (auto [list, colour] : {std::pair{w->Friends().List(), QColor(0xE4, 0xFF, 0xF4)},
                              std::pair{w->Blacklist().List(), QColor(0xFF, 0xE5, 0xE9)},
                              std::pair{w->Ignorelist().List(), QColor(0xED, 0xF3, 0xFE)},
                              std::pair{w->Accounts().AccountsListBox(), QColor(0xED, 0xF3, 0xFE)}}) {
    for (int row : {0, 1}) {
      image.fill(Qt::black);
      QPainter painter(&image);
      ui::Graphics g{painter, 10, 10};
      EXPECT_FALSE(list->CellBackgroundPaint(g, row, 1));
      painter.end();
      EXPECT_EQ(image.pixelColor(5, 5), row == 0 ? colour : QColor(Qt::black)) << list->objectName().toStdString();
    }
  }
}

// A list pane's controls, as the layout names them, with its stored list and its flag.
struct ListControls {
  std::string name;
  List list;
  ui::ListBox* lb;
  ui::EditField* field;
  ui::EditField* search;
  ui::Canvas* icon;
  ui::BevelButton* add;
  ui::BevelButton* update;
  ui::BevelButton* remove;
  ui::BevelButton* import;
  ui::BevelButton* exporter;
  ui::BevelButton* test;  // null: the friends have no expressions to test
  const ListPane* pane;
  QColor stripe;
};

std::vector<ListControls> ListPanes(PreferencesWindow* w) {
  return {
      {"Friends", List::Friends, w->Friends().List(), w->Friends().Field(), w->Friends().SearchField(),
       w->Friends().SearchCanvas(), w->Friends().AddButton(), w->Friends().UpdateButton(), w->Friends().DeleteButton(),
       w->Friends().ImportButton(), w->Friends().ExportButton(), nullptr, &w->Friends(), QColor(0xE4, 0xFF, 0xF4)},
      {"Whitelist", List::Whitelist, w->Whitelist().List(), w->Whitelist().Field(), w->Whitelist().SearchField(),
       w->Whitelist().SearchCanvas(), w->Whitelist().AddButton(), w->Whitelist().UpdateButton(),
       w->Whitelist().DeleteButton(), w->Whitelist().ImportButton(), w->Whitelist().ExportButton(),
       w->Whitelist().TestButton(), &w->Whitelist(), QColor(0xE4, 0xFF, 0xF4)},
      {"Blacklist", List::Blacklist, w->Blacklist().List(), w->Blacklist().Field(), w->Blacklist().SearchField(),
       w->Blacklist().SearchCanvas(), w->Blacklist().AddButton(), w->Blacklist().UpdateButton(),
       w->Blacklist().DeleteButton(), w->Blacklist().ImportButton(), w->Blacklist().ExportButton(),
       w->Blacklist().TestButton(), &w->Blacklist(), QColor(0xFF, 0xE5, 0xE9)},
      {"Ignorelist", List::Ignorelist, w->Ignorelist().List(), w->Ignorelist().Field(), w->Ignorelist().SearchField(),
       w->Ignorelist().SearchCanvas(), w->Ignorelist().AddButton(), w->Ignorelist().UpdateButton(),
       w->Ignorelist().DeleteButton(), w->Ignorelist().ImportButton(), w->Ignorelist().ExportButton(),
       w->Ignorelist().TestButton(), &w->Ignorelist(), QColor(0xED, 0xF3, 0xFE)},
  };
}

// The four lists are one pane made with four sets of names: each works its own search field
// and icon, edit field, Update and Delete buttons, delete queue, flag and stripe.
TEST_F(ListsPane, EachListWorksItsOwnControls) {
  PreferencesWindow* w = Open();
  const std::vector<ListControls> panes = ListPanes(w);
  for (const ListControls& p : panes) {
    for (const char* entry : {"first", "second", "third"}) p.lb->AddRow(std::vector<std::string>{"-1", entry});
  }
  for (const ListControls& p : panes) {
    const std::string& name = p.name;
    p.search->Text("SEC");
    EXPECT_EQ(p.icon->Backdrop(), ui::LoadPicture("search.png")) << name;
    EXPECT_TRUE(p.search->KeyDown("\r")) << name;
    EXPECT_EQ(p.lb->ListIndex(), 1) << name;
    EXPECT_EQ(p.field->Text(), "second") << name;
    EXPECT_TRUE(p.update->isEnabled() && p.remove->isEnabled()) << name;
    p.search->Text("third");
    EXPECT_FALSE(p.icon->MouseDown(1, 1)) << name;
    EXPECT_EQ(p.lb->ListIndex(), 2) << name;
    EXPECT_FALSE(p.pane->Changed()) << name;
    p.remove->click();
    EXPECT_EQ(p.lb->RowCount(), 2) << name;
    EXPECT_TRUE(p.pane->Changed()) << name;

    QImage image(10, 10, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    ui::Graphics g{painter, 10, 10};
    EXPECT_FALSE(p.lb->CellBackgroundPaint(g, 0, 1));
    painter.end();
    EXPECT_EQ(image.pixelColor(5, 5), p.stripe) << name;
  }
  // Each search and delete stayed in its own list.
  for (const ListControls& p : panes) {
    EXPECT_EQ(p.lb->RowCount(), 2) << p.name;
  }
}

// Each button of each list pane, pressed: it does its own thing to its own list, enables and
// disables its own list's Update and Delete, and leaves the other lists, their flags and their
// buttons as they were; a save then stores each list in its own table.
TEST_F(ListsPane, EachButtonOfEachListDoesItsOwnThing) {
  const List lists[] = {List::Friends, List::Whitelist, List::Blacklist, List::Ignorelist};
  for (List list : lists) {
    std::vector<modFilterLists::Row> rows;
    for (const char* entry : {" one", " two"}) {
      rows.push_back({modFilterLists::kNewKey, std::to_string(static_cast<int>(list)) + entry});
    }
    ASSERT_TRUE(modFilterLists::Save(list, {}, rows));
  }
  const fs::path importFile = env.Root() / "import.txt";
  PreferencesWindow* w = Open();
  const std::vector<ListControls> panes = ListPanes(w);
  auto shown = [&] {
    std::vector<std::vector<std::string>> all;
    for (const ListControls& p : panes) all.push_back(Column(p.lb, 1));
    return all;
  };
  auto changed = [&] {
    std::vector<bool> flags;
    for (const ListControls& p : panes) flags.push_back(p.pane->Changed());
    return flags;
  };
  auto selectable = [&] {
    std::vector<bool> enabled;
    for (const ListControls& p : panes) {
      enabled.push_back(p.update->isEnabled());
      enabled.push_back(p.remove->isEnabled());
    }
    return enabled;
  };
  std::vector<std::vector<std::string>> expected = shown();
  for (size_t i = 0; i < panes.size(); ++i) {
    ASSERT_EQ(expected[i], (std::vector<std::string>{std::to_string(i) + " one", std::to_string(i) + " two"}));
  }

  for (size_t i = 0; i < panes.size(); ++i) {
    const ListControls& p = panes[i];
    SCOPED_TRACE(p.name);
    const std::string mark = std::to_string(i);
    std::vector<bool> onlyThis(panes.size(), false);
    onlyThis[i] = true;
    std::vector<bool> noneEnabled(2 * panes.size(), false), bothOfThis = noneEnabled;
    bothOfThis[2 * i] = bothOfThis[2 * i + 1] = true;
    w->SaveAllPaneData();
    ASSERT_EQ(changed(), std::vector<bool>(panes.size(), false));
    for (const ListControls& other : panes) other.lb->ListIndex(-1);
    EXPECT_EQ(selectable(), noneEnabled);

    // Selecting a row shows it and enables this list's Update and Delete only.
    p.lb->ListIndex(0);
    EXPECT_EQ(p.field->Text(), mark + " one");
    EXPECT_EQ(selectable(), bothOfThis);
    EXPECT_EQ(changed(), std::vector<bool>(panes.size(), false));

    // Update writes the field into the selected row and clears the selection.
    p.field->Text(mark + " updated");
    p.update->click();
    expected[i][0] = mark + " updated";
    EXPECT_EQ(shown(), expected);
    EXPECT_EQ(changed(), onlyThis);
    EXPECT_EQ(selectable(), noneEnabled);

    // Delete takes the selected row out.
    p.lb->ListIndex(1);
    EXPECT_EQ(selectable(), bothOfThis);
    p.remove->click();
    expected[i].erase(expected[i].begin() + 1);
    EXPECT_EQ(shown(), expected);

    // Add appends the field's text and selects it.
    p.field->Text(mark + " added");
    p.add->click();
    expected[i].push_back(mark + " added");
    EXPECT_EQ(shown(), expected);
    EXPECT_EQ(p.lb->ListIndex(), 1);
    EXPECT_EQ(selectable(), bothOfThis);

    // Import appends the chosen file's new lines.
    testfiles::Spit(importFile, mark + " imported\n" + mark + " added\n");
    if (p.list == List::Friends) runner->boxAnswers = {ui::Button::No};  // a file, not the address book
    runner->fileAnswers = {importFile.string()};
    p.import->click();
    EXPECT_EQ(runner->Last("open"), "Import " + p.name);
    expected[i].push_back(mark + " imported");
    EXPECT_EQ(shown(), expected);
    EXPECT_EQ(changed(), onlyThis);

    // Export writes this list, one entry a line.
    const fs::path exported = env.Root() / (p.name + ".txt");
    runner->fileAnswers = {exported.string()};
    p.exporter->click();
    EXPECT_EQ(runner->Last("save"), "Export " + p.name);
    std::string lines;
    for (const std::string& entry : expected[i]) lines += entry + "\n";
    EXPECT_EQ(Slurp(exported), lines);

    // Test opens the expression test window on this list's field.
    if (p.test) {
      p.test->click();
      EXPECT_EQ(RegExTestWindow::RegExTestWindowInstance()->BoundField(), p.field);
    }
    EXPECT_EQ(shown(), expected);
    EXPECT_EQ(changed(), onlyThis);
  }
  Close(w);
  for (size_t i = 0; i < panes.size(); ++i) EXPECT_EQ(Texts(lists[i]), expected[i]) << panes[i].name;
}

TEST_F(ListsPane, SearchStepsThroughMatchesAndStartsOver) {
  PreferencesWindow* w = Open();
  ui::ListBox* lb = w->Whitelist().List();
  for (const char* entry : {"one", "Spam.*", "two", "more SPAM", "three"})
    lb->AddRow(std::vector<std::string>{"-1", entry});
  ui::EditField* field = w->Whitelist().SearchField();
  ui::Canvas* icon = w->Whitelist().SearchCanvas();

  EXPECT_EQ(icon->Backdrop(), ui::LoadPicture("search_inactive.png"));
  EXPECT_FALSE(icon->MouseDown(1, 1));
  EXPECT_FALSE(field->KeyDown("\r"));  // Return in an empty field is not consumed
  EXPECT_EQ(lb->ListIndex(), -1);

  field->Text("spam");
  EXPECT_EQ(icon->Backdrop(), ui::LoadPicture("search.png"));
  EXPECT_TRUE(field->KeyDown("\r"));
  EXPECT_EQ(lb->ListIndex(), 1);
  EXPECT_EQ(w->Whitelist().Field()->Text(), "Spam.*");
  EXPECT_FALSE(icon->MouseDown(3, 3));
  EXPECT_EQ(lb->ListIndex(), 3);
  field->KeyDown("\r");
  EXPECT_EQ(lb->ListIndex(), -1);  // nothing below: cleared
  EXPECT_EQ(w->Whitelist().Field()->Text(), "");
  field->KeyDown("\r");
  EXPECT_EQ(lb->ListIndex(), 1);  // starts over
  w->ShowPane(prefs_layout::kWhitelistPage);
  uitest::Shot(*w, "lists-search");
  EXPECT_FALSE(field->KeyDown("x"));

  // The last row found again keeps its selection; a dot and star are plain text.
  field->Text("three");
  field->KeyDown("\r");
  field->KeyDown("\r");
  EXPECT_EQ(lb->ListIndex(), 4);
  field->Text("m.*");
  field->KeyDown("\r");
  EXPECT_EQ(lb->ListIndex(), -1);
  field->Text(" one");
  field->KeyDown("\r");
  EXPECT_EQ(lb->ListIndex(), -1);
  field->Text("");
  EXPECT_EQ(icon->Backdrop(), ui::LoadPicture("search_inactive.png"));
  EXPECT_FALSE(w->Whitelist().Changed());
}

// Each chooser carries its list's title, prompt, start folder and suggested name.
TEST_F(ListsPane, ExportAndImportChoosersCarryTitleAndPrompt) {
  PreferencesWindow* w = Open();
  runner->boxAnswers = {ui::Button::No};  // friends: a file, not the address book
  for (ui::BevelButton* b : {w->Friends().ExportButton(), w->Whitelist().ExportButton(), w->Blacklist().ExportButton(),
                             w->Ignorelist().ExportButton(), w->Friends().ImportButton(), w->Whitelist().ImportButton(),
                             w->Blacklist().ImportButton(), w->Ignorelist().ImportButton()}) {
    b->click();
  }
  struct Expected {
    const char* title;
    const char* prompt;
    const char* name;
  };
  const Expected expected[] = {
      {"Export Friends", "Export Your Friends List To Text File", "friends.txt"},
      {"Export Whitelist", "Export Your Whitelist To Text File", "whitelist.txt"},
      {"Export Blacklist", "Export Your Blacklist To Text File", "blacklist.txt"},
      {"Export Ignorelist", "Export Your Ignorelist To Text File", "ignorelist.txt"},
      {"Import Friends", "Select Import File", ""},
      {"Import Whitelist", "Select Import File", ""},
      {"Import Blacklist", "Select Import File", ""},
      {"Import Ignorelist", "Select Import File", ""},
  };
  ASSERT_EQ(runner->choosers.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const ui::FileChooserRequest& r = runner->choosers[i];
    EXPECT_EQ(r.title, expected[i].title);
    EXPECT_EQ(r.prompt, expected[i].prompt) << r.title;
    EXPECT_EQ(r.suggestedName, expected[i].name) << r.title;
    EXPECT_EQ(r.folder, "/") << r.title;
    EXPECT_EQ(r.filter, "") << r.title;
  }
  EXPECT_EQ(runner->Count("save"), 4);
  EXPECT_EQ(runner->Count("open"), 4);
}

TEST_F(ListsPane, ImportSkipsCopiesAndExportWritesEntryPerLine) {
  PreferencesWindow* w = Open();
  const fs::path in = env.Root() / "in.txt";
  Spit(in, "abc\nABC\nabc\n");
  runner->fileAnswers = {in.string()};
  w->Blacklist().ImportButton()->click();
  EXPECT_EQ(runner->Last("open"), "Import Blacklist");
  EXPECT_EQ(Column(w->Blacklist().List(), 1), std::vector<std::string>{"abc"});
  EXPECT_EQ(Column(w->Blacklist().List(), 0), std::vector<std::string>{"-1"});
  EXPECT_TRUE(w->Blacklist().Changed());

  // Copies of rows already listed, in any letter case, also beyond ASCII; blank lines are
  // never copies, blanks around a text make another text.
  Spit(in, "\xC3\x84pfel\nABC\n\xC3\xA4PFEL\n\n\n abc\n");
  runner->fileAnswers = {in.string()};
  w->Blacklist().ImportButton()->click();
  EXPECT_EQ(Column(w->Blacklist().List(), 1),
            (std::vector<std::string>{"abc", "\xC3\x84pfel", "", "", " abc"}));

  // An unreadable file shows the error and changes nothing; a cancelled chooser neither.
  const fs::path missing = env.Root() / "missing.txt";
  runner->fileAnswers = {missing.string(), std::nullopt};
  w->Ignorelist().ImportButton()->click();
  EXPECT_EQ(runner->Last("box"), "error opening " + missing.string());
  w->Ignorelist().ImportButton()->click();
  EXPECT_EQ(w->Ignorelist().List()->RowCount(), 0);
  EXPECT_FALSE(w->Ignorelist().Changed());

  // Export: exact entries for the expression lists, trimmed friends.
  for (const char* entry : {" padded ", "o'neil.*"})
    w->Whitelist().List()->AddRow(std::vector<std::string>{"-1", entry});
  for (const char* entry : {" a@b.org ", "c@d.org"}) w->Friends().List()->AddRow(std::vector<std::string>{"-1", entry});
  const fs::path whitelist = env.Root() / "whitelist.txt", friends = env.Root() / "friends.txt",
                 empty = env.Root() / "ignorelist.txt";
  Spit(empty, "old content\n");
  runner->fileAnswers = {whitelist.string(), friends.string(), empty.string()};
  w->Whitelist().ExportButton()->click();
  EXPECT_EQ(runner->Last("save"), "Export Whitelist");
  w->Friends().ExportButton()->click();
  w->Ignorelist().ExportButton()->click();
  w->ShowPane(prefs_layout::kWhitelistPage);
  w->Friends().List()->ListIndex(1);
  uitest::Shot(*w, "lists-whitelist");
  EXPECT_EQ(Slurp(whitelist), " padded \no'neil.*\n");
  EXPECT_EQ(Slurp(friends), "a@b.org\nc@d.org\n");
  EXPECT_EQ(Slurp(empty), "");
  EXPECT_FALSE(w->Whitelist().Changed());

  // Importing the exported file again adds nothing.
  runner->fileAnswers = {whitelist.string()};
  w->Whitelist().ImportButton()->click();
  EXPECT_EQ(w->Whitelist().List()->RowCount(), 2);
  EXPECT_TRUE(w->Whitelist().Changed());

  // A file that cannot be created goes to the error window.
  runner->fileAnswers = {(env.Root() / "no" / "such.txt").string()};
  w->Blacklist().ExportButton()->click();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].first.find("such.txt"), std::string::npos);
}

// A row the checks leave out (it does not compile) is marked where it is typed or imported, in
// a colour of its own whatever its stripe, and the pane says why in a box of the list's own, with
// PCRE2's message; one that only backtracking searches is said as it is entered and marked apart.
// Every other row keeps its stripe; the friends hold addresses, never marked. Per way in: Add,
// Update, Import (its rows looked at on a worker).
TEST_F(ListsPane, ARowTheChecksLeaveOutIsMarkedWhereItIsEnteredAndSaysWhy) {
  PreferencesWindow* w = Open();
  ListPane& black = w->Blacklist();
  ui::ListBox* lb = black.List();
  auto painted = [](ui::ListBox* list, int row) {
    QImage image(10, 10, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    ui::Graphics g{painter, 10, 10};
    EXPECT_FALSE(list->CellBackgroundPaint(g, row, 1));
    painter.end();
    return image.pixelColor(5, 5);
  };
  auto told = [&] { return runner->shownIn["blacklist rows"]; };
  auto enter = [&](const std::string& row) {
    black.Field()->Text(row);
    black.AddButton()->click();
  };
  const std::string message = platform::Regex("*free*").CompileError();
  enter("*free*");
  EXPECT_NE(told().find("*free*\nNot a regular expression: " + message + " (at character 1)"), std::string::npos)
      << told();
  const int boxes = runner->Count("told");
  enter("cheap replica watches");
  EXPECT_EQ(runner->Count("told"), boxes) << "a row the checks take was said";
  enter("(a)\\1b");
  EXPECT_NE(told().find("(a)\\1b\nThis row can only be searched by backtracking"), std::string::npos) << told();
  EXPECT_EQ(painted(lb, 0), ListPane::kLeftOutColour);
  EXPECT_EQ(painted(lb, 1), QColor(Qt::black));
  EXPECT_EQ(painted(lb, 2), ListPane::kBacktrackingColour);

  // Update: a row made one the checks leave out is marked and said; the row it was no longer.
  lb->ListIndex(1);
  black.Field()->Text("zqb3(?<!x{0,3})y");
  black.UpdateButton()->click();
  EXPECT_NE(told().find("zqb3(?<!x{0,3})y\nNot a regular expression: " +
                        platform::Regex("zqb3(?<!x{0,3})y").CompileError()),
            std::string::npos)
      << told();
  EXPECT_EQ(painted(lb, 1), ListPane::kLeftOutColour);

  // Import: said once for the file, each bad row named; the good rows keep their stripes.
  const fs::path in = env.Root() / "in.txt";
  Spit(in, "lottery\\s+winner\n[also\nok\n");
  runner->fileAnswers = {in.string()};
  const int before = runner->Count("told");
  black.ImportButton()->click();
  ASSERT_TRUE(testsupport::Eventually([&] {
    uitest::Settle();
    return runner->Count("told") > before;
  })) << "the imported rows were never said";
  EXPECT_NE(told().find("A row imported into the blacklist"), std::string::npos) << told();
  EXPECT_NE(told().find("[also\nNot a regular expression: "), std::string::npos) << told();
  EXPECT_EQ(told().find("lottery"), std::string::npos) << told();
  EXPECT_EQ(painted(lb, 3), QColor(Qt::black));
  EXPECT_EQ(painted(lb, 4), ListPane::kLeftOutColour);
  EXPECT_EQ(painted(lb, 5), QColor(Qt::black));

  // The friends hold addresses: nothing to compile, nothing said.
  const int all = runner->Count("told");
  w->Friends().Field()->Text("(unclosed@example.org");
  w->Friends().AddButton()->click();
  EXPECT_EQ(runner->Count("told"), all);
  EXPECT_EQ(painted(w->Friends().List(), 0), QColor(0xE4, 0xFF, 0xF4));
}

TEST_F(ListsPane, FriendsFromTheAddressBookOrAFile) {
  const fs::path book = env.Root() / "contacts";
  Spit(book / "ann.vcf",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEMAIL;TYPE=work:ann@work.example\r\n"
       "EMAIL;TYPE=home:ann@ho\r\n me.example\r\nitem1.EMAIL: Ann@Third.example\r\nEND:VCARD\r\n");
  Spit(book / "bob.vcf", "BEGIN:VCARD\r\nVERSION:4.0\r\nEMAIL:ANN@WORK.EXAMPLE\r\nEND:VCARD\r\n");
  setenv("BRISKO_ADDRESS_BOOK", book.c_str(), 1);

  PreferencesWindow* w = Open();
  w->Friends().Field()->Text("typed");
  runner->boxAnswers = {ui::Button::Yes};
  w->Friends().ImportButton()->click();
  EXPECT_EQ(runner->Last("box"), "Import Friends From Address Book?");
  EXPECT_EQ(Column(w->Friends().List(), 1),
            (std::vector<std::string>{"ann@work.example", "ann@home.example", " Ann@Third.example"}));
  EXPECT_EQ(w->Friends().Field()->Text(), "");
  EXPECT_TRUE(w->Friends().Changed());

  // No: the file import; a cancelled chooser still marks the list changed.
  const fs::path file = env.Root() / "friends.txt";
  Spit(file, "new@example.org\nANN@HOME.EXAMPLE\n");
  runner->boxAnswers = {ui::Button::No, ui::Button::No};
  runner->fileAnswers = {file.string()};
  w->Friends().ImportButton()->click();
  EXPECT_EQ(runner->Last("open"), "Import Friends");
  EXPECT_EQ(w->Friends().List()->RowCount(), 4);
  w->SaveAllPaneData();
  w->Friends().ImportButton()->click();
  EXPECT_TRUE(w->Friends().Changed());

  Close(w);
  EXPECT_EQ(Texts(List::Friends).size(), 4u);
  EXPECT_TRUE(App::IsFriend("ann@home.example"));

  // An address book that cannot be opened reaches the error window and adds nothing.
  setenv("BRISKO_ADDRESS_BOOK", (env.Root() / "nowhere").c_str(), 1);
  w = Open();
  w->Friends().Field()->Text("typed");
  runner->boxAnswers = {ui::Button::Yes};
  w->Friends().ImportButton()->click();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].first.find("nowhere"), std::string::npos);
  // The hints say where the book is looked for and how to point Brisko at one.
  EXPECT_NE(errors[0].second.find((env.Root() / "nowhere").string()), std::string::npos) << errors[0].second;
  EXPECT_NE(errors[0].second.find("BRISKO_ADDRESS_BOOK="), std::string::npos) << errors[0].second;
  EXPECT_EQ(errors[0].second.find("database"), std::string::npos) << errors[0].second;
  EXPECT_EQ(w->Friends().List()->RowCount(), 4);
}

// A device, a pipe or a file over 16 MB is refused with the import's own error before it is
// read (/dev/zero would be read until memory runs out, a pipe without writer never answers).
TEST_F(ListsPane, ImportRefusesWhatIsNoListFile) {
  const fs::path pipe = env.Root() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path big = env.Root() / "big.txt";
  Spit(big, "abc\n");
  fs::resize_file(big, 16 * 1024 * 1024 + 1);
  PreferencesWindow* w = Open();
  for (const std::string& file : {std::string("/dev/zero"), pipe.string(), big.string()}) {
    SCOPED_TRACE(file);
    runner->fileAnswers = {file};
    w->Whitelist().ImportButton()->click();
    EXPECT_EQ(runner->Last("box"), "error opening " + file);
    EXPECT_EQ(w->Whitelist().List()->RowCount(), 0);
    EXPECT_FALSE(w->Whitelist().Changed());
  }
  // Friends go through the same import.
  runner->boxAnswers = {ui::Button::No};
  runner->fileAnswers = {big.string()};
  w->Friends().ImportButton()->click();
  EXPECT_EQ(runner->Last("box"), "error opening " + big.string());
  EXPECT_EQ(w->Friends().List()->RowCount(), 0);
}

TEST_F(ListsPane, ReloadingFriendsAfterTrainingKeepsUnsavedEdits) {
  modDatabase::SaveTrainingMessage(
      "From: Trainer <trained@example.org>\r\nTo: me@example.org\r\nSubject: lunch\r\n"
      "Message-ID: <lunch-1@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n"
      "Shall we meet for lunch on Friday at noon?\r\n",
      modDatabase::TrainingStatus::kCollected);
  PreferencesWindow* w = Open();
  ASSERT_TRUE(uitest::WaitFor([&] { return w->Corvian().TrainingListBox()->RowCount() == 1; }));
  w->Friends().Field()->Text("kept@example.org");
  w->Friends().AddButton()->click();
  // What training may add to the table meanwhile.
  ASSERT_TRUE(modDatabase::AddFriend("trained@example.org"));
  w->Corvian().TrainingListBox()->ListIndex(0);
  w->Corvian().TrainGoodBevelButton()->click();
  // The list is loaded again as the training's end comes back to the window.
  ASSERT_TRUE(uitest::WaitFor([&] { return !w->Corvian().CorvianWorking(); }));
  ASSERT_EQ(w->Friends().List()->RowCount(), 2)
      << w->Corvian().TrainingListBox()->Cell(0, 1) << " friends: " << Texts(List::Friends).size();
  EXPECT_EQ(Texts(List::Friends), (std::vector<std::string>{"trained@example.org", "kept@example.org"}));
  EXPECT_EQ(Column(w->Friends().List(), 1), (std::vector<std::string>{"trained@example.org", "kept@example.org"}));
  Close(w);
  EXPECT_EQ(Texts(List::Friends).size(), 2u);
}

}  // namespace
