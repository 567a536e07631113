// Files on Windows: reads and writes at an offset, and what a file looks
// like now (its volume, index, size and times).
#include <windows.h>
// windows.h first: io.h uses its types.
#include <io.h>

#include <cstdio>

#include "platform/files.h"

namespace viradaz::platform {

long long readAt(int fd, void* data, size_t size, int64_t offset) {
    const long long was = _lseeki64(fd, 0, SEEK_CUR);
    if (was < 0 || _lseeki64(fd, offset, SEEK_SET) < 0) return -1;
    const int got = _read(fd, data, static_cast<unsigned>(size));
    _lseeki64(fd, was, SEEK_SET);
    return got;
}

long long writeAt(int fd, const void* data, size_t size, int64_t offset) {
    const long long was = _lseeki64(fd, 0, SEEK_CUR);
    if (was < 0 || _lseeki64(fd, offset, SEEK_SET) < 0) return -1;
    const int put = _write(fd, data, static_cast<unsigned>(size));
    _lseeki64(fd, was, SEEK_SET);
    return put;
}

namespace {

// A file time (100 ns steps since 1601) in nanoseconds.
int64_t nanoseconds(LARGE_INTEGER t) {
    return t.QuadPart * 100;
}

}  // namespace

FileStamp stampOf(const std::string& path) {
    FileStamp s;
    if (path == "-") return s;
    // Opened for no access at all: only to ask what it is; a directory too.
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return s;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO times{};
    if (GetFileInformationByHandle(h, &info) &&
        GetFileInformationByHandleEx(h, FileBasicInfo, &times, sizeof times)) {
        s.exists = true;
        s.device = info.dwVolumeSerialNumber;
        s.inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
        s.size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
        s.modifiedNs = nanoseconds(times.LastWriteTime);
        s.changedNs = nanoseconds(times.ChangeTime);
    }
    CloseHandle(h);
    return s;
}

}  // namespace viradaz::platform
