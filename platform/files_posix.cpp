// Files on POSIX systems: reads and writes at an offset, and what a file
// looks like now (its device, inode, size and times).
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"

namespace viradaz::platform {

long long readAt(int fd, void* data, size_t size, int64_t offset) {
    return pread(fd, data, size, static_cast<off_t>(offset));
}

long long writeAt(int fd, const void* data, size_t size, int64_t offset) {
    return pwrite(fd, data, size, static_cast<off_t>(offset));
}

FileStamp stampOf(const std::string& path) {
    FileStamp s;
    struct stat st {};
    if (path == "-" || stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.device = static_cast<uint64_t>(st.st_dev);
    s.inode = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<int64_t>(st.st_size);
    s.modifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    s.changedNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

}  // namespace viradaz::platform
