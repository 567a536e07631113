// Files as the programs need them beyond the C library: reads and writes at
// an offset that leave the file offset alone, and a stamp of how a file looks
// now, to notice changes. files_posix.cpp and files_windows.cpp hold the two
// forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace viradaz::platform {

// Reads or writes `size` bytes at `offset` without moving the file offset;
// the bytes done, or -1 with errno set.
long long readAt(int fd, void* data, size_t size, int64_t offset);
long long writeAt(int fd, const void* data, size_t size, int64_t offset);

// How a file looked when it was read, to notice changes: the file itself
// (its device and inode; on Windows its volume and file index), its size and
// the times it was last written and changed, in nanoseconds.
struct FileStamp {
    bool exists = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    bool operator==(const FileStamp&) const = default;
};
// The file at `path` now; a stamp that does not exist when it cannot be read.
FileStamp stampOf(const std::string& path);

}  // namespace viradaz::platform
