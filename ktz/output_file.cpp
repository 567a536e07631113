#include "ktz/output_file.h"

#if defined(_WIN32)
#include <windows.h>
// windows.h first: io.h uses its types.
#include <io.h>
#endif
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace viradaz::ktz {

namespace {

// Temporary files that exist right now, so that an interrupt removes them.
// A slot holds the path's characters while its file exists; the handler
// only unlinks.
constexpr int kPendingSlots = 1024;
std::atomic<const char*> pendingFiles[kPendingSlots];

#if defined(_WIN32)
// Files are opened in binary mode, and descriptors are not inherited anyway.
constexpr int kCloseOnExec = O_BINARY;
constexpr int kNoFollow = 0;
constexpr int kNameMax = 255;

// Ctrl-C, Ctrl-Break, the console closed: the files go, then the default
// handler ends the program.
BOOL WINAPI removePendingOnControl(DWORD) {
    removePendingFiles();
    return FALSE;
}

// A control event's handler runs on a thread of its own beside the program:
// nothing to block.
struct SignalBlock {
    SignalBlock() {}
};

// The system's reason for a failed call, in one line.
std::string systemReason(DWORD code) {
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) --n;
    return n > 0 ? std::string(text, n) : "error " + std::to_string(code);
}

// Whether two paths name the same file: the volume and the file's index.
bool samePath(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION info[2]{};
    const std::string* paths[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        HANDLE h = CreateFileA(paths[i]->c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        const BOOL ok = GetFileInformationByHandle(h, &info[i]);
        CloseHandle(h);
        if (!ok) return false;
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh &&
           info[0].nFileIndexLow == info[1].nFileIndexLow;
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// Whether `path` names a character device (NUL, CON, a serial port) or a
// pipe, which are written into as a character device or a FIFO is elsewhere.
// A pipe is known by its name: opening one would take up one of its instances.
bool isDevice(const std::string& path) {
    if (path.size() > 9 && isSeparator(path[0]) && isSeparator(path[1]) && path[2] == '.' &&
        isSeparator(path[3]) && _strnicmp(path.c_str() + 4, "pipe", 4) == 0 && isSeparator(path[8]))
        return true;
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool device = GetFileType(h) == FILE_TYPE_CHAR;
    CloseHandle(h);
    return device;
}
#else
constexpr int kCloseOnExec = O_CLOEXEC;
constexpr int kNoFollow = O_NOFOLLOW;
constexpr int kNameMax = NAME_MAX;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void removePendingAndRaise(int sig) {
    removePendingFiles();
    // The handler was reset to the default on entry (SA_RESETHAND); the
    // signal is delivered again as soon as the handler returns.
    raise(sig);
}

// Blocks the cleanup signals for the life of the guard, so that a file is
// never created without being in the list.
struct SignalBlock {
    sigset_t old;
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kCleanupSignals) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

bool isSeparator(char c) {
    return c == '/';
}
#endif

std::string reason(const char* what, int code) {
    return std::string(what) + ": " + std::strerror(code);
}

// The descriptor a path names when it is one of the program's own, or -1.
int ownDescriptor(const std::string& path) {
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t n = std::strlen(prefix);
        if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() > n + 9) continue;
        int fd = 0;
        for (size_t i = n; i < path.size(); ++i) {
            if (path[i] < '0' || path[i] > '9') return -1;
            fd = fd * 10 + (path[i] - '0');
        }
        return fd;
    }
    return -1;
}

#if !defined(_WIN32)
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
#endif

// Where the last separator is: '/', and on Windows '\\' and a drive's colon.
size_t lastSeparator(const std::string& path) {
    for (size_t i = path.size(); i > 0; --i) {
        if (isSeparator(path[i - 1])) return i - 1;
#if defined(_WIN32)
        if (i == 2 && path[1] == ':') return 1;
#endif
    }
    return std::string::npos;
}

std::string parentOf(const std::string& path) {
    const size_t slash = lastSeparator(path);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
#if defined(_WIN32)
    if (path[slash] == ':' || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
#endif
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = lastSeparator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name in directory `dir` as parentOf gives it.
std::string inDirectory(const std::string& dir, const std::string& name) {
    if (!dir.empty() && (isSeparator(dir.back()) || dir.back() == ':')) return dir + name;
    return dir + "/" + name;
}

void syncDirectory(const std::string& dir) {
#if defined(_WIN32)
    static_cast<void>(dir);  // a moved file's directory entry is written through by the move
#else
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);  // best effort: some file systems cannot sync a directory
    close(fd);
#endif
}

}  // namespace

void removePendingFiles() {
    for (auto& slot : pendingFiles) {
        const char* path = slot.load();
        if (path) unlink(path);
    }
}

void removeTemporaryFilesOnSignals() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
#if defined(_WIN32)
    SetConsoleCtrlHandler(removePendingOnControl, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = removePendingAndRaise;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : kCleanupSignals) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        // A signal the caller chose to ignore stays ignored (nohup, a shell
        // that ignores SIGPIPE).
        if (old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
#endif
}

std::string outputName(const std::string& path) {
    return path == "-" ? "standard output" : path;
}

bool writeAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

#if !defined(_WIN32)
// A symbolic link at the output's name: a link to nothing is replaced
// itself (with --force); otherwise the new file takes the place of the file
// the link points to, so that the link keeps pointing at it. Returns false
// with `error` set, or true with `st` the file's status and `done` set when
// the plan is complete.
bool planThroughLink(const std::string& path, bool force, OutputTarget& target, struct stat& st,
                     bool& done, std::string& error) {
    struct stat to {};
    if (stat(path.c_str(), &to) != 0) {
        if (!force) {
            error = "already exists, a symbolic link to a missing file (use --force to overwrite)";
            return false;
        }
        target.kind = OutputKind::kFile;
        target.replaces = true;  // with the permissions of a new file
        done = true;
        return true;
    }
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved) {
        target.finalPath = resolved;
        std::free(resolved);
    }
    st = to;
    return true;
}
#endif

// Whether `path`, an existing regular file of status `st`, is one of the
// command's inputs; the message in `error` when it is.
bool isAnInput(const std::string& path, const struct stat& st,
               const std::vector<std::string>& inputs, std::string& error) {
    for (const std::string& input : inputs) {
        struct stat in {};
        if (input == "-" || stat(input.c_str(), &in) != 0) continue;
#if defined(_WIN32)
        static_cast<void>(st);
        if (samePath(input, path)) {
#else
        if (sameFile(in, st)) {
#endif
            error = input == path ? "is an input of this command; it would be overwritten"
                                  : "is " + input + ", an input of this command";
            return true;
        }
    }
    return false;
}

// The plan for an existing file of status `st` (links followed).
bool planExisting(const std::string& path, const struct stat& st, bool force,
                  const std::vector<std::string>& inputs, OutputTarget& target,
                  std::string& error) {
    if (S_ISDIR(st.st_mode)) {
        error = "is a directory, not a file name";
        return false;
    }
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        target.kind = OutputKind::kDirect;
        return true;
    }
    if (S_ISBLK(st.st_mode)) {
        if (!force) {
            error = "is a block device (use --force to write into it)";
            return false;
        }
        target.kind = OutputKind::kDirect;
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "is not a regular file, a device or a FIFO";
        return false;
    }
    if (isAnInput(path, st, inputs, error)) return false;
    if (!force) {
        error = "already exists (use --force to overwrite)";
        return false;
    }
    target.kind = OutputKind::kFile;
    target.replaces = true;
    target.mode = st.st_mode & 07777;
    return true;
}

}  // namespace

bool planOutput(const std::string& path, bool force, const std::vector<std::string>& inputs,
                OutputTarget& target, std::string& error) {
    target = {};
    target.path = path;
    target.force = force;
    if (path == "-") {
        target.kind = OutputKind::kStandardOutput;
        return true;
    }
    if (path.empty() || isSeparator(path.back())) {
        error = "is a directory, not a file name";
        return false;
    }
    target.descriptor = ownDescriptor(path);
    if (target.descriptor >= 0) {
        target.kind = OutputKind::kDirect;
        return true;
    }
    struct stat st {};
#if defined(_WIN32)
    if (isDevice(path)) {
        target.kind = OutputKind::kDirect;
        return true;
    }
    // Links are followed as any program follows them.
    if (stat(path.c_str(), &st) != 0) {
#else
    if (lstat(path.c_str(), &st) != 0) {
#endif
        if (errno != ENOENT) {
            error = reason("cannot create the file", errno);
            return false;
        }
        target.kind = OutputKind::kFile;
        target.finalPath = path;
        return true;
    }
    target.finalPath = path;
#if !defined(_WIN32)
    if (S_ISLNK(st.st_mode)) {
        bool done = false;
        if (!planThroughLink(path, force, target, st, done, error)) return false;
        if (done) return true;
    }
#endif
    return planExisting(path, st, force, inputs, target, error);
}

OutputFile::~OutputFile() {
    discard();
}

void OutputFile::remember() {
    for (int i = 0; i < kPendingSlots; ++i) {
        const char* expected = nullptr;
        if (pendingFiles[i].compare_exchange_strong(expected, tempPath_.c_str())) {
            slot_ = i;
            return;
        }
    }
}

void OutputFile::forget() {
    if (slot_ >= 0) pendingFiles[slot_].store(nullptr);
    slot_ = -1;
}

bool OutputFile::open(const OutputTarget& target, std::string& error) {
    discard();
    target_ = target;
    switch (target.kind) {
        case OutputKind::kStandardOutput:
#if defined(_WIN32)
            if (_get_osfhandle(STDOUT_FILENO) == -1) {
                errno = EBADF;
#else
            if (fcntl(STDOUT_FILENO, F_GETFD) < 0) {
#endif
                error = reason("cannot write", errno);
                return false;
            }
            fd_ = STDOUT_FILENO;
            return true;
        case OutputKind::kDirect:
#if defined(_WIN32)
            fd_ = target.descriptor >= 0 ? _dup(target.descriptor)
                                         : ::open(target.path.c_str(), O_WRONLY | O_BINARY);
#else
            fd_ = target.descriptor >= 0
                      ? fcntl(target.descriptor, F_DUPFD_CLOEXEC, 0)
                      : ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
#endif
            if (fd_ < 0) {
                error = reason("cannot write", errno);
                return false;
            }
            return true;
        case OutputKind::kFile:
            break;
    }
    removeTemporaryFilesOnSignals();
    const std::string dir = parentOf(target.finalPath);
    std::string base = baseOf(target.finalPath);
    if (base.size() > kNameMax - 9) base.resize(kNameMax - 9);
#if defined(_WIN32)
    [[maybe_unused]] const bool keepMode = false;  // a new file gets its directory's permissions
    const int mode = _S_IREAD | _S_IWRITE;
#else
    const bool keepMode = target.replaces && target.mode != 0;
    const mode_t mode = keepMode ? target.mode : 0666;
#endif
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::mt19937 pick(device());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = inDirectory(dir, "." + base + ".");
        for (int i = 0; i < 6; ++i) name += kLetters[pick() % (sizeof kLetters - 1)];
        SignalBlock block;
        // O_EXCL: never an existing file, and never through a link planted
        // at the name. Readable too: some formats are finished by reading
        // back what was written.
        fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | kCloseOnExec | kNoFollow, mode);
        if (fd_ >= 0) {
            tempPath_ = name;
            remember();
#if !defined(_WIN32)
            // The permissions of the file replaced, whatever the umask.
            if (keepMode) fchmod(fd_, mode);
#endif
            return true;
        }
        if (errno != EEXIST) break;
    }
    error = reason("cannot create the file", errno);
    return false;
}

bool OutputFile::write(const void* data, size_t size, std::string& error) {
    if (writeAll(fd_, data, size)) return true;
    error = reason("cannot write", errno);
    return false;
}

bool OutputFile::commit(std::string& error) {
    switch (target_.kind) {
        case OutputKind::kStandardOutput:
            fd_ = -1;
            return true;
        case OutputKind::kDirect: {
            const int rc = close(fd_);
            fd_ = -1;
            if (rc != 0 && errno != EINTR) {
                error = reason("cannot write", errno);
                return false;
            }
            return true;
        }
        case OutputKind::kFile:
            break;
    }
#if defined(_WIN32)
    if (_commit(fd_) != 0) {
#else
    if (fsync(fd_) != 0 && errno != EINVAL) {
#endif
        error = reason("cannot write", errno);
        return false;
    }
    const int rc = close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) {
        error = reason("cannot write", errno);
        return false;
    }
    const std::string& to = target_.finalPath;
#if defined(_WIN32)
    // One move, which refuses an existing file unless replacing is asked for.
    const DWORD how = MOVEFILE_WRITE_THROUGH | (target_.force ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExA(tempPath_.c_str(), to.c_str(), how)) {
        const DWORD code = GetLastError();
        if (!target_.force && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS))
            error = "already exists (use --force to overwrite)";
        else
            error = (target_.force ? "cannot replace the file: " : "cannot create the file: ") +
                    systemReason(code);
        return false;
    }
#else
    if (target_.force) {
        if (std::rename(tempPath_.c_str(), to.c_str()) != 0) {
            error = reason("cannot replace the file", errno);
            return false;
        }
    } else if (link(tempPath_.c_str(), to.c_str()) == 0) {
        unlink(tempPath_.c_str());
    } else if (errno == EEXIST) {
        error = "already exists (use --force to overwrite)";
        return false;
    } else {
        // A file system without hard links: check, then move.
        struct stat st {};
        if (lstat(to.c_str(), &st) == 0) {
            error = "already exists (use --force to overwrite)";
            return false;
        }
        if (std::rename(tempPath_.c_str(), to.c_str()) != 0) {
            error = reason("cannot create the file", errno);
            return false;
        }
    }
#endif
    forget();
    tempPath_.clear();
    syncDirectory(parentOf(to));
    return true;
}

void OutputFile::discard() {
    if (fd_ >= 0 && target_.kind != OutputKind::kStandardOutput) close(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) {
        unlink(tempPath_.c_str());
        forget();
        tempPath_.clear();
    }
}

bool writeOutput(const std::string& path, bool force, const std::vector<std::string>& inputs,
                 const std::string& bytes, std::string& error) {
    OutputTarget target;
    if (!planOutput(path, force, inputs, target, error)) return false;
    OutputFile out;
    return out.open(target, error) && out.write(bytes.data(), bytes.size(), error) &&
           out.commit(error);
}

void StdoutText::add(const std::string& text) {
    add(text.data(), text.size());
}

void StdoutText::add(const char* text, size_t size) {
    if (failed()) return;
    buffer_.append(text, size);
    if (buffer_.size() >= 65536) flush();
}

void StdoutText::flush() {
    if (!failed() && !buffer_.empty() && !writeAll(STDOUT_FILENO, buffer_.data(), buffer_.size()))
        error_ = std::strerror(errno);
    buffer_.clear();
}

bool StdoutText::finish(std::string& error) {
    std::fflush(stdout);
    flush();
    if (!failed()) return true;
    error = "cannot write: " + error_;
    return false;
}

}  // namespace viradaz::ktz
