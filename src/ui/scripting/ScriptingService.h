#pragma once
// The scripting commands on the session bus: service org.brisko.Brisko, object /Brisko,
// interface org.brisko.Scripting, method Handle(class, id, parameters by key) returning
// (handled, reply set, reply). Only a caller of the same user is served; the commands run
// one at a time on a worker thread of their own, never on the GUI thread. Once the program
// quits, calls that wait or come are refused with "Brisko is quitting.".
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "ui/scripting/AppleEvents.h"

namespace scripting {

inline constexpr char kServiceName[] = "org.brisko.Brisko";
inline constexpr char kObjectPath[] = "/Brisko";
inline constexpr char kInterface[] = "org.brisko.Scripting";
inline constexpr char kMethod[] = "Handle";

class ScriptingService : public QDBusVirtualObject {
 public:
  explicit ScriptingService(ScriptCommands commands = ScriptCommands::StatusWindow());
  ~ScriptingService() override;

  // Registers on the session bus; false (and logged) when there is no usable session bus,
  // when it is reached over TCP, or when the name or the object is taken.
  bool Start();
  // The end of the run: leaves the bus, refuses the waiting calls and waits for the running
  // command until the deadline. False when it still runs; its call is then refused too.
  bool Stop(std::chrono::steady_clock::time_point deadline);

  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

  // Whether a bus address names only local (Unix-domain) transports.
  static bool IsLocalBusAddress(const std::string& address);

 private:
  struct Call {
    QDBusMessage message;
    QDBusConnection connection;
  };
  void Work(std::stop_token stop);
  void Serve(const Call& call);
  // Sends the answer of the running call unless it was refused meanwhile.
  void Answer(const Call& call, const QDBusMessage& reply);
  void RefuseWaitingCalls();
  void LeaveBus();
  // Waits until the worker has ended or the deadline passed; whether it ended.
  bool WaitForWorker(std::chrono::steady_clock::time_point deadline);

  ScriptCommands m_commands;
  std::mutex m_mutex;
  std::condition_variable_any m_wake;
  std::deque<Call> m_calls;
  std::optional<Call> m_running;  // the call whose command runs
  bool m_bAnswered = false;       // it was refused at the end of the run
  bool m_bRegistered = false;
  std::optional<std::stop_callback<std::function<void()>>> m_onQuit;
  std::atomic<bool> m_bWorkerDone{false};
  std::jthread m_worker;  // last: stops and joins before the queue goes
};

}  // namespace scripting
