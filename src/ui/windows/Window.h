#pragma once
// The window layer's window: a Qt main window whose content area is the origin of window
// coordinates, with a registry of its controls in creation order, each found by its layout
// name, built from declarations (Layout.h) and driven by named handlers.
//
// Lifetime: a window closed by the user or by Close() is deleted after the handler that
// closed it has returned (deleteLater); keep windows and controls of other windows in
// QPointer (Guarded) so that they read as null once gone.
#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/windows/Control.h"
#include "ui/windows/Layout.h"

class QMenuBar;

namespace ui {

template <typename T>
using Guarded = QPointer<T>;

class Window : public QMainWindow {
 public:
  explicit Window(QWidget* parent = nullptr);
  ~Window() override;

  // --- Registry ---------------------------------------------------------------------------
  // Every control, embedded ones included, in creation order.
  int ControlCount() const { return static_cast<int>(m_controls.size()); }
  // The control at a 0-based index; null outside 0 .. ControlCount() - 1.
  Control* ControlAt(int index) const;
  // The control of that layout name (exact), or null.
  Control* Find(std::string_view name) const;
  template <typename T>
  T* FindAs(std::string_view name) const {
    Control* c = Find(name);
    return c ? c->As<T>() : nullptr;
  }
  // The control a widget was registered as, or null.
  Control* ControlOf(const QWidget* widget) const;
  int IndexOf(const Control* control) const;
  // The widget whose top-left corner is (0, 0) of window coordinates.
  QWidget* Content() const { return m_content; }

  // --- Building ---------------------------------------------------------------------------
  // Applies the window's own properties (and installs the menu bar when declared).
  void ApplyLayout(const WindowDecl& decl);
  // Creates one control of a layer kind from its declaration and registers it.
  Control& CreateControl(const ControlDecl& decl);
  // Creates the controls of a table, in order.
  void CreateControls(std::span<const ControlDecl> decls);
  // Registers a widget of the caller's own class (e.g. the splitter) under the declaration's
  // name, parent, panel, geometry and common settings; the window takes ownership.
  Control& AddControl(QWidget* widget, const ControlDecl& decl);
  // Binds an event of the control of that name to a handler, e.g.
  //   Bind("AddAccountButton", &ui::BevelButton::Action, [this] { AddAccountButton_Action(); });
  // False, with a log line, when no control of that kind has the name.
  template <typename C, typename HookType, typename F>
  bool Bind(std::string_view name, HookType C::*hook, F&& handler) {
    C* control = FindAs<C>(name);
    if (control == nullptr) {
      BindFailed(name);
      return false;
    }
    control->*hook = std::forward<F>(handler);
    return true;
  }

  // --- Window events and lifecycle ---------------------------------------------------------
  // Runs Event_Open once and shows the window when its layout declares it visible (the
  // accessor Instance<W>() calls it when it creates a window).
  void Open();
  bool IsOpen() const { return m_bOpened; }
  // Closes the window: Event_Close runs; the object is deleted once control is back in the
  // event loop. False when the window refused (closeEvent ignored).
  bool Close();
  bool Closing() const { return m_bClosing; }
  // Runs once the window has closed (after Event_Close), before it is deleted.
  void OnClosed(std::function<void()> callback);

  // Menu items this window answers, by item name. A handler returns true when it dealt with
  // the item, false to leave it to the application.
  using MenuHandler = std::function<bool()>;
  void AddMenuHandler(const std::string& itemName, MenuHandler handler);
  bool HandlesMenuItem(const std::string& itemName) const;
  // Runs the handler; nullopt when this window has none for the item.
  std::optional<bool> HandleMenuItem(const std::string& itemName);

  // The window's Qt menu bar when its layout declares one, else null.
  QMenuBar* WindowMenuBar() const { return m_menuBar; }

 protected:
  virtual void Event_Open() {}
  virtual void Event_Close() {}
  virtual void Event_Activate() {}
  virtual void Event_Deactivate() {}
  virtual void Event_Moved() {}
  virtual void Event_Resized() {}
  // False keeps the window open (the close box and Close() both ask).
  virtual bool Event_CancelClose() { return false; }

  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* QtParentFor(const ControlDecl& decl, Control** parent) const;
  static void BindFailed(std::string_view name);
  Control& Register(QWidget* widget, ControlKind kind, const ControlDecl& decl);

  QWidget* m_content;
  QMenuBar* m_menuBar = nullptr;
  std::vector<std::unique_ptr<Control>> m_controls;
  std::map<std::string, Control*, std::less<>> m_byName;
  std::map<std::string, MenuHandler> m_menuHandlers;
  std::vector<std::function<void()>> m_onClosed;
  bool m_bOpened = false;
  bool m_bClosing = false;
  bool m_bVisibleWhenOpened = true;
};

// One window per class: the open window of class W, or a new one (built, opened and shown
// as its layout says). `created` tells which.
template <typename W>
W* Instance(bool* created = nullptr) {
  static Guarded<W> open;
  const bool make = open.isNull() || open->Closing();
  if (make) {
    open = new W();
    open->Open();
  }
  if (created) *created = make;
  return open.data();
}

// Every open window of the layer, front (active) window first.
std::vector<Window*> OpenWindows();
// The window in front: the active window of the layer, else null.
Window* FrontWindow();
// Closes every open window but `except`; false as soon as one refuses.
bool CloseAllWindows(const Window* except = nullptr);
// True while CloseAllWindows closes the windows (a quit): a window then saves what it holds
// before it answers, instead of going once a save in the background has ended.
bool ClosingAllWindows();

}  // namespace ui
