#pragma once
// Offscreen harness for window tests: one QApplication per test program, a scripted runner
// that answers modal windows, message boxes and choosers, waiting with the event loop
// running, and the pictures of the build beside the test's application folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/App.h"
#include "core/modSecretStore.h"
#include "support/Patience.h"
#include "support/QtTestEnv.h"
#include "ui/windows/ListBox.h"
#include "ui/windows/Pictures.h"
#include "ui/windows/Runner.h"
#include "ui/windows/Window.h"

namespace uitest {

inline const auto* const kQtEnvironment = qttest::Install<QApplication>();

// Runs the event loop until the condition holds or the time is up; the condition's result.
template <typename F>
bool WaitFor(F condition, int milliseconds = testsupport::kPatienceMs) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > milliseconds) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// The cells of one column of a list, row by row.
inline std::vector<std::string> Column(ui::ListBox* lb, int column) {
  std::vector<std::string> cells;
  for (int row = 0; row < lb->RowCount(); ++row) cells.push_back(lb->Cell(row, column));
  return cells;
}

// A secret store in memory while it stands (the settings window's close keeps the SMTP password
// there), with no secret of the session left before or after. Declared after what the windows
// use, so that it goes once they are closed.
class MemorySecrets {
 public:
  MemorySecrets() : store(std::make_shared<modSecretStore::MemoryStore>()) {
    modSecretStore::ForgetSessionSecrets();
    modSecretStore::Install(store);
  }
  ~MemorySecrets() {
    modSecretStore::Install(nullptr);
    modSecretStore::ForgetSessionSecrets();
  }
  MemorySecrets(const MemorySecrets&) = delete;
  MemorySecrets& operator=(const MemorySecrets&) = delete;

  const std::shared_ptr<modSecretStore::MemoryStore> store;
};

// Lets posted events (deferred deletes included) run.
inline void Settle() {
  for (int i = 0; i < 3; ++i) {
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }
}

// Closes every window of the layer and lets them go. Work they left running in the background
// (a training) ends first, and what it hands back is applied, so that none of it reaches the
// next test. The event loop runs meanwhile, as it does in the program once a window has gone:
// such work may wait for this thread (a training shows each piece it stored before the next).
inline void CloseAllWindows() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* window = dynamic_cast<ui::Window*>(w)) window->close();
  }
  EXPECT_TRUE(WaitFor([] { return App::WaitForWork(std::chrono::steady_clock::now()); },
                      static_cast<int>(std::chrono::milliseconds(std::chrono::minutes(5)).count())))
      << "background work of the windows never ended";
  Settle();
}

// Makes the build's pictures the test application folder's pictures.
inline void LinkImages(const std::filesystem::path& appFolder) {
  std::error_code ec;
  std::filesystem::create_directories(appFolder, ec);
  std::filesystem::create_symlink(std::filesystem::path(BRISKO_BIN_DIR) / "images", appFolder / "images", ec);
  ui::ClearPictureCache();
}

// A test fixture part: a scripted runner for the test's time.
class ScriptedRunnerScope {
 public:
  ScriptedRunnerScope() : m_owned(new ui::ScriptedRunner), m_scope(std::unique_ptr<ui::Runner>(m_owned)) {}
  ui::ScriptedRunner& operator*() { return *m_owned; }
  ui::ScriptedRunner* operator->() { return m_owned; }

 private:
  ui::ScriptedRunner* m_owned;
  ui::ScopedRunner m_scope;
};

// Saves a picture of a widget into $BRISKO_SHOTS_DIR (when set) under the name given.
inline void Shot(QWidget& widget, const std::string& name) {
  const char* dir = std::getenv("BRISKO_SHOTS_DIR");
  if (dir == nullptr || *dir == '\0') return;
  widget.grab().save(QString::fromStdString((std::filesystem::path(dir) / (name + ".png")).string()));
}

}  // namespace uitest
