#pragma once
// A pane of the settings window, and what a pane asks of the window that holds it.
//
// A pane owns its part of the window: the controls it shows (found by their layout names in
// the window that holds them, null while they do not exist), the handlers of their events, its
// changed flag and the work it runs off the window's thread. The window (PreferencesWindow) makes
// the controls from its layout tables, switches the pages, loads every pane as it opens, asks
// each before it goes and saves those changed. A pane needs no PreferencesWindow: made on any
// window that holds its controls, with a PaneFrame of the test's, it can be driven alone.
#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/App.h"
#include "ui/settings/PreferencesLayout.h"
#include "ui/windows/Window.h"

namespace ui {
class EditField;
}
class SettingsPane;

// A control of a pane by its layout name, as a function of the pane: Type* Name() const.
#define BRISKO_PANE_ACCESSOR(Type, Name) \
  Type* Name() const { return m_window.FindAs<Type>(#Name); }

// What panes ask of the window that holds them (or of a test's stand-in for it). A pane that
// needs another pane's data fresh asks the window to reload that pane; it names no other pane's
// work here.
class PaneFrame {
 public:
  // The frame of the settings window open now, or null (the window's thread only): a pane's
  // work that ends after its window has gone hands what it brought to the pane of the window
  // open then, which it asks this frame for.
  static PaneFrame* OpenFrame();
  // The pane of that name in the window's table of panes; null for none.
  virtual SettingsPane* Pane(std::string_view name) = 0;
  // True while the window's open loads its panes: a read then may run on the window's thread.
  virtual bool Loading() const = 0;
  // Shows a page (its number in the layout's table of pages) as its selector does.
  virtual void ShowPane(int page) = 0;
  // Saves every pane in order (the Corvian Test button rates with the settings as shown).
  virtual void SaveAllPanes() = 0;
  // Reloads the pane of that name (its name in the window's table of panes): work of another
  // pane has changed what it shows.
  virtual void ReloadPane(std::string_view name) = 0;
  // Whether a switch of the window (its control's name) shows on, saved or not.
  virtual bool SwitchShownOn(std::string_view control) = 0;
  // Whether a pane's work that keeps every other writer out of the file runs (a training).
  virtual bool PaneWorking() = 0;

 protected:
  ~PaneFrame() = default;
};

class SettingsPane {
 public:
  explicit SettingsPane(ui::Window& window) : m_window(window) {}
  virtual ~SettingsPane() = default;
  SettingsPane(const SettingsPane&) = delete;
  SettingsPane& operator=(const SettingsPane&) = delete;

  // Binds the handlers of the pane's controls, once the window has made them.
  virtual void Bind() = 0;
  // A work of the pane's own runs that keeps every other writer out of the file (a training).
  virtual bool Working() const { return false; }
  // Fills the controls from the data files as the window opens.
  virtual void Load() = 0;
  // Writes the pane's edits while it is changed: clears the flag, then writes; edits that could
  // not be stored set it again, so that the next save tries again.
  virtual void Save() = 0;
  // Asked before the window goes: false keeps it open (the pane has said why).
  virtual bool ValidateBeforeClose() { return true; }
  // Once every pane has loaded as the window opens.
  virtual void Opened() {}
  // Reads again what another pane's work has changed (a training, a sender added to the
  // friends), keeping the user's edits. A pane whose data no other pane changes has nothing to do.
  virtual void Reload() {}
  // The window goes, after its saves: work the pane runs stops, or goes on without it.
  virtual void Closed() {}

  // A port field stores its text when it is a port (modHelpers::PortOf) or empty: none given,
  // its default serves.
  static bool PortFieldTakes(const std::string& text);
  // What a port field takes, said of the port ("The HTTP port"), and what a close says of a
  // port field holding `text`, which is no port: the port that stays.
  static std::string PortTakes(const std::string& port);
  static std::string NoPortStays(const std::string& port, const std::string& text, const std::string& stays);

  // Edited since the last save.
  bool Changed() const { return m_bChanged; }
  void MarkChanged(bool changed = true) { m_bChanged = changed; }
  // Values that a load sets are no edits: the window's open clears every flag once the panes
  // have loaded, except that of a pane whose load must be stored (a default row the file lacks).
  void KeepChangedAfterLoad() { m_bKeepChanged = true; }
  // The window's open: before the loads, and once they are done.
  void LoadsStarting() { m_bKeepChanged = false; }
  void LoadsDone() {
    if (!m_bKeepChanged) m_bChanged = false;
    m_bKeepChanged = false;
  }

  // What a pane's work hands back, run on the window's thread with `open` false once the window
  // has closed or gone: the pane may be gone then, and only what needs no pane may be done.
  using Done = std::function<void(bool open)>;
  // Runs a pane's work on a worker (a read or write of the data files may wait for another writer
  // of the file), named `what` for the log of a quit, which waits for it (within its grace, or to
  // its end for a save the user asked for); its token stops at a quit and when the handle
  // returned asks. What it returns runs on the window's thread afterwards, then `ended`, which
  // runs also when the work failed. Both are dropped on the window's thread. (The window saves
  // its long lists as it closes through a list pane's.)
  std::shared_ptr<App::Work> RunWork(const char* what, std::function<Done(std::stop_token)> work, Done ended = nullptr,
                                     App::AtTheEnd atTheEnd = App::AtTheEnd::kWithinGrace);

 protected:
  // Reads on a worker what the pane shows (the read may wait for a writer of the file) and runs
  // what the read returns on the window's thread, unless the window has closed meanwhile.
  void LoadOnWorker(const char* what, std::function<std::function<void()>()> read);
  // Runs a call on the window's thread later, unless the pane has gone by then.
  void Post(std::function<void()> call);
  // Before the window goes: a field whose text will not be stored as it shows is said in a box
  // (`text`: why, and what stays). Ok lets the window go and is not asked again for the same
  // text; Cancel shows the field's page with the field selected, and false keeps the window.
  // Nothing is asked while the program quits: nobody may be there to answer.
  bool AskBeforeClose(PaneFrame& frame, ui::EditField* field, const std::string& title, const std::string& text);
  // Shows the page a control of the pane stands on (as the layout places it) and selects the
  // field's text.
  void GoBackTo(PaneFrame& frame, ui::EditField* field);
  // The page (its number in the layout's table of pages) a control of the pane stands on.
  int PageOf(const QWidget* control) const;
  // The context of the pane's queued calls and timers: it goes with the pane.
  QObject* Context() { return &m_life; }
  // Binds an event of the control of that name to a function of the pane (a member, or a
  // function that takes the pane first).
  template <typename C, typename HookType, typename Pane, typename Method>
  void On(std::string_view name, HookType C::*hook, Pane* pane, Method method) {
    m_window.Bind(name, hook, [pane, method](auto&&... args) {
      return std::invoke(method, pane, std::forward<decltype(args)>(args)...);
    });
  }

  ui::Window& m_window;

 private:
  bool m_bChanged = false;
  bool m_bKeepChanged = false;
  std::map<const ui::EditField*, std::string> m_said;  // the text each field's box was answered for
  QObject m_life;
};
