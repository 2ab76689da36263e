#pragma once
// A small file made at its full size ahead of time and from then on only overwritten in
// place: a write to it needs no new room on the disk, so it can keep a few bytes when the
// disk has filled up since. On a copy-on-write file system (btrfs) the file is marked
// no-copy-on-write before its first byte, so that an overwrite too needs no new room; one made
// without the mark is made again.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace platform {

// Makes `file` at least `size` bytes long, the new bytes zeros written out (not a hole, which
// would take its room only when written), readable by the user alone, and syncs it. 0 when it
// stands, else the error number (ENOSPC, EROFS, ...).
int PresetFile(const std::filesystem::path& file, size_t size);

// Writes `bytes` over the file from `offset` and syncs it; never past the file's end. 0 when
// done, else the error number (ENOENT when the file is missing, EFBIG past its end).
int OverwriteInPlace(const std::filesystem::path& file, size_t offset, std::string_view bytes);

// The same for `file` in the folder open as `folder`, wherever that folder stands now (a
// relative name; AT_FDCWD: the working folder).
int PresetFile(int folder, const std::filesystem::path& file, size_t size);
int OverwriteInPlace(int folder, const std::filesystem::path& file, size_t offset, std::string_view bytes);

}  // namespace platform
