/*
 * Implements the same small set of terminal, file and thread functions twice, once on the Windows
 * API and once on POSIX calls; the preprocessor picks one half. On Windows,
 * binaryStandardStreams() must run before escapeTerminal() is asked about standard error, because
 * it sets the flag that answer depends on. The POSIX half keeps no state.
 */
#include "tools/platform.h"

#if defined(_WIN32)
#include <windows.h>
// windows.h first: io.h uses its types.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#else
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace viradaz::ktz {

#if defined(_WIN32)

namespace {

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
// Defined here for Windows headers that do not have the flag.
constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;
#endif

// Written once by binaryStandardStreams(), then read by escapeTerminal() and the exit handler.
DWORD savedErrorMode = 0;
bool errorModeChanged = false;
bool errorEscapes = false;

void restoreErrorMode() {
    if (errorModeChanged) SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), savedErrorMode);
}

// GetConsoleMode fails for files and pipes, so a redirected stream gives null here.
HANDLE consoleOf(int fd) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) ? h : nullptr;
}

}  // namespace

void binaryStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error && error != INVALID_HANDLE_VALUE && GetConsoleMode(error, &savedErrorMode)) {
        // If the console already handles escapes, its mode is left alone and there is nothing to
        // restore at exit.
        if (savedErrorMode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
            errorEscapes = true;
        } else if (SetConsoleMode(error, savedErrorMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
            errorEscapes = errorModeChanged = true;
            // The console outlives the program, so the mode it had before is put back at exit.
            std::atexit(restoreErrorMode);
        }
    }
}

bool escapeTerminal(int fd) {
    HANDLE h = consoleOf(fd);
    // For standard error being a console is not enough: switching on escapes must also have
    // worked.
    return h && (fd != 2 || errorEscapes);
}

int terminalColumns(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    HANDLE h = consoleOf(fd);
    if (!h || !GetConsoleScreenBufferInfo(h, &info)) return 0;
    // Both edges are inclusive: 0 to 79 is 80 columns. The window is measured, not the buffer,
    // which can be wider.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// _read works at the current file offset, so that is noted, moved and put back after the read,
// even a failed one. If a seek fails first, nothing is read.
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

// A stamp counts as existing only when both queries succeed; otherwise it keeps its defaults.
FileStamp stampOf(const std::string& path) {
    FileStamp s;
    if (path == "-") return s;
    // Opened for no access at all: only to ask what it is; a directory too.
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return s;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO times{};
    // The second query is needed for the change time, which the first does not give.
    if (GetFileInformationByHandle(h, &info) &&
        GetFileInformationByHandleEx(h, FileBasicInfo, &times, sizeof times)) {
        s.exists = true;
        s.device = info.dwVolumeSerialNumber;
        // The file index comes in two 32-bit halves: high 1 and low 2 make 4294967298.
        s.inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
        s.size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
        s.modifiedNs = nanoseconds(times.LastWriteTime);
        s.changedNs = nanoseconds(times.ChangeTime);
    }
    CloseHandle(h);
    return s;
}

void lowerThreadPriority() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

#else

// POSIX streams have no text mode, so there is nothing to switch.
void binaryStandardStreams() {}

bool escapeTerminal(int fd) {
    return isatty(fd) != 0;
}

int terminalColumns(int fd) {
    winsize ws{};
    // The call fails when fd is no terminal, which gives 0 for an unknown width.
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
    return 0;
}

long long readAt(int fd, void* data, size_t size, int64_t offset) {
    // pread takes the offset itself and leaves the file's own alone. It may return fewer bytes
    // than asked, so callers must look at the count.
    return pread(fd, data, size, static_cast<off_t>(offset));
}

long long writeAt(int fd, const void* data, size_t size, int64_t offset) {
    return pwrite(fd, data, size, static_cast<off_t>(offset));
}

FileStamp stampOf(const std::string& path) {
    FileStamp s;
    struct stat st {};
    // stat follows symbolic links, so the stamp describes the target and changes when a link is
    // pointed at another file.
    if (path == "-" || stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.device = static_cast<uint64_t>(st.st_dev);
    s.inode = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<int64_t>(st.st_size);
    // Seconds are widened before multiplying: 2 s and 5 ns give 2000000005.
    s.modifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    // The status change time also moves when the modification time is set back by hand, so such an
    // edit still shows.
    s.changedNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

void lowerThreadPriority() {
    // Linux keeps a nice value for each thread, so passing the thread id lowers this thread and
    // not the whole process. The result is ignored: on failure the thread just keeps its priority.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, tid, 10);
}

#endif

}  // namespace viradaz::ktz
