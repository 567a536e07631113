// Loading a module file for the programs: the file's bytes as one image,
// then validation, with a distinct outcome for every way it can fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace viradaz {

enum class LoadStatus {
    kOk,
    kCannotOpen,   // open failed (the shell prints "Can't open %s\n")
    kEmpty,        // the file holds no bytes
    kReadFailed,   // size query or read failed, or the file changed size while read
    kOutOfMemory,  // the image could not be allocated or mapped
    kInvalid,      // the bytes are not a valid module (reason from validateModule)
};

struct LoadResult {
    LoadStatus status = LoadStatus::kOk;
    std::string reason;   // one line without the path; empty when ok
    uint64_t offset = 0;  // for kInvalid: the byte offset the reason names
    bool ok() const { return status == LoadStatus::kOk; }
};

// The bytes of a module file, read-only. A regular file is mapped, so that
// looking at a module costs no copy of it; anything else (standard input, a
// pipe, a device) is read into memory. Move-only; the mapping or the memory
// is released with the image.
class ModuleImage {
public:
    ModuleImage() = default;
    ModuleImage(const ModuleImage&) = delete;
    ModuleImage& operator=(const ModuleImage&) = delete;
    ModuleImage(ModuleImage&& other) noexcept;
    ModuleImage& operator=(ModuleImage&& other) noexcept;
    ~ModuleImage();

    const uint8_t* data() const { return mapped_ ? mapped_ : buffer_.data(); }
    size_t size() const { return mapped_ ? mappedSize_ : buffer_.size(); }
    bool empty() const { return size() == 0; }
    bool mapped() const { return mapped_ != nullptr; }
    void clear();

private:
    friend LoadResult loadModuleInput(int fd, ModuleImage& image);
    const uint8_t* mapped_ = nullptr;  // the read-only mapping, or null
    size_t mappedSize_ = 0;            // its length in bytes
    std::vector<uint8_t> buffer_;      // the bytes read, when not mapped
};

// Reads the file at `path` into `image` (replacing its contents) and
// validates it. The bytes are a copy that later changes to the file cannot
// reach, as a player that holds them for a long time needs. On failure
// `image` is left empty. `path` is always a file name ("-" too).
LoadResult loadModuleFile(const std::string& path, std::vector<uint8_t>& image);

// The same into a ModuleImage: a regular file is mapped instead of copied.
LoadResult loadModuleFile(const std::string& path, ModuleImage& image);

// The same from an open descriptor (left open), for standard input.
LoadResult loadModuleInput(int fd, ModuleImage& image);

// "PATH: REASON", the one-line form the tools print.
std::string describeLoadFailure(const std::string& path, const LoadResult& result);

}  // namespace viradaz
