#pragma once
// The status window: status ball, busy bar and logo, and the menu's items. The run it is
// handed (the wiring's) does the start-up, the wait for a network and the stop at quit; the
// window shows them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ui/windows/WindowServices.h"
#include "ui/windows/Window.h"

class QAction;
class QTimer;
namespace ui {
class Canvas;
class ProgressBar;
}  // namespace ui

class MainWindow : public ui::Window, private ui::StatusView {
 public:
  // Without a run the window starts nothing (a window looked at alone).
  explicit MainWindow(std::shared_ptr<ui::StatusRun> run = nullptr);
  ~MainWindow() override;

  // The one status window, or null while there is none.
  static MainWindow* Instance();
  // The status window: the open one, or a new one of the wiring's run (wiring::OpenStatusWindow)
  // that shows and runs its start-up.
  static MainWindow* MainWindowInstance();

  // The busy counter (kept in the core, modBusy): true when a long operation begins, false
  // when it ends; never below 0. Safe from any thread.
  static void SetTimer(bool value);
  static int32_t TimerCount();

  // The run's start-up, shown on this window; then what an earlier run left untrained is told.
  void Initialize();
  // The run's listeners and forwarding timer stop, and the window closes for the quit.
  void DeInitializeAndQuit();
  void SaveSize();
  void SetSize() override;
  bool OkToQuit();

  // Controls, found by name at each use.
  ui::Canvas* trelkCanvas() const;
  ui::Canvas* StatusCanvas() const;
  ui::ProgressBar* MainProgressBar() const;
  QTimer* TimerProgressBar() const { return m_timerProgressBar; }
  // File name of the ball the status canvas shows.
  const std::string& StatusPicture() const { return m_strStatusPicture; }

  // Menu items of this window's menu bar, by the item's name; null when there is none.
  QAction* MenuItem(const std::string& name) const;
  QAction* PreferencesItem() const { return MenuItem("PreferencesItem"); }
  QAction* AboutItem() const { return MenuItem("AboutItem"); }
  QAction* FileQuit() const { return MenuItem("FileQuit"); }
  QAction* mnuOnlineHelp() const { return MenuItem("mnuOnlineHelp"); }

  // The help page shipped beside the program, as a file:// address.
  static std::string HelpPageURL();

  void TimerProgressBar_Action();
  // While the network was unavailable at start-up and no listener started, the run's test runs
  // again on the busy bar's timer at this interval (10 s unless set), and the listeners start
  // when it passes.
  static void NetworkRetryInterval(std::chrono::milliseconds interval);
  bool trelkCanvas_MouseDown(int x, int y);
  // Menu handlers: true when the item is handled completely.
  bool _PreferencesItem_Action();
  bool _AboutItem_Action();
  bool _FileQuit_Action();
  bool _mnuOnlineHelp_Action();
  // The Quit item: every other window closes first (saving what it holds), then the quit
  // question; when quitting goes on, the application ends.
  void Quit();

 protected:
  void Event_Open() override;
  void Event_Moved() override;
  void Event_Resized() override;
  void Event_Activate() override;
  void Event_Deactivate() override;
  bool Event_CancelClose() override;

 private:
  void Layout();
  void _CreateControls0();
  void AddMenuHandlers();
  void RetryNetworkTest();
  // ui::StatusView
  void ShowStatus(const char* picture, const char* helpTag) override;
  void ShowBusyBar() override;

  std::shared_ptr<ui::StatusRun> m_run;
  QTimer* m_timerProgressBar = nullptr;
  std::string m_strStatusPicture;

  bool m_bInitialized = false;  // positions are saved only once start-up placed the window
  bool m_bQuitting = false;

  static inline ui::Guarded<MainWindow> s_instance;
};
