// The bus service in this process with commands of the test's own: each runs on a worker
// thread, one at a time in its lane (complaint runs apart from the rest), and an exception
// becomes a bus error for the caller and reaches the application's error window.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QMap>
#include <QMetaObject>
#include <QProcess>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Services.h"
#include "support/Patience.h"
#include "support/QtTestEnv.h"
#include "support/TestEnv.h"
#include "ui/scripting/ScriptingService.h"

namespace {

const auto* const kQtCore = qttest::Install<QCoreApplication>();

struct Run {
  int status = -1;
  std::string out;
};

// Starts the clients together and serves the event loop until all have ended.
std::vector<Run> Clients(const std::vector<QStringList>& argsOfEach) {
  std::vector<std::unique_ptr<QProcess>> processes;
  for (const auto& args : argsOfEach) {
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->start(QString(BRISKO_BIN_DIR) + "/brisko-script", args);
    processes.push_back(std::move(p));
  }
  std::vector<Run> runs;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
  for (auto& p : processes) {
    while (p->state() != QProcess::NotRunning && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      p->waitForFinished(10);
    }
    runs.push_back({p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1, p->readAll().toStdString()});
  }
  return runs;
}

class ScriptingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services::InstallErrorWindow([this](const std::string& e, const std::string&) { errors.push_back(e); });
  }
  void TearDown() override {
    services::InstallErrorWindow([](const std::string&, const std::string&) {});
  }
  TestEnv env;
  std::vector<std::string> errors;
};

TEST_F(ScriptingServiceTest, CommandsRunOneAtATimeOnOneWorkerThread) {
  std::atomic<int> running{0}, most{0}, calls{0};
  std::vector<std::thread::id> threads;
  std::mutex m;
  scripting::ScriptCommands commands;
  commands.RateEmail = [&](const std::string& message) {
    const int now = ++running;
    most = std::max(most.load(), now);
    {
      std::lock_guard lock(m);
      threads.push_back(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    --running;
    ++calls;
    return "rated " + message;
  };
  scripting::ScriptingService service(commands);
  ASSERT_TRUE(service.Start());

  const auto runs = Clients({{"SRAT", "acpt", "econ=one"}, {"SRAT", "acpt", "econ=two"}, {"SRAT", "acpt", "econ=three"}});
  EXPECT_EQ(runs[0].out, "rated one\n");
  EXPECT_EQ(runs[1].out, "rated two\n");
  EXPECT_EQ(runs[2].out, "rated three\n");
  for (const auto& r : runs) EXPECT_EQ(r.status, 0);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(most, 1);
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[1], threads[0]);
  EXPECT_EQ(threads[2], threads[0]);
}

TEST_F(ScriptingServiceTest, AnExceptionIsABusErrorAndReachesTheErrorWindow) {
  scripting::ScriptCommands commands;
  commands.SaveRatedAsBad = [](const std::string&) -> std::string { throw std::runtime_error("disk full"); };
  commands.SaveForRating = [](const std::string&) { return std::string("Ok."); };
  scripting::ScriptingService service(commands);
  ASSERT_TRUE(service.Start());

  const auto runs = Clients({{"SRAT", "svrb", "bcon=x"}});
  EXPECT_EQ(runs[0].status, 2);
  EXPECT_NE(runs[0].out.find("disk full"), std::string::npos) << runs[0].out;
  // The error window is shown on the event loop.
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
  while (errors.empty() && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(errors, std::vector<std::string>{"(0) disk full"});
  // The service goes on.
  EXPECT_EQ(Clients({{"SRAT", "svrt", "econ=x"}})[0].out, "Ok.\n");
}

TEST_F(ScriptingServiceTest, QuittingWhileACommandWaitsForTheGuiThreadEnds) {
  std::atomic<bool> started{false};
  scripting::ScriptCommands commands;
  commands.SaveForRating = [&](const std::string&) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // As an error window shown from the command would.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::BlockingQueuedConnection);
    return std::string("Ok.");
  };
  auto service = std::make_unique<scripting::ScriptingService>(commands);
  ASSERT_TRUE(service->Start());
  QProcess client;
  client.setProcessChannelMode(QProcess::MergedChannels);
  client.start(QString(BRISKO_BIN_DIR) + "/brisko-script", {"SRAT", "svrt", "econ=x"});
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
  while (!started && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  ASSERT_TRUE(started);
  service.reset();  // the event loop is not running: the service serves the GUI thread itself
  ASSERT_TRUE(client.waitForFinished(testsupport::kPatienceMs));
  EXPECT_EQ(client.readAll().toStdString(), "Ok.\n");
}

// A complaint run that waits for its mail server holds no other command: rating, collecting
// and training are answered meanwhile, and a second run asked for is told at once that one is
// going (status 1), not queued behind it where its caller would give up first.
TEST_F(ScriptingServiceTest, AStalledComplaintRunHoldsNoOtherCommand) {
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  scripting::ScriptCommands commands;
  commands.ReportAll = [&] {
    ++runs;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::string("Ok.");
  };
  commands.RateEmail = [](const std::string& message) { return "rated " + message; };
  commands.SaveForRating = [](const std::string&) { return std::string("Ok."); };
  commands.SaveRatedAsBad = [](const std::string&) { return std::string("Ok."); };
  scripting::ScriptingService service(commands);
  ASSERT_TRUE(service.Start());

  QProcess run;
  run.start(QString(BRISKO_BIN_DIR) + "/brisko-script", {"SRPT", "sall"});
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
  auto finish = [&](QProcess& p) {
    while (p.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      p.waitForFinished(10);
    }
  };
  while (runs == 0 && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_EQ(runs, 1);
  QProcess second;
  second.start(QString(BRISKO_BIN_DIR) + "/brisko-script", {"srpt", "SALL"});
  finish(second);
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_EQ(second.readAll().toStdString(), "Failed. A complaint run is already going.\n");
  const auto others = Clients({{"SRAT", "acpt", "econ=one"}, {"SRAT", "svrt", "econ=x"}, {"SRAT", "svrb", "bcon=x"}});
  EXPECT_EQ(others[0].out, "rated one\n");
  EXPECT_EQ(others[1].out, "Ok.\n");
  EXPECT_EQ(others[2].out, "Ok.\n");
  EXPECT_EQ(run.state(), QProcess::Running);
  release = true;
  finish(run);
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(run.readAll().toStdString(), "Ok.\n");
  EXPECT_EQ(runs, 1);
}

// A message reaches the command as the bytes its caller gave: brisko-script hands over a
// file's bytes whatever their charset; a bus caller's text is taken as UTF-8. A text that
// stands for no bytes, or a NUL that the bus would cut the text at, is refused, and nothing runs.
TEST_F(ScriptingServiceTest, ParametersReachTheCommandAsTheirBytes) {
  std::vector<std::string> given;
  std::mutex m;
  scripting::ScriptCommands commands;
  commands.RateEmail = [&](const std::string& message) {
    std::lock_guard lock(m);
    given.push_back(message);
    return std::string("rated");
  };
  scripting::ScriptingService service(commands);
  ASSERT_TRUE(service.Start());
  const std::string latin1 = "Subject: Syst\xE8me\r\n\r\nd\xE9j\xE0 \xFF\x80\x01\r\n";
  const std::string utf8 = "Subject: Syst\xC3\xA8me\r\n\r\n\xF0\x9F\x98\x80 \xE2\x82\xAC\r\n";
  const std::filesystem::path latin1File = env.Root() / "latin1.eml", utf8File = env.Root() / "utf8.eml",
                              nulFile = env.Root() / "nul.eml";
  std::ofstream(latin1File, std::ios::binary) << latin1;
  std::ofstream(utf8File, std::ios::binary) << utf8;
  std::ofstream(nulFile, std::ios::binary) << std::string("Subject: a\r\n\r\nb\0c\r\n", 16);
  for (const auto& file : {latin1File, utf8File})
    EXPECT_EQ(Clients({{"SRAT", "acpt", QString::fromStdString("econ=@" + file.string())}})[0].out, "rated\n");
  const auto nul = Clients({{"SRAT", "acpt", QString::fromStdString("econ=@" + nulFile.string())}})[0];
  EXPECT_EQ(nul.status, 2);
  EXPECT_NE(nul.out.find("econ holds a NUL byte"), std::string::npos) << nul.out;

  auto call = [](const QMap<QString, QString>& parameters) {
    QDBusMessage message = QDBusMessage::createMethodCall(scripting::kServiceName, scripting::kObjectPath,
                                                          scripting::kInterface, scripting::kMethod);
    message << QString("SRAT") << QString("acpt") << QVariant::fromValue(parameters);
    // A connection of its own: the service's would hand the call to itself without the bus.
    QDBusConnection caller = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "caller");
    QDBusPendingCall pending = caller.asyncCall(message);
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (!pending.isFinished() && std::chrono::steady_clock::now() < deadline)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return pending.reply();
  };
  qDBusRegisterMetaType<QMap<QString, QString>>();
  QDBusMessage reply = call({{"econ", QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()))}});
  EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  reply = call({{"econ", QString::fromUtf8("\xE2\x82\xAC")}, {"bytes", "1"}});
  EXPECT_EQ(reply.errorName().toStdString(), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(given, (std::vector<std::string>{latin1, utf8, utf8}));
}

// Only a caller of this user is served: a call without a sender name (a peer-to-peer
// connection has none) or from a name the bus does not know is refused.
TEST(ScriptingCaller, OnlyASenderOfThisUserPasses) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.isConnected());
  auto from = [](const QString& sender) {
    return QDBusMessage::createMethodCall(sender, scripting::kObjectPath, scripting::kInterface, scripting::kMethod);
  };
  EXPECT_TRUE(scripting::ScriptingService::CallerIsSameUser(from(bus.baseService()), bus));
  EXPECT_FALSE(scripting::ScriptingService::CallerIsSameUser(from(QString()), bus));
  EXPECT_FALSE(scripting::ScriptingService::CallerIsSameUser(from(":1.999999"), bus));
}

TEST(ScriptingBusAddress, OnlyUnixTransportsAreLocal) {
  EXPECT_TRUE(scripting::ScriptingService::IsLocalBusAddress("unix:path=/run/user/0/bus"));
  EXPECT_TRUE(scripting::ScriptingService::IsLocalBusAddress("unix:abstract=/tmp/dbus-x,guid=1;unix:tmpdir=/tmp"));
  EXPECT_FALSE(scripting::ScriptingService::IsLocalBusAddress("tcp:host=127.0.0.1,port=5000"));
  EXPECT_FALSE(scripting::ScriptingService::IsLocalBusAddress("unix:path=/x;tcp:host=localhost,port=1"));
  EXPECT_FALSE(scripting::ScriptingService::IsLocalBusAddress("nonce-tcp:host=localhost,port=1"));
  EXPECT_FALSE(scripting::ScriptingService::IsLocalBusAddress(""));
}

}  // namespace
