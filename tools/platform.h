// The few things ktz does differently on Windows and on POSIX systems.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace viradaz::ktz
