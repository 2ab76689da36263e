#pragma once
// The scripting commands on the session bus: service org.brisko.Brisko, object /Brisko,
// interface org.brisko.Scripting, method Handle(class, id, parameters by key) returning
// (handled, reply set, reply). Only a caller of the same user is served. The commands run on
// worker threads, never on the GUI thread, in two lanes of one command at a time each: the
// complaint runs (SRPT sall), which may wait minutes for a mail server, and every other
// command, which so never waits behind one. A complaint run asked for while one is going is
// not queued behind it (its caller would give up first): the other lane answers it at once
// that a run is going. Once the program quits, calls that wait or come are refused with
// "Brisko is quitting.". A parameter larger than the message-size threshold is refused before
// any command reads it (InvalidArgs, saying so): a message costs many times its size as it is
// rated, stored and sent.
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
// A parameter that says how the others are to be read. The bus carries text: a caller's text
// is taken as UTF-8, but with bytes=1 each character of the other parameters stands for one
// byte (U+0000 to U+00FF), so that mail in any 8-bit charset reaches Brisko as it was written.
// brisko-script sends its parameters so.
inline constexpr char kBytesKey[] = "bytes";

// How long brisko-script waits for an answer: a complaint run ends within its own limit
// (modComplaintRun::kRunLimit), so the client waits longer than that; any other command within
// ten minutes.
inline constexpr std::chrono::minutes kCallLimit{10};
inline constexpr std::chrono::minutes kComplaintRunCallLimit{60};
// Whether a command is a complaint run (its own lane, the longer wait).
inline bool IsComplaintRun(const QString& eventClass, const QString& eventID) {
  return eventClass.compare(QLatin1String("SRPT"), Qt::CaseInsensitive) == 0 &&
         eventID.compare(QLatin1String("sall"), Qt::CaseInsensitive) == 0;
}

class ScriptingService : public QDBusVirtualObject {
 public:
  explicit ScriptingService(ScriptCommands commands = ScriptCommands::StatusWindow());
  ~ScriptingService() override;

  // Registers on the session bus; false (and logged) when there is no usable session bus,
  // when it is reached over TCP, or when the name or the object is taken.
  bool Start();
  // The end of the run: leaves the bus, refuses the waiting calls and waits for the running
  // command until the deadline, serving the event loop meanwhile unless `serveEvents` is false.
  // False when it still runs; its call is then refused too.
  bool Stop(std::chrono::steady_clock::time_point deadline, bool serveEvents = true);

  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

  // Whether a bus address names only local (Unix-domain) transports.
  static bool IsLocalBusAddress(const std::string& address);
  // Whether the bus says the message's sender runs as this process's user. A message
  // without a sender name (a peer-to-peer connection has none) is not.
  static bool CallerIsSameUser(const QDBusMessage& message, const QDBusConnection& connection);

 private:
  struct Call {
    QDBusMessage message;
    QDBusConnection connection;
    bool runGoing = false;  // a complaint run asked for while one is going: answered so
  };
  // One command at a time, on a worker of its own.
  struct Lane {
    std::deque<Call> calls;
    std::optional<Call> running;  // the call whose command runs
    bool answered = false;        // it was refused at the end of the run
    std::atomic<bool> done{false};
    std::jthread worker;
  };
  void Work(Lane& lane, std::stop_token stop);
  void Serve(const Call& call, Lane& lane);
  // Sends the answer of the running call unless it was refused meanwhile.
  void Answer(const Call& call, Lane& lane, const QDBusMessage& reply);
  void RefuseWaitingCalls();
  void LeaveBus();
  // Waits until the workers have ended or the deadline passed; whether they ended.
  bool WaitForWorkers(std::chrono::steady_clock::time_point deadline, bool serveEvents = true);

  ScriptCommands m_commands;
  std::mutex m_mutex;
  std::condition_variable_any m_wake;
  bool m_bRegistered = false;
  std::optional<std::stop_callback<std::function<void()>>> m_onQuit;
  Lane m_commandLane;    // last: the workers stop and join before the rest goes
  Lane m_complaintLane;
};

}  // namespace scripting
