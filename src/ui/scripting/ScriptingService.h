#pragma once
// The scripting commands on the session bus: service org.brisko.Brisko, object /Brisko,
// interface org.brisko.Scripting, method Handle(class, id, parameters by key) returning
// (handled, reply set, reply). Only a caller of the same user is served; the commands run
// one at a time on a worker thread of their own, never on the GUI thread.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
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

  ScriptCommands m_commands;
  std::mutex m_mutex;
  std::condition_variable_any m_wake;
  std::deque<Call> m_calls;
  bool m_bRegistered = false;
  std::atomic<bool> m_bWorkerDone{false};
  std::jthread m_worker;  // last: stops and joins before the queue goes
};

}  // namespace scripting
