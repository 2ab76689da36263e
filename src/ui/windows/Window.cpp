/*
 * Builds a Qt main window from declarations and carries it from opening to closing. ApplyLayout
 * sets up the frame and menu bar; CreateControls makes the widgets, which Register wraps in
 * Control objects kept in an owning list and a name index. Parents are looked up in that index, so
 * a container must be declared before its contents. Qt's close, activation, move and resize events
 * are passed on as Event_ hooks, and a closing flag keeps the close hooks from running twice. The
 * free functions at the end list the open windows and close them together.
 */
#include "ui/windows/Window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLayout>
#include <QMenuBar>
#include <algorithm>

#include "core/modAssert.h"
#include "ui/windows/Controls.h"
#include "ui/windows/ListBox.h"
#include "ui/windows/MenuBar.h"

namespace ui {

Window::Window(QWidget* parent) : QMainWindow(parent) {
  // Qt deletes the window after an accepted close, so a window that may be closed must be created
  // with new, and code that outlasts the close should hold a QPointer.
  setAttribute(Qt::WA_DeleteOnClose);
  m_content = new QWidget(this);
  setCentralWidget(m_content);
}

// The controls go before the registry does, so that their destructors may still look
// their window's controls up.
Window::~Window() { delete m_content; }

Control* Window::ControlAt(int index) const {
  if (index < 0 || index >= ControlCount()) return nullptr;
  return m_controls[static_cast<size_t>(index)].get();
}

// When two controls share a name this finds the one registered first; the other is reached by
// index or widget.
Control* Window::Find(std::string_view name) const {
  auto found = m_byName.find(name);
  return found == m_byName.end() ? nullptr : found->second;
}

// Matches a control's own widget, not a child widget inside it, for which the answer is null.
Control* Window::ControlOf(const QWidget* widget) const {
  for (const auto& c : m_controls) {
    if (c->Widget() == widget) return c.get();
  }
  return nullptr;
}

// The inverse of ControlAt: it gives -1 for a control not in this window, and ControlAt(-1) gives
// null.
int Window::IndexOf(const Control* control) const {
  for (size_t i = 0; i < m_controls.size(); ++i) {
    if (m_controls[i].get() == control) return static_cast<int>(i);
  }
  return -1;
}

void Window::ApplyLayout(const WindowDecl& decl) {
  setWindowTitle(QString::fromStdString(decl.title));
  m_bVisibleWhenOpened = decl.visible;
  // CustomizeWindowHint turns off Qt's default title bar hints, so the close, minimise and
  // maximise buttons appear just where the declaration asks for them.
  Qt::WindowFlags flags = Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  switch (decl.frame) {
    case FrameKind::Floating: flags |= Qt::Tool; break;
    case FrameKind::Modal: flags |= Qt::Dialog; break;
    case FrameKind::Document:
    case FrameKind::Drawer: flags |= Qt::Window; break;
  }
  if (decl.closeBox) flags |= Qt::WindowCloseButtonHint;
  if (decl.minimiseBox) flags |= Qt::WindowMinimizeButtonHint;
  if (decl.maximiseBox) flags |= Qt::WindowMaximizeButtonHint;
  // Qt hides a visible window when its flags change, so this belongs before the window is shown.
  setWindowFlags(flags);

  if (decl.background != kNoColour) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor::fromRgb(static_cast<QRgb>(decl.background)));
    setPalette(palette);
    setAutoFillBackground(true);
    // The content widget covers the window's area, so it has to fill its own background too; it
    // inherits the colour from the window's palette.
    m_content->setAutoFillBackground(true);
  }
  if (decl.menuBar && !m_menuBar) {
    m_menuBar = MainMenuBar::Instance().BuildFor(*this);
    setMenuBar(m_menuBar);
  }
  if (decl.resizable) {
    m_content->setMinimumSize(decl.minWidth, decl.minHeight);
    m_content->setMaximumSize(decl.maxWidth, decl.maxHeight);
    m_content->resize(decl.width, decl.height);
    // The declared height is that of the content. With a height of 300 and a menu bar of 22 the
    // window becomes 322 high.
    resize(decl.width, decl.height + (m_menuBar ? m_menuBar->sizeHint().height() : 0));
  } else {
    // The window takes the size of its content (and menu bar) and keeps it.
    m_content->setFixedSize(decl.width, decl.height);
    layout()->setSizeConstraint(QLayout::SetFixedSize);
  }
}

// Finds the Qt widget a new control goes into, and through parent the Control that owns that
// place. An empty or unknown parent name falls back to the content widget with a null parent, so a
// child declared too early lands there without an error.
QWidget* Window::QtParentFor(const ControlDecl& decl, Control** parent) const {
  *parent = decl.parent.empty() ? nullptr : Find(decl.parent);
  if (*parent == nullptr || (*parent)->Widget() == nullptr) {
    *parent = nullptr;
    return m_content;
  }
  if (auto* panel = (*parent)->As<PagePanel>()) {
    // Declared panels count from 1 and pages from 0: panel 3 goes to Page(2). If there is no such
    // page, the control goes on the panel widget itself.
    if (QWidget* page = panel->Page(decl.panel - 1)) return page;
  }
  return (*parent)->Widget();
}

// Each case creates the widget under its Qt parent, which then owns it, and applies the
// declaration. A new ControlKind needs a case here, or Register receives a null widget and
// dereferences it.
Control& Window::CreateControl(const ControlDecl& decl) {
  Control* parent = nullptr;
  QWidget* qtParent = QtParentFor(decl, &parent);
  QWidget* widget = nullptr;
  switch (decl.kind) {
    case ControlKind::Canvas: {
      auto* w = new Canvas(qtParent);
      w->Apply(decl);
      widget = w;
      break;
    }
    case ControlKind::StaticText: {
      auto* w = new StaticText(qtParent);
      w->Apply(decl);
      widget = w;
      break;
    }
    case ControlKind::EditField: {
      auto* w = new EditField(qtParent);
      w->Apply(decl);
      widget = w;
      break;
    }
    case ControlKind::TextArea: {
      auto* w = new TextArea(qtParent);
      w->Apply(decl);
      widget = w;
      break;
    }
    case ControlKind::ListBox: {
      auto* w = new ListBox(qtParent);
      w->Apply(decl);
      widget = w;
      break;
    }
    case ControlKind::BevelButton: {
      auto* w = new BevelButton(qtParent);
      w->Apply(decl);
      widget = w;
      break;
    }
    case ControlKind::PushButton: {
      auto* w = new PushButton(qtParent);
      w->Apply(decl);
      widget = w;
      break;
    }
    case ControlKind::CheckBox:
    // Both kinds share one widget class; they stay distinguishable through decl.kind, which
    // Register stores in the Control.
    case ControlKind::RadioButton: {
      auto* w = new CheckBox(qtParent);
      w->Apply(decl);
      widget = w;
      break;
    }
    case ControlKind::PopupMenu: {
      auto* w = new PopupMenu(qtParent);
      w->Apply(decl);
      widget = w;
      break;
    }
    case ControlKind::GroupBox: {
      auto* w = new GroupBox(qtParent);
      w->Apply(decl);
      widget = w;
      break;
    }
    case ControlKind::PagePanel:
    case ControlKind::TabPanel: {
      auto* w = new PagePanel(qtParent);
      w->Apply(decl);
      widget = w;
      break;
    }
    case ControlKind::ProgressBar: {
      auto* w = new ProgressBar(qtParent);
      w->Apply(decl);
      widget = w;
      break;
    }
    case ControlKind::ProgressWheel: {
      auto* w = new ProgressWheel(qtParent);
      w->Apply(decl);
      widget = w;
      break;
    }
    case ControlKind::UpDownArrows: {
      auto* w = new UpDownArrows(qtParent);
      w->Apply(decl);
      widget = w;
      break;
    }
    case ControlKind::Line:
    case ControlKind::Rectangle:
    case ControlKind::Separator:
    case ControlKind::Placard:
    case ControlKind::ImageWell: {
      auto* w = new Shape(decl.kind, qtParent);
      w->Apply(decl);
      widget = w;
      break;
    }
  }
  return Register(widget, decl.kind, decl);
}

void Window::CreateControls(std::span<const ControlDecl> decls) {
  for (const ControlDecl& decl : decls) CreateControl(decl);
  // Keyboard focus follows the declared tab indexes within each container.
  std::map<QWidget*, std::vector<Control*>> byContainer;
  for (const auto& c : m_controls) {
    // Controls with a negative tab index are left out of the chain. The loop covers earlier
    // controls too, so a second call orders old and new ones together.
    if (c->Widget() && c->TabIndex() >= 0) byContainer[c->Widget()->parentWidget()].push_back(c.get());
  }
  for (auto& [container, controls] : byContainer) {
    // Stable, so equal indexes keep their creation order: 2, 0, 2 becomes 0, then the first 2,
    // then the second.
    std::stable_sort(controls.begin(), controls.end(),
                     [](const Control* a, const Control* b) { return a->TabIndex() < b->TabIndex(); });
    for (size_t i = 1; i < controls.size(); ++i) {
      // Links neighbours pairwise, A to B and then B to C; going front to back matters, since each
      // call builds on the one before.
      QWidget::setTabOrder(controls[i - 1]->Widget(), controls[i]->Widget());
    }
  }
}

void Window::BindFailed(std::string_view name) {
  modAssert::Assert(false, "Error binding the events of " + std::string(name));
}

// For a widget built by the caller: setParent hands its ownership to the Qt parent, and
// ApplyCommon is used where CreateControl calls the widget's own Apply.
Control& Window::AddControl(QWidget* widget, const ControlDecl& decl) {
  Control* parent = nullptr;
  QWidget* qtParent = QtParentFor(decl, &parent);
  widget->setParent(qtParent);
  ApplyCommon(*widget, decl);
  return Register(widget, decl.kind, decl);
}

Control& Window::Register(QWidget* widget, ControlKind kind, const ControlDecl& decl) {
  Control* parent = nullptr;
  QtParentFor(decl, &parent);
  widget->setObjectName(QString::fromStdString(decl.name));
  auto control = std::make_unique<Control>(*this, decl.name, kind, widget, parent, decl.panel);
  // Taken before the move below; the Control stays at the same address when the list takes over
  // its ownership, so the reference and the pointer in m_byName remain valid.
  Control& c = *control;
  m_controls.push_back(std::move(control));
  // try_emplace leaves an existing entry alone, so a repeated name keeps pointing to its first
  // control.
  m_byName.try_emplace(decl.name, &c);
  c.SetBounds({decl.left, decl.top, decl.width, decl.height});
  if (!decl.visible) widget->hide();
  c.TabIndex(decl.tabIndex);
  c.SetLocks(decl.locks);
  c.MultiLine(decl.multiLine || kind == ControlKind::TextArea);
  c.ScrollBarHorizontal(decl.scrollBarHorizontal);
  // A vertical scroll bar declared on another kind of control is ignored.
  c.ScrollBarVertical(kind == ControlKind::TextArea ? decl.scrollBarVertical : false);
  return c;
}

void Window::Open() {
  if (m_bOpened) return;
  // Set before the show and the hook, so a nested Open returns at once and Event_Open runs a
  // single time. The hook also runs for a window declared invisible.
  m_bOpened = true;
  if (m_bVisibleWhenOpened) show();
  Event_Open();
}

// Returns false when Event_CancelClose refused; the window then stays open with its callbacks in
// place.
bool Window::Close() { return close(); }

void Window::OnClosed(std::function<void()> callback) { m_onClosed.push_back(std::move(callback)); }

void Window::AddMenuHandler(const std::string& itemName, MenuHandler handler) {
  // One handler per item name: adding another replaces it. The refresh below brings the menu bar's
  // enabled items up to date at once.
  m_menuHandlers[itemName] = std::move(handler);
  if (m_menuBar) MainMenuBar::Instance().UpdateEnabled(*this);
}

bool Window::HandlesMenuItem(const std::string& itemName) const { return m_menuHandlers.count(itemName) > 0; }

// nullopt means no handler is installed here, while false comes from a handler that ran. Callers
// must keep the two apart.
std::optional<bool> Window::HandleMenuItem(const std::string& itemName) {
  auto found = m_menuHandlers.find(itemName);
  if (found == m_menuHandlers.end()) return std::nullopt;
  MenuHandler handler = found->second;  // the handler may replace the table's entry
  return handler();
}

void Window::closeEvent(QCloseEvent* event) {
  if (m_bClosing) {
    event->accept();
    return;
  }
  if (Event_CancelClose()) {
    event->ignore();
    return;
  }
  // Set before the hook and callbacks, so a Close made from within them is accepted above without
  // running them again, and FrontWindow and OpenWindows already skip this window.
  m_bClosing = true;
  Event_Close();
  // Moved out first, so a callback that calls OnClosed cannot invalidate the vector being walked.
  auto callbacks = std::move(m_onClosed);
  m_onClosed.clear();
  for (auto& callback : callbacks) callback();
  event->accept();
}

void Window::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::ActivationChange) return;
  if (isActiveWindow()) {
    // Enabled states depend on the window in front, so they are refreshed before the activation
    // hook runs.
    if (m_menuBar) MainMenuBar::Instance().UpdateEnabled(*this);
    Event_Activate();
  } else {
    Event_Deactivate();
  }
}

void Window::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  Event_Moved();
}

void Window::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  Event_Resized();
}

// The front window comes first, and the rest follow in Qt's order, which is not the stacking
// order. Hidden and closing windows are left out.
std::vector<Window*> OpenWindows() {
  std::vector<Window*> windows;
  Window* front = FrontWindow();
  if (front) windows.push_back(front);
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* window = dynamic_cast<Window*>(w);
    if (window && window != front && window->isVisible() && !window->Closing()) windows.push_back(window);
  }
  return windows;
}

// Null when no window of the application is active, when the active one is not a Window, such as a
// message box, or when it is closing.
Window* FrontWindow() {
  auto* window = dynamic_cast<Window*>(QApplication::activeWindow());
  return window && !window->Closing() ? window : nullptr;
}

namespace {
// A count, not a flag: if a close hook calls CloseAllWindows again it goes 1, 2, 1, and the outer
// call still reads as closing.
int s_closingAll = 0;
}  // namespace

bool ClosingAllWindows() { return s_closingAll > 0; }

// Stops at the first window that refuses; those closed before it stay closed.
bool CloseAllWindows(const Window* except) {
  ++s_closingAll;
  struct Done {
    // Lowers the count on the early return too.
    ~Done() { --s_closingAll; }
  } done;
  // The list is fixed before the first close, since closing changes the set of open windows. The
  // guards turn null for a window deleted by another's hooks, and windows opened meanwhile are not
  // visited.
  for (const QPointer<Window>& w : [&] {
         std::vector<QPointer<Window>> guarded;
         for (Window* window : OpenWindows()) guarded.emplace_back(window);
         return guarded;
       }()) {
    if (!w || w == except) continue;
    if (!w->Close()) return false;
  }
  return true;
}

}  // namespace ui
