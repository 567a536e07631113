// Loading a module file for the programs: the whole file into one image,
// then validation, with a distinct outcome for every way it can fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace viradaz {

enum class LoadStatus {
    kOk,
    kCannotOpen,   // fopen failed (the shell prints "Can't open %s\n")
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

// Reads the file at `path` into `image` (replacing its contents) and
// validates it. On failure `image` is left empty.
LoadResult loadModuleFile(const std::string& path, std::vector<uint8_t>& image);

// "PATH: REASON", the one-line form the tools print.
std::string describeLoadFailure(const std::string& path, const LoadResult& result);

}  // namespace viradaz
