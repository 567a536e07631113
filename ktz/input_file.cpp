#include "ktz/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(_WIN32)
// No CR LF translation, and descriptors are not inherited anyway.
constexpr int kInputFlags = O_RDONLY | O_BINARY;
#else
constexpr int kInputFlags = O_RDONLY | O_CLOEXEC;
#endif

#include <cerrno>
#include <cstring>
#include <new>

namespace viradaz::ktz {

namespace {

std::string sizeText(size_t bytes) {
    return std::to_string(bytes >> 20) + " MB";
}

}  // namespace

std::string inputName(const std::string& path) {
    return path == "-" ? "standard input" : path;
}

LoadResult loadModule(const std::string& path, ModuleImage& image) {
    if (path == "-") return loadModuleInput(STDIN_FILENO, image);
    return loadModuleFile(path, image);
}

bool readInput(const std::string& path, size_t limit, std::string& bytes, std::string& error) {
    bytes.clear();
    const bool standardInput = path == "-";
    const int fd = standardInput ? STDIN_FILENO : open(path.c_str(), kInputFlags);
    if (fd < 0) {
        error = std::string("cannot open the file: ") + std::strerror(errno);
        return false;
    }
    struct Closer {
        int fd;
        bool keep;
        ~Closer() {
            if (!keep) close(fd);
        }
    } closer{fd, standardInput};
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error = std::string("cannot query the file: ") + std::strerror(errno);
        return false;
    }
    if (!standardInput && !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "is a directory, not a file" : "not a regular file";
        return false;
    }
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
        error = "larger than " + sizeText(limit);
        return false;
    }
    try {
        if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
        char piece[65536];
        for (;;) {
            const ssize_t n = read(fd, piece, sizeof piece);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = std::string("cannot read the file: ") + std::strerror(errno);
                return false;
            }
            if (n == 0) break;
            if (bytes.size() + static_cast<size_t>(n) > limit) {
                error = "larger than " + sizeText(limit);
                return false;
            }
            bytes.append(piece, static_cast<size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        error = "not enough memory to read it";
        return false;
    }
    return true;
}

}  // namespace viradaz::ktz
