/*
 * Holds the application's one menu declaration, builds a Qt menu bar from it for each window that
 * asks, and routes a chosen item to whatever can carry it out. The menus are declared once, when
 * the shared instance is made, and BuildFor turns them into actions that carry the item's name as
 * object name. That name is the key for everything after: a triggered action passes it to Choose,
 * and UpdateEnabled reads it back to ask WouldHandle. Both try the window first, then a handler
 * registered for the application, then the built-in editing of the focused text widget, so the two
 * orders must stay the same.
 */
#include "ui/windows/MenuBar.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "ui/windows/Pictures.h"
#include "ui/windows/Window.h"

namespace ui {
namespace {

// The items with built-in behaviour. A name added here also needs a branch in EditItemAvailable,
// which otherwise answers false and keeps the item disabled, and one in RunEditItem.
const char* const kEditItems[] = {"EditUndo", "EditCut", "EditCopy", "EditPaste", "EditClear", "EditSelectAll"};

// What a focused text widget offers, whatever its class.
struct TextTarget {
  QLineEdit* line = nullptr;
  QPlainTextEdit* plain = nullptr;
  QTextEdit* rich = nullptr;

  // The three classes don't derive from one another, so at most one pointer is set. A null or
  // other widget leaves all three null, and then every query below answers false.
  explicit TextTarget(QWidget* w)
      : line(dynamic_cast<QLineEdit*>(w)), plain(dynamic_cast<QPlainTextEdit*>(w)), rich(dynamic_cast<QTextEdit*>(w)) {}
  bool Valid() const { return line || plain || rich; }
  bool Editable() const {
    if (line) return !line->isReadOnly();
    if (plain) return !plain->isReadOnly();
    return rich && !rich->isReadOnly();
  }
  bool HasSelection() const {
    if (line) return line->hasSelectedText();
    if (plain) return plain->textCursor().hasSelection();
    return rich && rich->textCursor().hasSelection();
  }
  bool HasText() const {
    if (line) return !line->text().isEmpty();
    if (plain) return !plain->document()->isEmpty();
    return rich && !rich->document()->isEmpty();
  }
  bool CanUndo() const {
    if (line) return line->isUndoAvailable();
    if (plain) return plain->document()->isUndoAvailable();
    return rich && rich->document()->isUndoAvailable();
  }
};

}  // namespace

MainMenuBar& MainMenuBar::Instance() {
  // Held by pointer and not deleted, so no destructor runs at exit while windows or their
  // connections might still call Instance.
  static MainMenuBar* bar = new MainMenuBar();  // lives for the whole run
  return *bar;
}

MainMenuBar::MainMenuBar() { Constructor(); }

void MainMenuBar::Constructor() {
  // The order of these calls is the order of the menus in the bar, since BuildFor walks m_menus
  // from the front.
  Untitled0();
  Untitled1();
  Untitled2();
}

void MainMenuBar::AppendMenu(Menu menu) { m_menus.push_back(std::move(menu)); }

// Adds to the first menu of that name. An unknown name drops the item silently, so AppendMenu must
// come before the items of its menu.
void MainMenuBar::AppendItem(const std::string& menuName, MenuItem item) {
  for (Menu& menu : m_menus) {
    if (menu.name == menuName) {
      menu.items.push_back(std::move(item));
      return;
    }
  }
}

void MainMenuBar::Untitled0() {
  AppendMenu({.name = "FileMenu", .text = "&File"});
  AppendItem("FileMenu", {.name = "CloseItem", .text = "Close", .shortcut = "Cmd+W"});
  AppendItem("FileMenu", {.name = "FileQuit", .text = "&Quit", .shortcut = "Cmd+Q", .kind = MenuItemKind::Quit});
  AppendItem("FileMenu", {.name = "AboutItem", .text = "About Brisko", .kind = MenuItemKind::ApplicationMenu});
  AppendItem("FileMenu", {.name = "UntitledSeparator", .text = "-", .shortcutSet = false});
  AppendItem("FileMenu",
             {.name = "PreferencesItem", .text = "Preferences...", .shortcut = "Cmd+,", .kind = MenuItemKind::Preferences});
}

void MainMenuBar::Untitled1() {
  AppendMenu({.name = "EditMenu", .text = "&Edit"});
  AppendItem("EditMenu", {.name = "EditUndo", .text = "&Undo", .shortcut = "Cmd+Z"});
  AppendItem("EditMenu", {.name = "UntitledMenu1", .text = "-", .shortcutSet = false});
  AppendItem("EditMenu", {.name = "EditCut", .text = "Cu&t", .shortcut = "Cmd+X"});
  AppendItem("EditMenu", {.name = "EditCopy", .text = "&Copy", .shortcut = "Cmd+C"});
  AppendItem("EditMenu", {.name = "EditPaste", .text = "&Paste", .shortcut = "Cmd+V"});
  AppendItem("EditMenu", {.name = "PasteGoodItem", .text = "Paste Good", .shortcut = "Cmd+G", .icon = "ballgreen.png"});
  AppendItem("EditMenu", {.name = "PasteBadItem", .text = "Paste Bad", .shortcut = "Cmd+B", .icon = "ballred.png"});
  AppendItem("EditMenu", {.name = "EditClear", .text = "&Delete"});
  AppendItem("EditMenu", {.name = "UntitledMenu0", .text = "-", .shortcutSet = false});
  AppendItem("EditMenu", {.name = "EditSelectAll", .text = "Select &All", .shortcut = "Cmd+A"});
}

void MainMenuBar::Untitled2() {
  AppendMenu({.name = "mainHelpMnu", .text = "Help"});
  AppendItem("mainHelpMnu", {.name = "mnuOnlineHelp", .text = "Online Help", .shortcut = "Cmd+?"});
}

// Returns null when no menu matches. The pointer leads into m_menus itself, so don't keep it
// across a later append.
const Menu* MainMenuBar::FindMenu(const std::string& name) const {
  for (const Menu& menu : m_menus) {
    if (menu.name == name) return &menu;
  }
  return nullptr;
}

// Searches all menus and returns the first match, so item names have to be unique across menus,
// not just within one.
const MenuItem* MainMenuBar::FindItem(const std::string& name) const {
  for (const Menu& menu : m_menus) {
    for (const MenuItem& item : menu.items) {
      if (item.name == name) return &item;
    }
  }
  return nullptr;
}

// "Cmd+W" becomes "Ctrl+W", which Qt in its portable form maps to the Command key on macOS and to
// Ctrl elsewhere. An empty text gives an empty sequence.
QKeySequence MainMenuBar::KeySequence(const std::string& shortcut) {
  if (shortcut.empty()) return {};
  QString text = QString::fromStdString(shortcut);
  text.replace("Cmd+", "Ctrl+", Qt::CaseInsensitive);
  return QKeySequence(text, QKeySequence::PortableText);
}

bool MainMenuBar::IsEditItem(const std::string& name) {
  for (const char* item : kEditItems) {
    if (name == item) return true;
  }
  return false;
}

// The window is the bar's parent and so owns it; the caller must not delete the returned pointer.
QMenuBar* MainMenuBar::BuildFor(Window& window) const {
  auto* bar = new QMenuBar(&window);
  QPointer<Window> guard(&window);
  for (const Menu& menu : m_menus) {
    QMenu* qmenu = bar->addMenu(QString::fromStdString(menu.text));
    qmenu->setObjectName(QString::fromStdString(menu.name));
    // Undo, selection and clipboard can change without a focus move, so the states are worked out
    // again just before the menu opens.
    QObject::connect(qmenu, &QMenu::aboutToShow, qmenu, [guard] {
      if (guard) Instance().UpdateEnabled(*guard);
    });
    for (const MenuItem& item : menu.items) {
      QAction* action = item.IsSeparator() ? qmenu->addSeparator() : qmenu->addAction(QString::fromStdString(item.text));
      action->setObjectName(QString::fromStdString(item.name));
      // Items stay where the menu declares them on every platform.
      action->setMenuRole(QAction::NoRole);
      // A separator has its name and role by now and needs no shortcut, icon or trigger.
      if (item.IsSeparator()) continue;
      if (item.shortcutSet && !item.shortcut.empty()) {
        action->setShortcut(KeySequence(item.shortcut));
        action->setShortcutContext(Qt::WindowShortcut);
      }
      if (!item.icon.empty()) {
        if (Picture icon = LoadPicture(item.icon)) action->setIcon(QIcon(*icon));
      }
      // The lambda keeps a copy of the name, so it doesn't depend on where the item lies in
      // m_menus.
      const std::string name = item.name;
      QObject::connect(action, &QAction::triggered, &window, [guard, name] {
        if (guard) Instance().Choose(name, guard.data());
      });
    }
  }
  // Focus moves change what the editing items can do. The focus also moves while the window is
  // being destroyed (its open menu goes): by then it is no Window any more, and is left alone.
  QObject::connect(qApp, &QApplication::focusChanged, bar, [host = QPointer<QWidget>(&window)] {
    if (auto* live = dynamic_cast<Window*>(host.data())) Instance().UpdateEnabled(*live);
  });
  // UpdateEnabled looks the bar up through the window, so the bar is set first.
  window.setMenuBar(bar);
  UpdateEnabled(window);
  return bar;
}

// Keeps one handler per item name; registering again replaces the earlier one. Once the owner is
// destroyed its QPointer turns null and the entry is passed over.
void MainMenuBar::AddApplicationHandler(const std::string& itemName, QObject* owner, std::function<bool()> handler) {
  m_appHandlers[itemName] = {QPointer<QObject>(owner), std::move(handler)};
}

bool MainMenuBar::WouldHandle(const std::string& itemName, Window* front) const {
  if (front && front->HandlesMenuItem(itemName)) return true;
  if (auto found = m_appHandlers.find(itemName); found != m_appHandlers.end() && found->second.owner) return true;
  if (IsEditItem(itemName)) {
    QWidget* focus = QApplication::focusWidget();
    // A text field in another window must not be edited from this one's menu. Without a front
    // window, whichever widget has the focus is taken.
    if (front && focus && focus->window() != front) focus = nullptr;
    return EditItemAvailable(itemName, focus);
  }
  return false;
}

bool MainMenuBar::Choose(const std::string& itemName, Window* front) const {
  if (front) {
    if (auto handled = front->HandleMenuItem(itemName)) return true;
  }
  if (auto found = m_appHandlers.find(itemName); found != m_appHandlers.end() && found->second.owner) {
    // Called through a copy, so a handler that registers a replacement under its own name doesn't
    // destroy the function that is running.
    auto handler = found->second.handler;
    handler();
    return true;
  }
  if (IsEditItem(itemName)) {
    QWidget* focus = QApplication::focusWidget();
    if (front && focus && focus->window() != front) focus = nullptr;
    // Checked again here because the state may have changed since the action was last enabled, for
    // example when the clipboard was emptied.
    if (!EditItemAvailable(itemName, focus)) return false;
    RunEditItem(itemName, focus);
    return true;
  }
  return false;
}

void MainMenuBar::UpdateEnabled(Window& window) const {
  QMenuBar* bar = window.WindowMenuBar();
  if (!bar) bar = window.findChild<QMenuBar*>();
  if (!bar) return;
  for (QAction* action : bar->findChildren<QAction*>()) {
    const std::string name = action->objectName().toStdString();
    const MenuItem* item = FindItem(name);
    // Actions that match no declared item, and items with autoEnable off, keep the state they
    // have.
    if (!item || item->IsSeparator() || !item->autoEnable) continue;
    action->setEnabled(WouldHandle(name, &window));
  }
}

bool EditItemAvailable(const std::string& itemName, QWidget* focus) {
  TextTarget t(focus);
  if (!t.Valid()) return false;
  if (itemName == "EditUndo") return t.Editable() && t.CanUndo();
  if (itemName == "EditCut" || itemName == "EditClear") return t.Editable() && t.HasSelection();
  if (itemName == "EditCopy") return t.HasSelection();
  if (itemName == "EditPaste") {
    const QClipboard* clipboard = QApplication::clipboard();
    // Only text counts: with just a picture on the clipboard, Paste stays disabled.
    return t.Editable() && clipboard && !clipboard->text().isEmpty();
  }
  if (itemName == "EditSelectAll") return t.HasText();
  return false;
}

// Does no checks of its own; Choose calls EditItemAvailable first. That matters for EditClear, as
// QLineEdit::del without a selection would delete the character after the cursor.
void RunEditItem(const std::string& itemName, QWidget* focus) {
  TextTarget t(focus);
  if (itemName == "EditUndo") {
    if (t.line) t.line->undo();
    if (t.plain) t.plain->undo();
    if (t.rich) t.rich->undo();
  } else if (itemName == "EditCut") {
    if (t.line) t.line->cut();
    if (t.plain) t.plain->cut();
    if (t.rich) t.rich->cut();
  } else if (itemName == "EditCopy") {
    if (t.line) t.line->copy();
    if (t.plain) t.plain->copy();
    if (t.rich) t.rich->copy();
  } else if (itemName == "EditPaste") {
    if (t.line) t.line->paste();
    if (t.plain) t.plain->paste();
    if (t.rich) t.rich->paste();
  } else if (itemName == "EditClear") {
    if (t.line) t.line->del();
    // textCursor returns a copy, but the copy edits the widget's own document, so it needn't be
    // set back.
    if (t.plain) t.plain->textCursor().removeSelectedText();
    if (t.rich) t.rich->textCursor().removeSelectedText();
  } else if (itemName == "EditSelectAll") {
    if (t.line) t.line->selectAll();
    if (t.plain) t.plain->selectAll();
    if (t.rich) t.rich->selectAll();
  }
}

}  // namespace ui
