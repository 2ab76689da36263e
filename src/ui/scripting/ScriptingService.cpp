/*
 * Takes scripting calls from the D-Bus session bus and runs them on two worker threads, so that a
 * long complaint run does not hold up the other commands. handleMessage only queues a call in one
 * of two lanes; that lane's worker then checks caller, form and size in Serve, runs the command
 * through Event_HandleAppleEvent and sends the delayed reply. The queues, each lane's running call
 * and its answered mark are shared under m_mutex. Stop leaves the bus first, then refuses what
 * waits, and only then waits for the workers.
 */
#include "ui/scripting/ScriptingService.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMetaType>
#include <QMap>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>

#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "core/modLog.h"
#include "core/modWindowThread.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "reporting/modComplaintRun.h"

namespace scripting {
namespace {

using TextMap = QMap<QString, QString>;

constexpr int kUidQueryTimeoutMs = 5000;
constexpr char kQuitting[] = "Brisko is quitting.";

// Whether the call says that each character of its parameters stands for one byte.
bool CarriesBytes(const TextMap& parameters) {
  // Keys match without regard to letter case and the first match in the map's key order decides;
  // without such a key the parameters are plain text.
  for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
    if (text::Equal(it.key().toStdString(), kBytesKey)) return it.value() == QLatin1String("1");
  return false;
}

// A parameter's text that stands for no bytes: a character beyond U+00FF.
bool HoldsNoBytes(const TextMap& parameters) {
  // A QChar is one UTF-16 unit, so a character beyond U+FFFF is caught too: both its surrogates
  // lie far above 0xFF.
  for (const QString& value : parameters)
    for (const QChar c : value)
      if (c.unicode() > 0xFF) return true;
  return false;
}

// How many bytes a parameter stands for: one per character with bytes=1, else its UTF-8 form.
qsizetype ByteSize(const QString& value, bool bytes) {
  if (bytes) return value.size();
  qsizetype size = 0;
  for (const QChar c : value) {
    const char16_t u = c.unicode();
    // Counts the UTF-8 length without building the converted copy. A surrogate pair is counted
    // whole at its high half: U+0061, U+00E9, U+20AC and U+1F600 give 1 + 2 + 3 + 4 + 0 = 10.
    size += u < 0x80 ? 1 : u < 0x800 ? 2 : c.isHighSurrogate() ? 4 : c.isLowSurrogate() ? 0 : 3;
  }
  return size;
}

// A parameter larger than the message-size threshold: no message the program rates is larger,
// and taking one costs many times its size as it is rated, stored and sent. The refusal's text;
// nullopt when every parameter is within it. The bytes switch is no message.
std::optional<std::string> TooLarge(const TextMap& parameters) {
  const bool bytes = CarriesBytes(parameters);
  const int64_t threshold = modGeneralSettings::MessageSizeThreshold(*modGeneralSettings::Current());
  for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
    if (text::Equal(it.key().toStdString(), kBytesKey)) continue;
    const qsizetype size = ByteSize(it.value(), bytes);
    // A parameter of exactly the threshold still passes. Each one is measured by itself; the sizes
    // are not added up.
    if (size <= threshold) continue;
    return "The parameter " + it.key().toStdString() + " holds " + std::to_string(size) +
           " bytes, more than the message-size threshold of " + std::to_string(threshold) +
           " bytes (the General pane's Message Size Threshold): Brisko takes no larger message through scripting.";
  }
  return std::nullopt;
}

// An event read from the bus.
class BusEvent : public ScriptEvent {
 public:
  // m_bBytes is worked out from the member, as the argument has been moved from by then. Members
  // are initialised in the order of their declaration, so m_bBytes must stay declared after
  // m_parameters.
  BusEvent(QString eventClass, QString eventID, TextMap parameters)
      : m_class(std::move(eventClass)),
        m_id(std::move(eventID)),
        m_parameters(std::move(parameters)),
        m_bBytes(CarriesBytes(m_parameters)) {}

  std::string EventClass() const override { return m_class.toStdString(); }
  std::string EventID() const override { return m_id.toStdString(); }
  std::string StringParameter(const std::string& key) const override {
    // A walk over the map, not a lookup, because QMap::find would tell upper from lower case in
    // the key.
    for (auto it = m_parameters.cbegin(); it != m_parameters.cend(); ++it) {
      if (!text::Equal(it.key().toStdString(), key)) continue;
      // toLatin1 turns each character up to U+00FF into the byte of the same value. Serve has
      // already refused larger ones, which would not survive this.
      return m_bBytes ? it.value().toLatin1().toStdString() : it.value().toStdString();
    }
    return "";
  }
  void SetReply(const std::string& text) override {
    m_reply = text;
    // Lets the caller tell an empty reply from none: the mark travels as the second value of the
    // D-Bus answer.
    m_bReplySet = true;
  }

  const std::string& Reply() const { return m_reply; }
  bool ReplySet() const { return m_bReplySet; }

 private:
  QString m_class;
  QString m_id;
  TextMap m_parameters;
  bool m_bBytes;  // each character of a parameter stands for one byte
  std::string m_reply;
  bool m_bReplySet = false;
};

// Rethrows the stored exception to reach its type; one not derived from std::exception has no text
// to give.
std::string ExceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unspecified";
}

}  // namespace

// The client waits for a complaint run longer than the run may take, with the reply to the
// end of the complaint in hand when its time is up.
static_assert(modComplaintRun::kRunLimit + std::chrono::milliseconds(modSMTPWire::Timeouts{}.endMs) +
                  std::chrono::minutes(5) <=
              kComplaintRunCallLimit);

ScriptingService::ScriptingService(ScriptCommands commands) : m_commands(std::move(commands)) {
  for (Lane* lane : {&m_commandLane, &m_complaintLane})
    lane->worker = std::jthread([this, lane](std::stop_token stop) { Work(*lane, stop); });
  // The workers' wait also looks at App::Quitting(), but a change of that alone wakes nobody,
  // hence the notify after the waiting calls are refused.
  m_onQuit.emplace(App::QuitToken(), [this] {
    RefuseWaitingCalls();
    m_wake.notify_all();
  });
}

ScriptingService::~ScriptingService() {
  // The callback uses the lanes and the mutex, so it is taken away before anything here is torn
  // down.
  m_onQuit.reset();
  LeaveBus();
  for (Lane* lane : {&m_commandLane, &m_complaintLane}) lane->worker.request_stop();
  // Waits without a time limit, and before the join: a plain join on the GUI thread would block
  // for good if a running command were itself waiting for that thread.
  WaitForWorkers(std::chrono::steady_clock::time_point::max());
  for (Lane* lane : {&m_commandLane, &m_complaintLane})
    if (lane->worker.joinable()) lane->worker.join();
  // Calls that never ran get an answer rather than a timeout.
  RefuseWaitingCalls();
}

// Polls the lanes' done flags until both workers have left Work or the deadline passes; true means
// both have ended.
bool ScriptingService::WaitForWorkers(std::chrono::steady_clock::time_point deadline, bool serveEvents) {
  // A running command may wait for the GUI thread (an error window, the secret store):
  // serve it meanwhile. Not once the display has gone: the window system's code would end the
  // process there, under the end that waits.
  const bool guiThread = serveEvents && modWindowThread::Here();
  auto done = [this] { return m_commandLane.done.load() && m_complaintLane.done.load(); };
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // processEvents returns at once when nothing is pending, so the short sleep below keeps this
    // loop from spinning.
    if (guiThread) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(guiThread ? 1 : 10));
  }
  return done();
}

// The mark makes a second call do nothing, as when the destructor follows Stop. The name goes
// before the object, so callers stop finding the service before its path disappears.
void ScriptingService::LeaveBus() {
  if (!m_bRegistered) return;
  m_bRegistered = false;
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterService(kServiceName);
  bus.unregisterObject(kObjectPath);
}

// Moves the waiting calls out under the mutex and answers them after releasing it, so workers and
// handleMessage are not held up by the sending. A call already running is not in the queue and is
// left alone.
void ScriptingService::RefuseWaitingCalls() {
  std::deque<Call> waiting;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Lane* lane : {&m_commandLane, &m_complaintLane}) {
      waiting.insert(waiting.end(), lane->calls.begin(), lane->calls.end());
      lane->calls.clear();
    }
  }
  for (const Call& call : waiting) call.connection.send(call.message.createErrorReply(QDBusError::Failed, kQuitting));
}

// Returns true when both workers ended in time. Otherwise a command still running cannot be broken
// off, so its caller is told of the quit here, and the answered mark makes Answer drop the reply
// the command may still produce.
bool ScriptingService::Stop(std::chrono::steady_clock::time_point deadline, bool serveEvents) {
  LeaveBus();
  RefuseWaitingCalls();
  for (Lane* lane : {&m_commandLane, &m_complaintLane}) lane->worker.request_stop();
  if (WaitForWorkers(deadline, serveEvents)) return true;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (Lane* lane : {&m_commandLane, &m_complaintLane}) {
    if (lane->running && !lane->answered) {
      lane->running->connection.send(lane->running->message.createErrorReply(QDBusError::Failed, kQuitting));
      lane->answered = true;
    }
  }
  return false;
}

// The bus daemon tells the user of the connection that sent the message.
bool ScriptingService::CallerIsSameUser(const QDBusMessage& message, const QDBusConnection& connection) {
  // Without a sender name there is nobody to ask the daemon about, so the call counts as another
  // user's. A failed or timed-out query below counts the same.
  if (message.service().isEmpty()) return false;
  QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetConnectionUnixUser");
  ask << message.service();
  // Blocks only the calling worker, for at most the timeout; the GUI thread goes on.
  const QDBusMessage answer = connection.call(ask, QDBus::Block, kUidQueryTimeoutMs);
  if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().size() != 1) return false;
  bool ok = false;
  const uint uid = answer.arguments().at(0).toUInt(&ok);
  return ok && uid == platform::EffectiveUserId();
}

// Every entry that is not blank must be a unix socket, and there must be at least one:
// "unix:path=/a;tcp:host=b" gives false, and so does ";".
bool ScriptingService::IsLocalBusAddress(const std::string& address) {
  bool any = false;
  for (const std::string& entry : text::Split(address, ";")) {
    if (text::Trim(entry).empty()) continue;
    if (!text::StartsWith(text::Trim(entry), "unix:")) return false;
    any = true;
  }
  return any;
}

bool ScriptingService::Start() {
  const auto address = platform::env::SessionBusAddress();
  // An unset address is not refused here; finding the bus is then left to Qt.
  if (address && !IsLocalBusAddress(*address)) {
    modLog::Log("Scripting off, the session bus is not a local one: " + *address);
    return false;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    modLog::Log("Scripting off, no session bus: " + bus.lastError().message().toStdString());
    return false;
  }
  // The object is registered before the name, so whoever finds the name also finds the object.
  // SingleNode limits it to this path, without the paths below it.
  if (!bus.registerVirtualObject(kObjectPath, this, QDBusConnection::SingleNode)) {
    modLog::Log("Scripting off, cannot register the object " + std::string(kObjectPath));
    return false;
  }
  if (!bus.registerService(kServiceName)) {
    modLog::Log("Scripting off, the name " + std::string(kServiceName) + " is taken: " +
                bus.lastError().message().toStdString());
    bus.unregisterObject(kObjectPath);
    return false;
  }
  m_bRegistered = true;
  return true;
}

// Describes the method to D-Bus tools. It has to agree with the signature Serve checks and with
// the order of the three values Serve replies with.
QString ScriptingService::introspect(const QString&) const {
  return QStringLiteral(
      "  <interface name=\"org.brisko.Scripting\">\n"
      "    <method name=\"Handle\">\n"
      "      <arg name=\"eventClass\" type=\"s\" direction=\"in\"/>\n"
      "      <arg name=\"eventID\" type=\"s\" direction=\"in\"/>\n"
      "      <arg name=\"parameters\" type=\"a{ss}\" direction=\"in\"/>\n"
      "      <arg name=\"handled\" type=\"b\" direction=\"out\"/>\n"
      "      <arg name=\"replySet\" type=\"b\" direction=\"out\"/>\n"
      "      <arg name=\"reply\" type=\"s\" direction=\"out\"/>\n"
      "    </method>\n"
      "  </interface>\n");
}

// Returning false leaves the message to Qt, which answers it with an error of its own. D-Bus lets
// a caller omit the interface, so an empty one is accepted.
bool ScriptingService::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
  if (message.type() != QDBusMessage::MethodCallMessage) return false;
  if (!message.interface().isEmpty() && message.interface() != QLatin1String(kInterface)) return false;
  if (message.member() != QLatin1String(kMethod)) return false;
  // Answered by a worker once the command has run.
  message.setDelayedReply(true);
  const QList<QVariant> arguments = message.arguments();
  // The arguments are not checked yet, hence the size test; a malformed call goes to the command
  // lane, where Serve refuses it.
  const bool complaintRun = arguments.size() >= 2 && IsComplaintRun(arguments.at(0).toString(), arguments.at(1).toString());
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Asked under the mutex that RefuseWaitingCalls also takes: the call is either queued, where
    // that method can find it, or refused below.
    if (!App::Quitting()) {
      // A second complaint run that arrives during the first goes to the command lane marked
      // runGoing, so it gets the busy reply without waiting for the first to finish. The mark is
      // set on arrival and holds even if the first run ends meanwhile.
      const bool runGoing = complaintRun && (m_complaintLane.running || !m_complaintLane.calls.empty());
      Lane& lane = complaintRun && !runGoing ? m_complaintLane : m_commandLane;
      if (lane.running) modLog::Log("Scripting call waits for the one running.");
      lane.calls.push_back(Call{message, connection, runGoing});
      // Both workers wait on this one condition, so waking just one could wake the wrong lane.
      m_wake.notify_all();
      return true;
    }
  }
  connection.send(message.createErrorReply(QDBusError::Failed, kQuitting));
  return true;
}

void ScriptingService::Work(Lane& lane, std::stop_token stop) {
  // Sets the flag on every way out of Work, which is what WaitForWorkers polls.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(true); }
  } done{lane.done};
  while (true) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      // Gives false when a stop was asked while the lane is empty; with calls still queued it
      // gives true, and the next test ends the loop.
      if (!m_wake.wait(lock, stop, [&lane] { return !lane.calls.empty() || App::Quitting(); })) return;
      // After Quit no waiting command runs; those left are refused.
      if (App::Quitting() || stop.stop_requested()) return;
      // Made running under the same lock that takes it off the queue, so handleMessage cannot see
      // a complaint run as neither waiting nor running.
      lane.running.emplace(std::move(lane.calls.front()));
      lane.answered = false;
      lane.calls.pop_front();
    }
    // Runs without the mutex, so calls can be queued and Stop can answer meanwhile. The reference
    // stays valid because only this worker resets lane.running.
    Serve(*lane.running, lane);
    std::lock_guard<std::mutex> lock(m_mutex);
    lane.running.reset();
  }
}

// Looks at the mark and sends under one lock, so Stop cannot step in between the two.
void ScriptingService::Answer(const Call& call, Lane& lane, const QDBusMessage& reply) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!lane.answered) call.connection.send(reply);
}

// The checks run from who is calling, through the form of the call, to its content, so another
// user's call is turned away before its arguments are looked at.
void ScriptingService::Serve(const Call& call, Lane& lane) {
  const QDBusMessage& message = call.message;
  if (!CallerIsSameUser(message, call.connection)) {
    modLog::Log("Scripting call refused, the caller is not this user: " + message.service().toStdString());
    Answer(call, lane,
           message.createErrorReply(QDBusError::AccessDenied, "Only the user who runs Brisko may send it commands."));
    return;
  }
  const QList<QVariant> arguments = message.arguments();
  if (message.signature() != QLatin1String("ssa{ss}") || arguments.size() != 3) {
    Answer(call, lane,
           message.createErrorReply(QDBusError::InvalidArgs,
                                    "Handle takes a class code, a command code and text parameters by key (ssa{ss})."));
    return;
  }
  if (call.runGoing) {
    modLog::Log("Scripting call answered: a complaint run is already going.");
    Answer(call, lane,
           message.createReply(QList<QVariant>{false, true, QString::fromLatin1(modComplaintRun::kBusyReply)}));
    return;
  }
  const TextMap parameters = qdbus_cast<TextMap>(arguments.at(2));
  // Comes before the size check, which counts one byte per character when bytes=1 is given.
  if (CarriesBytes(parameters) && HoldsNoBytes(parameters)) {
    Answer(call, lane,
           message.createErrorReply(
               QDBusError::InvalidArgs,
               "With bytes=1 each character of a parameter stands for one byte (U+0000 to U+00FF)."));
    return;
  }
  if (const std::optional<std::string> refusal = TooLarge(parameters)) {
    modLog::Log("Scripting call refused: " + *refusal);
    Answer(call, lane, message.createErrorReply(QDBusError::InvalidArgs, QString::fromStdString(*refusal)));
    return;
  }
  BusEvent event(arguments.at(0).toString(), arguments.at(1).toString(), parameters);
  QDBusMessage reply;
  // An exception that left the worker's thread function would end the whole program; caught here,
  // it becomes an error reply and the lane goes on with its next call.
  try {
    const bool handled = Event_HandleAppleEvent(event, m_commands);
    reply = message.createReply(
        QList<QVariant>{handled, event.ReplySet(), QString::fromStdString(event.Reply())});
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    App::ReportUnhandledException(error);
    reply = message.createErrorReply(QDBusError::Failed, QString::fromStdString("The command failed: " + ExceptionText(error)));
  }
  Answer(call, lane, reply);
}

}  // namespace scripting
