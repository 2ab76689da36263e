// brisko-script: sends one scripting command to the running brisko on the session bus.
//
//   brisko-script CLASS COMMAND [key=value | key=@file | key=-]...
//
// A parameter is given as text, read from a file (@file) or from standard input (-), and
// reaches brisko byte for byte, whatever its charset (see scripting::kBytesKey). The reply is
// printed when the command sets one. Exit status: 0 handled, 1 not handled, 2 bad arguments,
// no brisko to reach, or the call refused or failed.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QMap>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "ui/scripting/ScriptingService.h"

namespace {

using TextMap = QMap<QString, QString>;

constexpr int kHandled = 0;
constexpr int kNotHandled = 1;
constexpr int kFailed = 2;

int Usage() {
  std::cerr << "usage: brisko-script CLASS COMMAND [key=value | key=@file | key=-]...\n"
               "  e.g. brisko-script SRAT acpt econ=@message.eml\n"
               "       brisko-script SRAT svrb bcon=- < spam.eml\n"
               "exit status: 0 handled, 1 not handled, 2 error\n";
  return kFailed;
}

std::optional<std::string> ReadAll(std::istream& in) {
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// The value of one key=... argument; nullopt (and said on stderr) when it cannot be read.
std::optional<std::string> ParameterValue(const std::string& arg) {
  if (arg == "-") {
    auto data = ReadAll(std::cin);
    if (!data) std::cerr << "brisko-script: cannot read standard input\n";
    return data;
  }
  if (!arg.empty() && arg[0] == '@') {
    std::ifstream file(arg.substr(1), std::ios::binary);
    std::optional<std::string> data;
    if (file) data = ReadAll(file);
    if (!data) std::cerr << "brisko-script: cannot read " << arg.substr(1) << "\n";
    return data;
  }
  return arg;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) return Usage();
  qDBusRegisterMetaType<TextMap>();

  TextMap parameters;
  for (int i = 3; i < argc; ++i) {
    const std::string argument = argv[i];
    const size_t equals = argument.find('=');
    if (equals == std::string::npos || equals == 0) return Usage();
    const std::string key = argument.substr(0, equals);
    if (QString::fromStdString(key).compare(QLatin1String(scripting::kBytesKey), Qt::CaseInsensitive) == 0)
      return Usage();
    const auto value = ParameterValue(argument.substr(equals + 1));
    if (!value) return kFailed;
    // The bus cuts a text at its first NUL: refused rather than sent in part.
    if (value->find('\0') != std::string::npos) {
      std::cerr << "brisko-script: " << key << " holds a NUL byte, which no mail holds and the bus cannot carry\n";
      return kFailed;
    }
    // One character per byte: brisko takes the bytes back as they are.
    parameters.insert(QString::fromStdString(key),
                      QString::fromLatin1(value->data(), static_cast<qsizetype>(value->size())));
  }
  parameters.insert(QLatin1String(scripting::kBytesKey), QStringLiteral("1"));

  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::cerr << "brisko-script: no session bus: " << bus.lastError().message().toStdString() << "\n";
    return kFailed;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(scripting::kServiceName, scripting::kObjectPath,
                                                     scripting::kInterface, scripting::kMethod);
  call << QString::fromLocal8Bit(argv[1]) << QString::fromLocal8Bit(argv[2]) << QVariant::fromValue(parameters);
  // A complaint run may wait minutes for a mail server: its answer is awaited for longer than
  // the run may take.
  const auto limit = scripting::IsComplaintRun(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]))
                         ? scripting::kComplaintRunCallLimit
                         : scripting::kCallLimit;
  const QDBusMessage answer =
      bus.call(call, QDBus::Block, static_cast<int>(std::chrono::milliseconds(limit).count()));
  if (answer.type() != QDBusMessage::ReplyMessage) {
    std::cerr << "brisko-script: " << answer.errorName().toStdString() << ": " << answer.errorMessage().toStdString()
              << "\n";
    return kFailed;
  }
  const QList<QVariant> reply = answer.arguments();
  if (answer.signature() != QLatin1String("bbs") || reply.size() != 3) {
    std::cerr << "brisko-script: unexpected answer (" << answer.signature().toStdString() << ")\n";
    return kFailed;
  }
  if (reply.at(1).toBool()) std::cout << reply.at(2).toString().toStdString() << std::endl;
  return reply.at(0).toBool() ? kHandled : kNotHandled;
}
