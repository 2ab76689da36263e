#pragma once
// The delivered reference files (built into BRISKO_BIN_DIR), copied into a benchmark's
// application folder.
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace benchdata {

// False, with the reason on stderr, when one cannot be copied.
inline bool CopyReferenceFiles(const std::filesystem::path& appFolder) {
  for (const char* file : {"countries.data", "geoip.data", "dictionary.data", "obfuscated.data"}) {
    std::error_code ec;
    std::filesystem::copy_file(std::filesystem::path(BRISKO_BIN_DIR) / file, appFolder / file,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "cannot copy %s from %s: %s\n", file, BRISKO_BIN_DIR, ec.message().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace benchdata
