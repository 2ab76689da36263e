// Cost of one GeoIP lookup in geoip.data, against a full scan of the same table measured in
// the same run.
//
//   bench_geoip [path/to/geoip.data]      (options starting with "-" are ignored)
//
// Rows:
//   first row        the lookup statement on an open connection, stepped to its first row
//                    (the country class takes the first row)
//   open+first+close the same with a connection of its own, as every lookup makes one
//   miss 0.0.0.0     the empty address's number: no range begins at or below it
//   miss 192.168.1.1 a private address: no range holds it, so the search walks every range
//                    that begins below it before it can say so
//   every row        the statement stepped to its end: a reader that reads all rows pays for
//                    the ranges below the address, since the key bounds only one side
//   scan baseline    the statement with the index switched off, which reads every range
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLookup = "SELECT name, country FROM CountryIP WHERE ? BETWEEN begin_ip AND end_ip;";
constexpr const char* kScan = "SELECT name, country FROM CountryIP WHERE ? BETWEEN +begin_ip AND +end_ip;";

std::string Padded(uint64_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "%010llu", static_cast<unsigned long long>(address));
  return text;
}

sqlite3* Open(const std::string& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s: %s\n", file.c_str(), sqlite3_errmsg(db));
    std::exit(1);
  }
  return db;
}

// Runs the statement for one address; returns the rows seen.
int Run(sqlite3_stmt* stmt, const std::string& address, bool all_rows) {
  sqlite3_bind_text(stmt, 1, address.c_str(), -1, SQLITE_STATIC);
  int rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ++rows;
    sqlite3_column_text(stmt, 0);
    sqlite3_column_text(stmt, 1);
    if (!all_rows) break;
  }
  sqlite3_reset(stmt);
  return rows;
}

// Mean microseconds per lookup over the addresses, repeated until enough time has passed.
template <typename F>
double Measure(const std::vector<std::string>& addresses, F lookup, double min_seconds = 0.3) {
  size_t done = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    for (const auto& a : addresses) lookup(a);
    done += addresses.size();
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < min_seconds);
  return elapsed * 1e6 / static_cast<double>(done);
}

}  // namespace

int main(int argc, char** argv) {
  std::string file = std::string(BRISKO_BIN_DIR) + "/geoip.data";
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') file = argv[i];
  }
  sqlite3* db = Open(file);

  // Addresses inside ranges spread over the whole table.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  sqlite3_stmt* all = nullptr;
  sqlite3_prepare_v2(db, "SELECT begin_ip, end_ip FROM CountryIP", -1, &all, nullptr);
  while (sqlite3_step(all) == SQLITE_ROW) ranges.emplace_back(sqlite3_column_int64(all, 0), sqlite3_column_int64(all, 1));
  sqlite3_finalize(all);
  if (ranges.empty()) {
    std::fprintf(stderr, "%s holds no ranges\n", file.c_str());
    return 1;
  }
  std::mt19937_64 random(42);
  std::vector<std::string> hits;
  for (int i = 0; i < 1000; ++i) {
    auto [begin, end] = ranges[random() % ranges.size()];
    hits.push_back(Padded(begin + random() % (end - begin + 1)));
  }
  std::vector<std::string> few(hits.begin(), hits.begin() + 20);

  sqlite3_stmt* lookup = nullptr;
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(db, kLookup, -1, &lookup, nullptr);
  sqlite3_prepare_v2(db, kScan, -1, &scan, nullptr);

  double first = Measure(hits, [&](const std::string& a) { Run(lookup, a, false); });
  double own = Measure(hits, [&](const std::string& a) {
    sqlite3* c = Open(file);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(c, kLookup, -1, &s, nullptr);
    Run(s, a, false);
    sqlite3_finalize(s);
    sqlite3_close(c);
  });
  double miss_zero = Measure({Padded(0)}, [&](const std::string& a) { Run(lookup, a, true); });
  double miss_private = Measure({Padded(0xC0A80101)}, [&](const std::string& a) { Run(lookup, a, true); });
  double every = Measure(few, [&](const std::string& a) { Run(lookup, a, true); });
  double baseline = Measure(few, [&](const std::string& a) { Run(scan, a, true); });

  sqlite3_finalize(lookup);
  sqlite3_finalize(scan);
  sqlite3_close(db);

  std::printf("bench_geoip: %zu ranges in %s\n", ranges.size(), file.c_str());
  std::printf("%-18s %12s %14s\n", "lookup", "us/lookup", "vs scan");
  auto line = [&](const char* name, double us) { std::printf("%-18s %12.2f %13.4fx\n", name, us, us / baseline); };
  line("first row", first);
  line("open+first+close", own);
  line("miss 0.0.0.0", miss_zero);
  line("miss 192.168.1.1", miss_private);
  line("every row", every);
  line("scan baseline", baseline);
  return 0;
}
