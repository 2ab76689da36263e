// The records of what each data file sent (brisko.records) at 1,000 and at 1,000,000 rows, a heavy
// user's years, each beside the same data folder:
//  - a start of the brisko program on a session bus of its own: the time until scripting answers,
//    its peak memory (VmHWM) once the start's work is through, and the window thread's longest
//    answer to a call on the bus from the moment it first answers to three seconds on;
//  - a send: one forwarding turn of 100 messages to aiosmtpd on loopback, in this process, per
//    message, and the records' own part of it (a claim and its record, 1,000 of them);
//  - a restore into the running program (mv Brisko Brisko.old; cp -a backup Brisko) of a backup
//    holding 100 messages the file sent since, made by this version and by the version before
//    identities: the time from the program's take of the folder (its lock) until all 100 are
//    marked sent in it, and the window thread's longest answer from the restore on.
// Each figure is the median of five runs, the sizes in turn, each a fresh program and folder (what
// a user meets); every run's figure is printed too. Fails when a figure at 1,000,000 rows is more than 10 %
// above its figure at 1,000 and more than the noise floor (20 ms, 5 MB, 2 ms and 0.2 ms a message)
// above it.
//
//   bench_records [--rows N]   (the large size; default 1,000,000)
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/modDatabase.h"
#include "core/modFileRecords.h"
#include "core/modGeneralSettings.h"
#include "platform/Database.h"
#include "platform/Folders.h"
#include "platform/Net.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"
#include "reporting/clsForward.h"
#include "support/DnsServers.h"
#include "support/LoopbackPorts.h"
#include "support/Patience.h"
#include "support/ProgramRun.h"
#include "support/Rows.h"
#include "support/SmtpPeer.h"
#include "support/TestEnv.h"

namespace {

using namespace programtest;
namespace general = modGeneralSettings;
using testsupport::kPatience;

constexpr int kMessages = 100;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

// A records file of `rows` sends of 1,000 other files, made once and copied into each run.
fs::path RecordsOf(size_t rows) {
  const fs::path made = fs::temp_directory_path() / ("bench-records-" + std::to_string(rows) + ".records");
  std::error_code ec;
  if (fs::exists(made, ec)) return made;
  TestEnv env;
  modDatabase::WriteFailure failure;
  modFileRecords::ClaimSend("0000000000000000", modFileRecords::Queue::kForwarding, "made", "", failure);
  platform::Database db(modFileRecords::File());
  if (!db.Connect() || !db.Begin()) return {};
  {
    platform::Statement insert = db.PrepareStatement(
        "INSERT INTO Sends (identity, queue, messageguid, state, owner, since, rowkey) VALUES (?, ?, ?, 1, 'x', ?, ?)");
    std::mt19937_64 draw(7);
    for (size_t n = 0; n < rows; ++n) {
      const std::string identity = text::Digest("file" + std::to_string(draw() % 1000));
      insert.Run({identity, static_cast<int32_t>(n % 2), "<m" + std::to_string(n) + "@list.test>",
                  static_cast<long long>(1700000000 + n), text::Digest(std::to_string(draw()))});
    }
  }
  for (int file = 0; file < 1000; ++file)
    db.Execute("INSERT INTO Files VALUES (?, 0) ON CONFLICT DO NOTHING", {text::Digest("file" + std::to_string(file))});
  if (!db.Commit()) return {};
  db.Close();
  fs::copy_file(modFileRecords::File(), made, ec);
  return ec ? fs::path() : made;
}

// The sizes compared, set by main.
size_t g_sizes[2] = {1000, 1000000};

// Copies `from` to `to` and syncs it to the disk.
bool CopySynced(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (from.empty() || !fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) return false;
  const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return synced;
}

// The records of `rows` beside the data folder of `env`, on the disk as a user's are: a copy left
// to be written back would weigh on the run it is meant for (its writes and their syncs). The
// records of the other size are copied beside them too, and removed with the folder as they are:
// every run does the same copies and removals on the disk, whichever size it measures, so that
// what the disk still does of them after weighs on both sizes alike.
bool UseRecords(const TestEnv& env, size_t rows) {
  const fs::path to = platform::RecordsFolder(env.BriskoFolder()) / "brisko.records";
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  const size_t other = rows == g_sizes[0] ? g_sizes[1] : g_sizes[0];
  return CopySynced(RecordsOf(rows), to) && CopySynced(RecordsOf(other), env.Root() / "other-size.records");
}

std::string Message(const std::string& key) {
  return "From: a@b.test\r\nTo: me@home.test\r\nMessage-ID: <" + key + ">\r\nSubject: " + key + "\r\n\r\nbody\r\n";
}

// `count` messages queued in brisko.data at the path; their keys.
std::vector<std::string> Queue(const std::string& prefix, int count) {
  std::vector<std::string> keys;
  auto db = modDatabase::OpenBriskoDatabase();
  db->Begin();
  for (int n = 0; n < count; ++n) {
    keys.push_back(prefix + std::to_string(n));
    db->Execute("INSERT INTO ForwardQueue (messagestatus, messagesubject, messageguid, messagecontent) VALUES (0, 's', "
                "?, ?)",
                {keys.back(), Message(keys.back())});
  }
  db->Commit();
  return keys;
}

// Calls on the session bus that the program's window thread answers, timed.
class Pinger {
 public:
  explicit Pinger(const std::string& address)
      : m_bus(QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("bench"))) {}
  ~Pinger() { QDBusConnection::disconnectFromBus(QStringLiteral("bench")); }
  // The time of one answer; nullopt when none came (the service is not there yet).
  std::optional<double> Ping() {
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.brisko.Brisko"), QStringLiteral("/Brisko"),
        QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    const auto asked = Clock::now();
    const QDBusMessage answer = m_bus.call(call, QDBus::Block, 60000);
    if (answer.type() != QDBusMessage::ReplyMessage) return std::nullopt;
    return Ms(Clock::now() - asked);
  }
  // Pings every 10 ms while `going`; the longest answer.
  template <typename F>
  double Longest(F going) {
    double longest = 0;
    while (going()) {
      if (const auto took = Ping()) longest = std::max(longest, *took);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return longest;
  }

 private:
  QDBusConnection m_bus;
};

size_t PeakKilobytes(pid_t pid) {
  const std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

struct ProgramFigures {
  double startMs = -1, startLongestMs = -1, peakMb = -1;
  double restoreMs[2] = {-1, -1}, restoreLongestMs[2] = {-1, -1};  // this version, the version before
};

// How many of `keys` the brisko.data at the path holds marked forwarded.
int Forwarded(const std::vector<std::string>& keys) {
  int n = 0;
  auto db = modDatabase::OpenBriskoDatabase();
  for (const std::string& key : keys) {
    auto rs = db->Query("SELECT messagestatus FROM ForwardQueue WHERE messageguid = ?", {key});
    n += rs && !rs->AtEnd() && rs->Field("messagestatus").IntegerValue() == 1 ? 1 : 0;
  }
  return n;
}

// One run of the program with records of `rows`: its start, then a restore of each kind.
ProgramFigures ProgramRun(size_t rows) {
  ProgramFigures figures;
  TestEnv env;
  SessionBus bus(env.Root());
  platform::TcpListener network;
  if (!bus.Ready() || !network.Listen(0) || !UseRecords(env, rows)) return figures;
  LinkApplicationFolder(env.AppFolder());
  ::setenv("BRISKO_NETWORK_TEST_HOST", "127.0.0.1", 1);
  ::setenv("BRISKO_FORWARD_INTERVAL", "300", 1);  // no turn marks what the restores are to mark
  rows::SaveSettings([&](auto& v) {
    v.SetOn(general::kDebug, false);
    v.SetOn(general::kPromptBeforeExit, false);
    rows::SetNumber(v, general::kHTTPPort, network.Port());
  });
  Queue("earlier", 10);
  Pinger pinger(std::getenv("DBUS_SESSION_BUS_ADDRESS"));

  const auto spawned = Clock::now();
  Child brisko({Program("brisko").string()}, env.Root() / "brisko.out", env.Root() / "brisko.err");
  while (brisko.Running() && Clock::now() - spawned < kPatience && !pinger.Ping())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!brisko.Running()) return figures;
  figures.startMs = Ms(Clock::now() - spawned);
  const auto answered = Clock::now();
  figures.startLongestMs =
      pinger.Longest([&] { return brisko.Running() && Clock::now() - answered < std::chrono::seconds(3); });
  figures.peakMb = static_cast<double>(PeakKilobytes(brisko.Pid())) / 1024.0;

  const std::string identity = modDatabase::DataFileIdentity(*modDatabase::OpenBriskoDatabase());
  const fs::path config = env.Root() / "config";
  for (int kind = 0; kind < 2; ++kind) {
    const std::vector<std::string> keys = Queue("restore" + std::to_string(kind) + "-", kMessages);
    TestEnv::CopyLiveFolder(config / "Brisko", config / "backup");
    if (kind == 1) {
      platform::Database old(config / "backup" / "brisko.data");
      old.Connect();
      old.Execute("DROP TABLE DataFile");
      old.Execute("DROP TABLE TrainingQueue");
    }
    // Sent since the backup, as a turn records them: claimed with their rows, then accepted.
    auto db = modDatabase::OpenBriskoDatabase();
    for (const std::string& key : keys) {
      auto rs = db->Query("SELECT messagenumber, messagecontent FROM ForwardQueue WHERE messageguid = ?", {key});
      modDatabase::WriteFailure failure;
      modFileRecords::ClaimSend(identity, modFileRecords::Queue::kForwarding, key,
                                modFileRecords::RowKey(modFileRecords::Queue::kForwarding,
                                                       rs->Field("messagenumber").IntegerValue(),
                                                       rs->Field("messagecontent").StringValue()),
                                failure);
      modFileRecords::RecordSend(identity, modFileRecords::Queue::kForwarding, key, true, failure);
    }
    db.reset();
    std::error_code ec;
    fs::remove_all(config / "Brisko.old", ec);
    fs::rename(config / "Brisko", config / "Brisko.old");
    fs::copy(config / "backup", config / "Brisko", fs::copy_options::recursive);
    fs::remove_all(config / "backup", ec);
    const auto restored = Clock::now();
    std::optional<Clock::time_point> taken;
    bool marked = false;
    figures.restoreLongestMs[kind] = pinger.Longest([&] {
      if (!taken && platform::ProcessLock::HeldByAnother(config / "Brisko")) taken = Clock::now();
      return brisko.Running() && Clock::now() - restored < kPatience && !(marked = Forwarded(keys) == kMessages);
    });
    if (!marked || !taken) return figures;
    figures.restoreMs[kind] = Ms(Clock::now() - *taken);
  }
  brisko.Signal(SIGTERM);
  brisko.Wait(kPatience);
  ::unsetenv("BRISKO_FORWARD_INTERVAL");
  return figures;
}

// One forwarding turn of kMessages messages in this process, with records of `rows`; ms per message.
double SendRun(size_t rows) {
  TestEnv env;
  dnstest::LoopbackDns dns("", {"--local=/#/", "--host-record=mx.home.test,127.0.0.1",
                                "--mx-host=home.test,mx.home.test,10"},
                           env.Root());
  smtptest::RecordingServer exchanger(env.Root() / "mx");
  if (!dns.Ready() || !exchanger.peer.Ready() || !UseRecords(env, rows)) return -1;
  rows::ForwardTo("me@home.test", exchanger.peer.Port());
  Queue("send", kMessages);
  clsForward forward;
  forward.SetRetryBase(std::chrono::seconds(0));
  const auto began = Clock::now();
  if (!forward.Initialize()) return -1;
  forward.ForwardEmail();
  const double took = Ms(Clock::now() - began);
  return exchanger.Messages().size() == static_cast<size_t>(kMessages) ? took / kMessages : -1;
}

// What the records cost a send, in this process, with records of `rows`: the claim before it and
// the record of its acceptance, over 1,000 messages of a file; ms per message.
double ClaimAndRecord(size_t rows) {
  TestEnv env;
  if (!UseRecords(env, rows)) return -1;
  const std::string identity = text::Digest("bench file");
  const auto began = Clock::now();
  constexpr int kSends = 1000;
  for (int n = 0; n < kSends; ++n) {
    const std::string key = "<send" + std::to_string(n) + "@bench.test>";
    modDatabase::WriteFailure failure;
    if (modFileRecords::ClaimSend(identity, modFileRecords::Queue::kForwarding, key,
                                  modFileRecords::RowKey(modFileRecords::Queue::kForwarding, n, Message(key)),
                                  failure) != modFileRecords::Claim::kYours ||
        !modFileRecords::RecordSend(identity, modFileRecords::Queue::kForwarding, key, true, failure))
      return -1;
  }
  return Ms(Clock::now() - began) / kSends;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  size_t large = 1000000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rows") large = std::stoul(argv[i + 1]);
  QCoreApplication app(argc, argv);
  g_sizes[1] = large;
  const size_t* sizes = g_sizes;
  struct Figure {
    const char* what;
    const char* unit;
    double floor;  // a difference below it is noise
    std::vector<double> at[2];
  };
  std::vector<Figure> figures = {
      {"start: until scripting answers", "ms", 20, {}},
      {"start: the window thread's longest answer", "ms", 20, {}},
      {"start: peak memory", "MB", 5, {}},
      {"send: a forwarding turn, per message", "ms", 2, {}},
      {"send: the records' claim and record of a message", "ms", 0.2, {}},
      {"restore of a backup of this version: from its take until its messages are marked sent", "ms", 20, {}},
      {"restore of a backup of this version: the window thread's longest answer", "ms", 20, {}},
      {"restore of a backup of the version before: from its take until its messages are marked sent", "ms", 20, {}},
      {"restore of a backup of the version before: the window thread's longest answer", "ms", 20, {}},
  };
  for (int s = 0; s < 2; ++s) {
    const auto making = Clock::now();
    if (RecordsOf(sizes[s]).empty()) {
      std::fprintf(stderr, "the records of %zu rows could not be made\n", sizes[s]);
      return 1;
    }
    std::printf("records of %zu rows: %.1f MB (made in %.1f s)\n", sizes[s],
                static_cast<double>(fs::file_size(RecordsOf(sizes[s]))) / 1048576.0, Ms(Clock::now() - making) / 1000);
  }
  // The sizes in turn, so that the machine's other work weighs on both alike.
  for (int run = 0; run < 5; ++run) {
    for (int s = 0; s < 2; ++s) {
      const ProgramFigures p = ProgramRun(sizes[s]);
      if (p.restoreMs[1] < 0) {
        std::fprintf(stderr, "run %d with %zu rows did not come through\n", run, sizes[s]);
        return 1;
      }
      const double values[] = {p.startMs,     p.startLongestMs,        p.peakMb,       -1, -1,
                               p.restoreMs[0], p.restoreLongestMs[0], p.restoreMs[1], p.restoreLongestMs[1]};
      for (size_t f = 0; f < figures.size(); ++f)
        if (values[f] >= 0) figures[f].at[s].push_back(values[f]);
      const double send = SendRun(sizes[s]);
      if (send < 0) {
        std::fprintf(stderr, "the forwarding turn with %zu rows did not send every message\n", sizes[s]);
        return 1;
      }
      figures[3].at[s].push_back(send);
      figures[4].at[s].push_back(ClaimAndRecord(sizes[s]));
    }
  }
  bool ok = true;
  for (const Figure& f : figures) {
    for (int s = 0; s < 2; ++s) {
      std::printf("%s, %zu rows, each run:", f.what, sizes[s]);
      for (const double value : f.at[s]) std::printf(" %.1f", value);
      std::printf(" %s\n", f.unit);
    }
  }
  std::printf("%-86s %12s %12s %8s\n", "figure (median of 5)", "1,000 rows", "large", "ratio");
  for (const Figure& f : figures) {
    const double small = Median(f.at[0]), big = Median(f.at[1]);
    const bool within = big <= small * 1.10 || big - small <= f.floor;
    ok = ok && within;
    std::printf("%-86s %9.1f %-2s %9.1f %-2s %7.2f%s\n", f.what, small, f.unit, big, f.unit,
                small > 0 ? big / small : 0.0, within ? "" : "  over");
  }
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
