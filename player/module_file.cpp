#include "player/module_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#endif

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "player/file_name.h"
#include "player/module.h"

namespace viradaz {

namespace {

#if defined(_WIN32)
// Descriptors are opened in binary mode (no CR LF translation) and are not
// inherited anyway.
constexpr int kOpenFlags = O_RDONLY | O_BINARY;
#else
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC;
#endif

LoadResult failure(LoadStatus status, std::string reason) {
    LoadResult r;
    r.status = status;
    r.reason = std::move(reason);
    return r;
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

constexpr uint64_t kMaxImage = std::numeric_limits<uint32_t>::max();
constexpr size_t kReadPiece = 65536;

std::string tooLarge(uint64_t size) {
    return "the file is " + std::to_string(size) + " bytes; a module must be smaller than 4 GiB";
}

// Reads up to `want` bytes, retrying after interrupts; the bytes read, or -1.
ssize_t readSome(int fd, uint8_t* to, size_t want) {
    size_t got = 0;
    while (got < want) {
        const ssize_t n = read(fd, to + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Reads everything from `fd` into `out`. A regular file of `expected` bytes
// is read in one piece of its size (the image is allocated once); whatever
// follows (a file that grew, a pipe, a file that reports no size) in pieces.
LoadResult readAll(int fd, uint64_t expected, std::vector<uint8_t>& out) {
    out.clear();
    try {
        if (expected > 0) {
            out.resize(static_cast<size_t>(expected));
            const ssize_t got = readSome(fd, out.data(), out.size());
            if (got < 0) {
                const int code = errno;
                out = {};
                return failure(LoadStatus::kReadFailed,
                               std::string("read failed: ") + std::strerror(code));
            }
            if (static_cast<uint64_t>(got) < expected) {
                out = {};
                return failure(LoadStatus::kReadFailed, "the file ended after " +
                                                            std::to_string(got) + " of " +
                                                            std::to_string(expected) + " bytes");
            }
        }
        uint8_t piece[kReadPiece];
        for (;;) {
            const ssize_t got = readSome(fd, piece, sizeof piece);
            if (got < 0) {
                const int code = errno;
                const size_t have = out.size();
                out = {};
                return failure(
                    LoadStatus::kReadFailed,
                    "read failed after " + std::to_string(have) + " bytes: " + std::strerror(code));
            }
            if (got == 0) break;
            out.insert(out.end(), piece, piece + got);
            if (out.size() > kMaxImage) {
                const size_t have = out.size();
                out = {};
                return failure(LoadStatus::kInvalid, tooLarge(have));
            }
        }
    } catch (const std::bad_alloc&) {
        const size_t have = out.size();
        out = {};
        return failure(LoadStatus::kOutOfMemory,
                       "not enough memory for " +
                           std::to_string(expected > have ? expected : have) + " bytes");
    } catch (const std::length_error&) {
        out = {};
        return failure(LoadStatus::kOutOfMemory, "not enough memory for the file");
    }
    return {};
}

// The first bytes of a text file: printable characters, tabs and line breaks.
bool looksLikeText(const uint8_t* data, size_t size) {
    const size_t n = size < 64 ? size : 64;
    if (n < 4) return false;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = data[i];
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
        if (c == 0x7F) return false;
    }
    return true;
}

LoadResult validate(const uint8_t* data, size_t size) {
    if (size == 0) return failure(LoadStatus::kEmpty, "the file is empty");
    const ModuleCheck check = validateModule(data, size);
    if (check.ok) return {};
    // A module starts with a small time division, so its first bytes hold
    // zeros; a song, a bank or any other text file does not.
    if (looksLikeText(data, size))
        return failure(LoadStatus::kInvalid, "not a KTZ module (this looks like a text file)");
    LoadResult r = failure(LoadStatus::kInvalid, check.reason);
    r.offset = check.offset;
    return r;
}

#if defined(_WIN32)
// The file opened by its UTF-16 name (file_name.h), whatever code page the
// process has.
int openForReading(const std::string& path) {
    return _wopen(wideName(path).c_str(), kOpenFlags);
}

bool isDirectory(const std::string& path) {
    struct _stat64 st {};
    return _wstat64(wideName(path).c_str(), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR;
}
#endif

// Opens `path` for reading; the descriptor is -1 after a failure. On
// Windows a path in UTF-8 is opened by its UTF-16 name, any other in the
// system's code page.
LoadResult openFile(const std::string& path, Descriptor& file) {
#if defined(_WIN32)
    file.fd = openForReading(path);
    // A directory cannot be opened there at all: say what it is, as elsewhere.
    if (file.fd < 0 && errno == EACCES && isDirectory(path))
        return failure(LoadStatus::kReadFailed, "read failed: is a directory");
#else
    file.fd = open(path.c_str(), kOpenFlags);
#endif
    if (file.fd < 0)
        return failure(LoadStatus::kCannotOpen,
                       std::string("cannot open the file: ") + std::strerror(errno));
    return {};
}

LoadResult query(int fd, struct stat& st) {
    if (fstat(fd, &st) != 0)
        return failure(LoadStatus::kReadFailed,
                       std::string("cannot query the file: ") + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return failure(LoadStatus::kReadFailed, "read failed: is a directory");
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxImage)
        return failure(LoadStatus::kInvalid, tooLarge(static_cast<uint64_t>(st.st_size)));
    return {};
}

}  // namespace

LoadResult loadModuleFile(const std::string& path, std::vector<uint8_t>& image) {
    image.clear();
    Descriptor file{-1};
    struct stat st {};
    LoadResult r = openFile(path, file);
    if (r.ok()) r = query(file.fd, st);
    if (r.ok())
        r = readAll(file.fd, S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0, image);
    if (r.ok()) r = validate(image.data(), image.size());
    if (!r.ok()) image = {};
    return r;
}

LoadResult loadModuleInput(int fd, ModuleImage& image) {
    image.clear();
    struct stat st {};
    LoadResult r = query(fd, st);
    if (r.ok())
        r = readAll(fd, S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0, image.bytes_);
    if (r.ok()) r = validate(image.data(), image.size());
    if (!r.ok()) image.clear();
    return r;
}

LoadResult loadModuleFile(const std::string& path, ModuleImage& image) {
    image.clear();
    Descriptor file{-1};
    const LoadResult r = openFile(path, file);
    if (!r.ok()) return r;
    return loadModuleInput(file.fd, image);
}

std::string describeLoadFailure(const std::string& path, const LoadResult& result) {
    return path + ": " + result.reason;
}

}  // namespace viradaz
