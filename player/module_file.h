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
    kOutOfMemory,  // the image could not be allocated
    kInvalid,      // the bytes are not a valid module (reason from validateModule)
};

struct LoadResult {
    LoadStatus status = LoadStatus::kOk;
    std::string reason;   // one line without the path; empty when ok
    uint64_t offset = 0;  // for kInvalid: the byte offset the reason names
    bool ok() const { return status == LoadStatus::kOk; }
};

// The bytes of a module file, read into memory: a private copy, so that the
// bytes validated are the bytes used, whatever another program does to the
// file meanwhile (rewrites it in place, shortens it). Move-only.
class ModuleImage {
public:
    ModuleImage() = default;
    ModuleImage(const ModuleImage&) = delete;
    ModuleImage& operator=(const ModuleImage&) = delete;
    ModuleImage(ModuleImage&&) noexcept = default;
    ModuleImage& operator=(ModuleImage&&) noexcept = default;

    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    void clear() { bytes_ = {}; }

private:
    friend LoadResult loadModuleInput(int fd, ModuleImage& image);
    std::vector<uint8_t> bytes_;
};

// Reads the file at `path` into `image` (replacing its contents) and
// validates it. The bytes are a copy that later changes to the file cannot
// reach, as a player that holds them for a long time needs. On failure
// `image` is left empty. `path` is always a file name ("-" too).
LoadResult loadModuleFile(const std::string& path, std::vector<uint8_t>& image);

// The same into a ModuleImage.
LoadResult loadModuleFile(const std::string& path, ModuleImage& image);

// The same from an open descriptor (left open), for standard input.
LoadResult loadModuleInput(int fd, ModuleImage& image);

// "PATH: REASON", the one-line form the tools print.
std::string describeLoadFailure(const std::string& path, const LoadResult& result);

}  // namespace viradaz
