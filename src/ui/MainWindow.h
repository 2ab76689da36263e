#pragma once
// The status window: status ball, busy bar and logo; runs the start-up and keeps the busy
// counter; starts the run's listeners (once a network is there) and stops them and the
// forwarding timer when the program quits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/modHelpers.h"
#include "ui/windows/Window.h"

class QAction;
class QTimer;
namespace ui {
class Canvas;
class ProgressBar;
}  // namespace ui

class MainWindow : public ui::Window {
 public:
  MainWindow();
  ~MainWindow() override;

  // The one status window, or null while there is none.
  static MainWindow* Instance();
  // The status window: the open one, or a new one that shows and runs its start-up.
  static MainWindow* MainWindowInstance();

  // The busy counter (kept in the core, modBusy): true when a long operation begins, false
  // when it ends; never below 0. Safe from any thread.
  static void SetTimer(bool value);
  static int32_t TimerCount();

  void Initialize();
  void DeInitializeAndQuit();
  void SaveSize();
  void SetSize();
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
  // While the network was unavailable at start-up and no listener started, the test runs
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
  void ShowStatus(const char* picture);
  void RetryNetworkTest();

  QTimer* m_timerProgressBar = nullptr;
  std::string m_strStatusPicture;

  bool m_bInitialized = false;  // positions are saved only once start-up placed the window
  bool m_bQuitting = false;
  bool m_bWaitingForNetwork = false;
  uint64_t m_nListenerStartsAtWait = 0;  // the listeners' starts when the wait began
  std::unique_ptr<modHelpers::NetworkTest> m_networkTest;
  std::chrono::steady_clock::time_point m_lastNetworkTest;
  static inline std::atomic<int64_t> s_networkRetryMs{10000};

  static inline ui::Guarded<MainWindow> s_instance;
};
