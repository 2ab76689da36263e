#pragma once
// Whether a file may have changed since a caller last asked, from the kernel's change
// notices for the file's folder. Exact where file times are coarse, and costs one read of
// the notices instead of a stat. Where notices cannot be had, every question says yes.
#include <cstdint>
#include <filesystem>

namespace platform {

// `mark` is the caller's own (0 before the first question, which always says yes).
bool FileMayHaveChanged(const std::filesystem::path& file, uint64_t& mark);

}  // namespace platform
