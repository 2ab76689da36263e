#pragma once
// The application's one menu bar: a model of its menus and items, from which every window
// that declares a menu bar gets a Qt menu bar of its own. A chosen item (menu or shortcut)
// runs the handler that the window in front installed under the item's name; the standard
// editing items act on the focused text field. Items enable themselves: an item is enabled
// while something would answer it.
#include <QKeySequence>
#include <QPointer>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QMenuBar;
class QObject;
class QWidget;

namespace ui {

class Window;

enum class MenuItemKind { Plain, Quit, ApplicationMenu, Preferences };

struct MenuItem {
  std::string name;
  std::string text;      // "-" is a separator; '&' marks the mnemonic
  std::string shortcut;  // as declared ("Cmd+W"); empty: none
  bool shortcutSet = true;  // false on separators
  std::string icon;      // picture file, or empty
  MenuItemKind kind = MenuItemKind::Plain;
  bool autoEnable = true;
  bool IsSeparator() const { return text == "-"; }
};

struct Menu {
  std::string name;
  std::string text;
  std::string shortcut;
  bool autoEnable = true;
  std::vector<MenuItem> items;
};

class MainMenuBar {
 public:
  // The one menu bar, built on first use.
  static MainMenuBar& Instance();

  const std::vector<Menu>& Menus() const { return m_menus; }
  const Menu* FindMenu(const std::string& name) const;
  const MenuItem* FindItem(const std::string& name) const;

  // The Qt key sequence of a declared shortcut: "Cmd+" becomes "Ctrl+".
  static QKeySequence KeySequence(const std::string& shortcut);
  // The standard editing items, answered by the focused text field.
  static bool IsEditItem(const std::string& name);

  // Builds the Qt menu bar of a window: one QAction per item, named after it.
  QMenuBar* BuildFor(Window& window) const;

  // Handlers that answer an item while the window in front has none for it (the status
  // window installs its four; they end with their owner).
  void AddApplicationHandler(const std::string& itemName, QObject* owner, std::function<bool()> handler);

  // Runs the item for a window in front: its handler, else the application's, else for an
  // editing item the focused field's editing. False when nothing answered it.
  bool Choose(const std::string& itemName, Window* front) const;
  // Whether something would answer the item now.
  bool WouldHandle(const std::string& itemName, Window* front) const;
  // Sets the enabled state of every item of a window's menu bar.
  void UpdateEnabled(Window& window) const;

 private:
  MainMenuBar();
  void Constructor();
  void Untitled0();  // File
  void Untitled1();  // Edit
  void Untitled2();  // Help
  void AppendMenu(Menu menu);
  void AppendItem(const std::string& menuName, MenuItem item);

  struct AppHandler {
    QPointer<QObject> owner;
    std::function<bool()> handler;
  };
  std::vector<Menu> m_menus;
  std::map<std::string, AppHandler> m_appHandlers;
};

// The editing a focused text widget can do for an editing item now.
bool EditItemAvailable(const std::string& itemName, QWidget* focus);
void RunEditItem(const std::string& itemName, QWidget* focus);

}  // namespace ui
