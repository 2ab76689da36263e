#pragma once
// The status window: status ball, busy bar and logo; runs the start-up, keeps the busy
// counter, the per-account listeners and the forwarding timer, and quits.
#include <QMainWindow>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ListeningSocket.h"
#include "platform/Database.h"

class QAction;
class QLabel;
class QProgressBar;
class QTimer;

class MainWindow : public QMainWindow {
 public:
  MainWindow();
  ~MainWindow() override;

  // The one status window, or null before it is made.
  static MainWindow* Instance();

  // The busy counter (kept in the core, modBusy): true when a long operation begins, false
  // when it ends; never below 0. Safe from any thread.
  static void SetTimer(bool value);
  static int32_t TimerCount();

  void Initialize();
  void DeInitializeAndQuit();
  void SaveSize();
  void SetSize();
  bool OkToQuit();

  void StartAllServerSockets();
  void StopAllServerSockets();
  void AddPOPSocket(const std::string& emailAddress, platform::Database& db);
  void AddPOPSSLSocket(const std::string& emailAddress, platform::Database& db);
  void AddIMAPSocket(const std::string& emailAddress, platform::Database& db);
  void AddIMAPSSLSocket(const std::string& emailAddress, platform::Database& db);
  // Running listeners of all four lists.
  size_t ServerSocketCount() const;

  // Controls.
  QLabel* trelkCanvas() const { return m_trelkCanvas; }
  QLabel* StatusCanvas() const { return m_statusCanvas; }
  QProgressBar* MainProgressBar() const { return m_progressBar; }
  QTimer* TimerProgressBar() const { return m_timerProgressBar; }
  QTimer* TimerForward() const { return m_timerForward; }
  // File name of the ball the status canvas shows.
  const std::string& StatusPicture() const { return m_strStatusPicture; }

  // Menu items the window answers.
  QAction* PreferencesItem() const { return m_preferencesItem; }
  QAction* AboutItem() const { return m_aboutItem; }
  QAction* FileQuit() const { return m_fileQuit; }
  QAction* mnuOnlineHelp() const { return m_onlineHelp; }

  void TimerProgressBar_Action();
  void TimerForward_Action();
  // Menu handlers: true when the item is handled completely.
  bool _PreferencesItem_Action();
  bool _AboutItem_Action();
  bool _FileQuit_Action();
  bool _mnuOnlineHelp_Action();

 protected:
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  using SocketList = std::vector<std::unique_ptr<ListeningSocket>>;

  void CreateControls();
  void CreateMenus();
  void ShowStatus(const char* picture);
  void AddSocket(SocketList& list, const std::string& emailAddress, platform::Database& db);
  void Quit();

  QLabel* m_trelkCanvas = nullptr;
  QLabel* m_statusCanvas = nullptr;
  QProgressBar* m_progressBar = nullptr;
  QTimer* m_timerProgressBar = nullptr;
  QTimer* m_timerForward = nullptr;
  QAction* m_preferencesItem = nullptr;
  QAction* m_aboutItem = nullptr;
  QAction* m_fileQuit = nullptr;
  QAction* m_onlineHelp = nullptr;
  std::string m_strStatusPicture;

  SocketList m_clsServerSocketsPOP;
  SocketList m_clsServerSocketsPOPSSL;
  SocketList m_clsServerSocketsIMAP;
  SocketList m_clsServerSocketsIMAPSSL;

  bool m_bInitialized = false;  // positions are saved only once start-up placed the window
  bool m_bQuitting = false;
  std::jthread m_forwardThread;

  static inline MainWindow* s_instance = nullptr;
};
