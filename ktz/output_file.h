// Every file the `ktz` commands write goes through one writer.
//
// - `-` is standard output. Every write is checked.
// - A regular file (or a name that does not exist yet) is written under a
//   unique temporary name beside it, created exclusively, then flushed to the
//   disk, checked and moved into place. An existing file is replaced only
//   with `force`; until the move it is untouched, and a failure or an
//   interrupt (SIGINT, SIGTERM, SIGHUP, SIGPIPE) removes the temporary file.
// - A character device or a FIFO is written into, as any tool does, and so
//   are /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N, which name
//   the program's own open descriptors (on Windows: a device such as NUL or
//   CON, and a named pipe). A block device is written into only with
//   `force`. Nothing but a regular file is ever replaced.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace viradaz::ktz {

enum class OutputKind {
    kStandardOutput,  // "-"
    kFile,            // a regular file, or a new one: temporary file, then rename
    kDirect,          // a device, a FIFO or one of our descriptors: written into
};

// Where one output goes, decided before any work is done.
struct OutputTarget {
    std::string path;  // as the user gave it
    OutputKind kind = OutputKind::kFile;
    std::string finalPath;  // kFile: the name the file gets (a symlink's target)
    bool replaces = false;  // kFile: an existing file (or a dangling link) is replaced
    mode_t mode = 0;        // kFile with `replaces`: the permission bits to keep
    int descriptor = -1;    // kDirect: one of our descriptors to duplicate, else -1
    bool force = false;     // kFile: replace whatever is at finalPath when committing
    bool seekable() const { return kind == OutputKind::kFile; }
};

// The name used in messages: "standard output" for "-", else the path.
std::string outputName(const std::string& path);

// Decides where `path` goes and refuses, with the reason in `error`, what
// must not be written: a directory, an existing file without `force`, a
// block device without `force`, and any of `inputs` (files the command
// reads; "-" and names that do not exist are skipped).
bool planOutput(const std::string& path, bool force, const std::vector<std::string>& inputs,
                OutputTarget& target, std::string& error);

// One output being written. Not copyable or movable: the interrupt handler
// holds the temporary file's name while it exists.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // removes the temporary file unless committed

    // Creates the temporary file or opens the target.
    bool open(const OutputTarget& target, std::string& error);
    int fd() const { return fd_; }
    const OutputTarget& target() const { return target_; }

    // Writes all of `size` bytes (retrying short writes and interrupts).
    bool write(const void* data, size_t size, std::string& error);

    // Finishes the output: a temporary file is flushed to the disk, closed
    // and moved into place (refused, when not replacing, if another file has
    // appeared there meanwhile); an opened target is closed. Every step is
    // checked; after a failure nothing has been replaced.
    bool commit(std::string& error);

    // Abandons the output: the temporary file is removed.
    void discard();

private:
    void remember();
    void forget();

    OutputTarget target_;
    int fd_ = -1;
    std::string tempPath_;  // kFile: the temporary file while it exists
    int slot_ = -1;         // its entry in the interrupt handler's list
};

// Plans, opens, writes and commits `bytes` in one go.
bool writeOutput(const std::string& path, bool force, const std::vector<std::string>& inputs,
                 const std::string& bytes, std::string& error);

// Writes all of `size` bytes to a descriptor; false with errno set.
bool writeAll(int fd, const void* data, size_t size);

// Text for standard output, written in large pieces. The first failure is
// kept (with the system's reason) and later writes are skipped; `finish`
// writes the rest and reports.
class StdoutText {
public:
    void add(const std::string& text);
    void add(const char* text, size_t size);
    bool failed() const { return !error_.empty(); }
    // Writes what is buffered; false with the reason in `error`.
    bool finish(std::string& error);

private:
    void flush();
    std::string buffer_;
    std::string error_;
};

// Removes every temporary file still being written; async-signal-safe.
void removePendingFiles();

// Installs the handler that removes temporary files on SIGINT, SIGTERM,
// SIGHUP and SIGPIPE and then ends the program by that signal. Called by
// the first OutputFile::open; safe to call again.
void removeTemporaryFilesOnSignals();

}  // namespace viradaz::ktz
