// The start of the IMAP traces after earlier runs left many (a client polling once a minute
// for months): the first trace line of a run, which finds the oldest traces and removes all
// but the newest, in time and in resident memory, measured in a fresh process as a start
// meets it. The files are made first, in a folder of the benchmark's own.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FreshProcess.h"
#include "core/modHelpers.h"
#include "support/TestEnv.h"

namespace {

long StatusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

size_t Traces(const std::filesystem::path& folder) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    n += name.starts_with("log") && name != "log.txt" ? 1 : 0;
  }
  return n;
}

// In the fresh process: the first trace line of the run.
int Measure() {
  const long before = StatusKilobytes("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  modHelpers::LogSession(1, "session running...");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f %.1f\n", seconds, (StatusKilobytes("VmHWM:") - before) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--measure") return Measure();
  int files = 180000;
  if (argc > 2 && std::string(argv[1]) == "--files") files = std::atoi(argv[2]);
  TestEnv env;  // BRISKO_APP_DIR: the traces' folder, inherited by the fresh process
  const std::filesystem::path folder = env.AppFolder();
  const std::string text(1400, 't');  // a short session's trace
  for (int n = 2; n < files + 2; ++n) {
    const std::string file = (folder / ("log" + std::to_string(n) + ".txt")).string();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::fprintf(stderr, "bench_traces: cannot make %s\n", file.c_str());
      return 1;
    }
    ::close(fd);
  }
  // The start after the pile-up, then the next start, which finds the traces that one left.
  for (const char* start : {"first start", "next start"}) {
    const size_t before = Traces(folder);
    double seconds = 0, grownMB = 0;
    if (std::sscanf(benchdata::RunFresh({"--measure"}).c_str(), "%lf %lf", &seconds, &grownMB) != 2) {
      std::fprintf(stderr, "bench_traces: the fresh process said nothing\n");
      return 1;
    }
    std::printf("bench_traces: %s with %zu earlier traces: its first trace line %.3f s, resident memory +%.1f MB at "
                "its peak, %zu traces left (at most %zu)\n",
                start, before, seconds, grownMB, Traces(folder), modHelpers::kMostSessionLogs);
  }
  return Traces(folder) <= modHelpers::kMostSessionLogs ? 0 : 1;
}
