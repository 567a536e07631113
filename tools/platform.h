// The few things ktz does differently on Windows and on POSIX systems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace viradaz::ktz {

// Standard input, output and error in binary mode where text mode would
// change line breaks (Windows), so that `-` streams carry their bytes as
// they are; on Windows a console standard error also learns escape
// sequences, for the progress lines, until the program ends.
void binaryStandardStreams();

// Whether `fd` is a terminal that understands the escape sequences of the
// progress lines, and its width in columns (0 when unknown).
bool escapeTerminal(int fd);
int terminalColumns(int fd);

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

// The calling thread below the normal priority, so that it yields to the
// sound and to the keys.
void lowerThreadPriority();

}  // namespace viradaz::ktz
