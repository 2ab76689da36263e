/*
 * Keeps a flat registry of controls with their logical bounds, which a splitter reads and changes
 * through the SplitterWindow interface, and builds two preference page layouts on top of it. Add
 * hands a control to Register, which stores an entry and pushes it to the widget through Apply;
 * SetBounds and SetVisible go the same way, entry first and widget second. Questions about bounds,
 * visibility, container, page and traits are answered from the entry, so the widget's own geometry
 * is output only. The pane constructors fill the registry in a fixed order and leave the attaching
 * to their bar's Open handler.
 */
#include "TestWindow.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <algorithm>

#include "ui/splitter/SmartSplitter.h"

using splitter::ControlTraits;
using splitter::Kind;
using splitter::Rect;

TestWindow::TestWindow(int width, int height) {
  // A fixed size takes effect at once, so Extent reports these numbers even before the window is
  // shown.
  setFixedSize(width, height);
  setObjectName("TestWindow");
}

// Sets a new fixed size because a plain resize would be held to the old one. The registered
// controls keep their bounds; moving them is left to the caller.
void TestWindow::Resize(int width, int height) { setFixedSize(width, height); }

void TestWindow::Register(QWidget* control, const QString& name, Rect bounds, ControlTraits traits, QWidget* enclosing,
                          int page) {
  // Geometry is relative to the Qt parent, so bounds in window coordinates only fit direct
  // children. The logical container is therefore kept in the entry alone. Reparenting also hides a
  // widget, which Apply undoes below.
  if (control->parentWidget() != this) control->setParent(this);
  control->setObjectName(name);
  // Appending makes the creation order the index order that Control uses. A new entry starts
  // visible.
  m_entries.push_back(Entry{control, bounds, true, enclosing, page, traits});
  Apply(m_entries.back());
}

// Finds an entry by widget identity, with nullptr for an unregistered control. The pointer leads
// into the vector, so it must not be kept across a later Register, which may move the entries.
TestWindow::Entry* TestWindow::Lookup(const QWidget* control) {
  for (auto& e : m_entries) {
    if (e.widget == control) return &e;
  }
  return nullptr;
}

const TestWindow::Entry* TestWindow::Lookup(const QWidget* control) const {
  // The cast only shares the search loop: that loop changes nothing, and the result becomes const
  // again on return.
  return const_cast<TestWindow*>(this)->Lookup(control);
}

void TestWindow::Apply(const Entry& entry) {
  // A widget cannot hold a size below 1: it keeps the logical bounds here and shows at least 0.
  entry.widget->setGeometry(entry.bounds.left, entry.bounds.top, std::max(0, entry.bounds.width),
                            std::max(0, entry.bounds.height));
  // Visible reports the entry's flag, while the widget's own isVisible also depends on whether the
  // window is shown.
  entry.widget->setVisible(entry.visible);
}

QWidget* TestWindow::Find(const QString& name) const {
  for (const auto& e : m_entries) {
    // Compares the widget's current object name, and the earliest registered match wins if a name
    // occurs twice.
    if (e.widget->objectName() == name) return e.widget;
  }
  return nullptr;
}

QWidget* TestWindow::Control(int index) const {
  // The range check comes before the cast, since a negative index would turn into a huge unsigned
  // one.
  if (index < 0 || index >= ControlCount()) return nullptr;
  return m_entries[static_cast<size_t>(index)].widget;
}

Rect TestWindow::Bounds(const QWidget* control) const {
  const Entry* e = Lookup(control);
  // Returns the logical bounds, so a height of -12 set through SetBounds reads back as -12
  // although the widget shows 0. An unregistered control gives a default Rect.
  return e ? e->bounds : Rect{};
}

void TestWindow::SetBounds(QWidget* control, const Rect& bounds) {
  // A control that was never registered is ignored, and its widget is left untouched.
  if (Entry* e = Lookup(control)) {
    e->bounds = bounds;
    Apply(*e);
  }
}

bool TestWindow::Visible(const QWidget* control) const {
  const Entry* e = Lookup(control);
  return e && e->visible;
}

void TestWindow::SetVisible(QWidget* control, bool visible) {
  if (Entry* e = Lookup(control)) {
    e->visible = visible;
    Apply(*e);
  }
}

QWidget* TestWindow::EnclosingControl(const QWidget* control) const {
  const Entry* e = Lookup(control);
  // The answer nullptr stands both for a control placed directly on the window and for an
  // unregistered one.
  return e ? e->enclosing : nullptr;
}

int TestWindow::PageIndex(const QWidget* control) const {
  const Entry* e = Lookup(control);
  // Page 0 is also the default of Add, so it does not prove that the control is registered.
  return e ? e->page : 0;
}

ControlTraits TestWindow::Traits(const QWidget* control) const {
  const Entry* e = Lookup(control);
  return e ? e->traits : ControlTraits{};
}

namespace {

ControlTraits ListBox() { return ControlTraits{.kind = Kind::ListBox}; }
ControlTraits TextArea() {
  return ControlTraits{.kind = Kind::EditField, .multiLine = true, .scrollBarVertical = true};
}
ControlTraits Field() { return ControlTraits{.kind = Kind::EditField}; }
ControlTraits Label() { return ControlTraits{.kind = Kind::StaticText}; }
// Default traits, the same value that Traits returns for an unregistered control.
ControlTraits Button() { return ControlTraits{}; }
ControlTraits BarTraits() {
  return ControlTraits{.kind = Kind::Canvas, .locks = {.left = true, .top = true, .right = true}};
}

// A bar with the values both bars of the settings window are laid out with.
SmartSplitter* SettingsWindowBar(TestWindow& w) {
  // The bar is not in the registry yet; the caller has to pass it through add to give it a name,
  // bounds and an index.
  auto* bar = new SmartSplitter(w);
  bar->DisableLiveDrag = false;
  bar->showWarningsDialogs = false;
  bar->StopAtMaxOffset = true;
  bar->StopAtMinOffset = true;
  bar->doNotAttachEmbeddedControls = false;
  bar->handleDimple = false;
  bar->StayProportional = true;
  bar->MinLimitOffset = 100;
  bar->MaxLimitOffset = 100;
  bar->MinLimit = 50;
  bar->MaxLimit = 375;
  bar->handleLarge = false;
  return bar;
}

}  // namespace

CorvianPane::CorvianPane(TestWindow& w) : window(w) {
  constexpr int kPage = 6;
  // The panel is registered first, without a container and on page 0; the controls that follow
  // name it as their container.
  ppPreference = w.Add(new QWidget, "ppPreference", Rect{20, 89, 660, 445}, ControlTraits{.kind = Kind::PagePanel});
  // Fills in the panel and page for the controls on it. It returns the concrete pointer type, so
  // the bar can be stored as a SmartSplitter without a cast. The rectangles are still window
  // coordinates, not offsets from the panel.
  auto add = [&](auto* c, const char* name, Rect r, ControlTraits t) {
    return w.Add(c, name, r, t, ppPreference, kPage);
  };
  add(new QListWidget, "GoodwordlistListBox", {34, 365, 310, 100}, ListBox());
  add(new QLineEdit, "GoodwordWordEditField", {35, 471, 172, 20}, Field());
  add(new QPushButton("+"), "GoodwordsAddButton", {303, 471, 22, 20}, Button());
  add(new QPushButton("-"), "GoodwordsDeleteButton", {323, 471, 22, 20}, Button());
  add(new QPushButton("~"), "GoodwordsEditButton", {269, 471, 22, 20}, Button());
  add(new QLineEdit, "GoodwordWeightEditField", {213, 471, 44, 20}, Field());
  add(new QListWidget, "BadwordlistListBox", {350, 365, 310, 100}, ListBox());
  add(new QLineEdit, "BadwordWordEditField", {350, 471, 172, 20}, Field());
  add(new QPushButton("+"), "BadwordsAddButton", {618, 471, 22, 20}, Button());
  add(new QPushButton("-"), "BadwordsDeleteButton", {638, 471, 22, 20}, Button());
  add(new QPushButton("~"), "BadwordsEditButton", {584, 471, 22, 20}, Button());
  add(new QLineEdit, "BadwordWeightEditField", {527, 471, 44, 20}, Field());
  add(new QLineEdit, "GoodwordsTotalEditField", {212, 498, 44, 20}, Field());
  add(new QLabel("Total Good Words"), "StaticText22", {90, 498, 110, 20}, Label());
  add(new QLineEdit, "BadwordsTotalEditField", {527, 498, 44, 20}, Field());
  add(new QLabel("Total Bad Words"), "StaticText23", {398, 498, 119, 20}, Label());
  TrainingListBox = add(new QListWidget, "TrainingListBox", {34, 103, 625, 104}, ListBox());
  TrainingPreviewEditField = add(new QTextEdit, "TrainingPreviewEditField", {34, 219, 625, 106}, TextArea());

  // The bar spans 209 to 217, between the list ending at 207 and the preview starting at 219,
  // which leaves a gap of 2 on both sides.
  SmartSplitter1 = add(SettingsWindowBar(w), "SmartSplitter1", {307, 209, 100, 8}, BarTraits());
  // The handler captures this pane, so the pane must stay at its address for as long as Open can
  // be raised.
  SmartSplitter1->events.Open = [this] {
    SmartSplitter1->attach(TrainingListBox);
    SmartSplitter1->attach(TrainingPreviewEditField);
  };

  add(new QPushButton("Good"), "TrainGoodBevelButton", {83, 335, 65, 22}, Button());
  add(new QPushButton("Bad"), "TrainBadBevelButton", {149, 335, 65, 22}, Button());
  add(new QLabel("Train -"), "StaticText45", {27, 336, 52, 20}, Label());
  add(new QPushButton("Delete"), "TrainDeleteBevelButton", {215, 335, 65, 22}, Button());
  add(new QPushButton("Remove Deleted Messages"), "RemoveDeletedTrainingMessagesBevelButton", {281, 335, 165, 22},
      Button());
  add(new QLabel("."), "StaticText34", {455, 335, 14, 20}, Label());
  add(new QLineEdit("90"), "RatingThresholdEditField", {473, 335, 26, 20}, Field());
  add(new QWidget, "RatingThresholdUpDownArrows", {502, 335, 13, 23}, Button());
  add(new QLabel("Rating Threshold"), "StaticText33", {518, 335, 102, 20}, Label());
  add(new QPushButton("Test"), "TrainTestBevelButton", {618, 335, 41, 22}, Button());
}

ReportPane::ReportPane(TestWindow& w) {
  constexpr int kPage = 7;
  // The panel has the same name as the one in CorvianPane, so in a window holding both panes Find
  // would return the earlier one.
  ppPreference = w.Add(new QWidget, "ppPreference", Rect{20, 89, 660, 445}, ControlTraits{.kind = Kind::PagePanel});
  auto add = [&](auto* c, const char* name, Rect r, ControlTraits t) {
    return w.Add(c, name, r, t, ppPreference, kPage);
  };
  ReportingListBox = add(new QListWidget, "ReportingListBox", {34, 103, 625, 104},
                         ControlTraits{.kind = Kind::ListBox, .locks = {.left = true, .top = true, .right = true}});
  // Starts from the text area traits so that only the locks differ.
  ControlTraits preview = TextArea();
  preview.locks = {.left = true, .top = true, .right = true, .bottom = true};
  // Ends at 219 + 112 = 331, just above the row of controls that starts at 336.
  ReportingPreviewEditField = add(new QTextEdit, "ReportingPreviewEditField", {34, 219, 625, 112}, preview);
  add(new QWidget, "pwSpam", {316, 336, 16, 16}, ControlTraits{.locks = {.left = true, .bottom = true}});
  add(new QListWidget, "AbuseListbox", {420, 360, 239, 53}, ListBox());
  add(new QLabel("Abuse"), "StaticText2", {347, 367, 65, 20}, Label());
  SmartSplitter2 = add(SettingsWindowBar(w), "SmartSplitter2", {307, 209, 100, 8}, BarTraits());
  // Attaches in the same order as the other pane, list above the bar first, and likewise needs
  // this pane to stay in place.
  SmartSplitter2->events.Open = [this] {
    SmartSplitter2->attach(ReportingListBox);
    SmartSplitter2->attach(ReportingPreviewEditField);
  };
  add(new QPushButton("Delete"), "DeleteMessageButton", {34, 336, 75, 20}, Button());
  add(new QPushButton("All"), "ReportAllButton", {190, 336, 60, 20}, Button());
  add(new QLineEdit, "StatusEditField", {337, 336, 322, 20}, Field());
}
