#pragma once
// The application object's process-wide state, readable from every thread.
#include <atomic>
#include <cstdint>

class App {
 public:
  static bool Debug() { return s_bDebug.load(std::memory_order_relaxed); }
  static void Debug(bool value) { s_bDebug.store(value, std::memory_order_relaxed); }

  static int32_t NextLocalPort() { return s_nNextLocalPort.load(); }
  static void NextLocalPort(int32_t value) { s_nNextLocalPort.store(value); }

  // Numbers IMAP relay sessions 1, 2, 3, ... within a run.
  static int32_t GetNextIMAPSession() { return ++s_nIMAPSession; }

 private:
  static inline std::atomic<bool> s_bDebug{false};
  static inline std::atomic<int32_t> s_nNextLocalPort{0};
  static inline std::atomic<int32_t> s_nIMAPSession{0};
};
