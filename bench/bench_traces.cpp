// The start of the IMAP traces after earlier runs left many (a client polling once a minute
// for months): the first trace line of a run, and a second session's, which the clean-up of the
// earlier traces (all but the newest removed, apart from the sessions) must not hold; then the
// clean-up's own time and the resident memory, measured in a fresh process as a start meets it.
// The files are made first, in a folder of the benchmark's own.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FreshProcess.h"
#include "core/App.h"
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

// In the fresh process: the first trace lines of the run, then the clean-up's end.
int Measure() {
  const long before = StatusKilobytes("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  modHelpers::LogSession(1, "session running...");
  const double first = since();
  modHelpers::LogSession(2, "session running...");
  const double second = since();
  App::WaitForWork(std::chrono::steady_clock::now() + std::chrono::minutes(30));
  std::printf("%.3f %.3f %.3f %.1f\n", first, second, since(), (StatusKilobytes("VmHWM:") - before) / 1024.0);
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
  bool met = true;
  for (const char* start : {"first start", "next start"}) {
    const size_t before = Traces(folder);
    double first = 0, second = 0, cleanedUp = 0, grownMB = 0;
    if (std::sscanf(benchdata::RunFresh({"--measure"}).c_str(), "%lf %lf %lf %lf", &first, &second, &cleanedUp,
                    &grownMB) != 4) {
      std::fprintf(stderr, "bench_traces: the fresh process said nothing\n");
      return 1;
    }
    std::printf("bench_traces: %s with %zu earlier traces: its first trace line after %.3f s, a second session's "
                "after %.3f s; the clean-up done after %.1f s; resident memory +%.1f MB at its peak, %zu traces left "
                "(at most %zu)\n",
                start, before, first, second, cleanedUp, grownMB, Traces(folder), modHelpers::kMostSessionLogs);
    met = met && first < 0.1 && second < 0.1;
  }
  met = met && Traces(folder) <= modHelpers::kMostSessionLogs;
  std::printf("%s\n", met ? "PASS" : "FAIL (the first lines within 0.1 s, at most the kept traces left)");
  return met ? 0 : 1;
}
