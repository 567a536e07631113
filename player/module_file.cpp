#include "player/module_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "player/module.h"

namespace viradaz {

namespace {

LoadResult failure(LoadStatus status, std::string reason) {
    LoadResult r;
    r.status = status;
    r.reason = std::move(reason);
    return r;
}

struct File {
    std::FILE* f;
    ~File() {
        if (f) std::fclose(f);
    }
};

constexpr uint64_t kMaxImage = std::numeric_limits<uint32_t>::max();

std::string tooLarge(uint64_t size) {
    return "the file is " + std::to_string(size) + " bytes; a module must be smaller than 4 GiB";
}

}  // namespace

LoadResult loadModuleFile(const std::string& path, std::vector<uint8_t>& image) {
    image.clear();
    File file{std::fopen(path.c_str(), "rb")};
    if (!file.f)
        return failure(LoadStatus::kCannotOpen,
                       std::string("cannot open the file: ") + std::strerror(errno));
    struct stat st {};
    if (fstat(fileno(file.f), &st) != 0)
        return failure(LoadStatus::kReadFailed,
                       std::string("cannot query the file: ") + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return failure(LoadStatus::kReadFailed, "read failed: is a directory");
    // Regular files are read in one piece of their size; anything else (a
    // pipe, a device) in chunks until its end.
    const bool regular = S_ISREG(st.st_mode);
    const uint64_t expected = regular ? static_cast<uint64_t>(st.st_size) : 0;
    if (expected > kMaxImage) return failure(LoadStatus::kInvalid, tooLarge(expected));
    try {
        size_t have = 0;
        // Some files report a size of 0 and still have content: read those in chunks too.
        size_t want = expected > 0 ? static_cast<size_t>(expected) : 65536;
        for (;;) {
            image.resize(have + want);
            const size_t got = std::fread(image.data() + have, 1, want, file.f);
            have += got;
            image.resize(have);
            if (got < want) {
                if (std::ferror(file.f)) {
                    const int code = errno;
                    image = {};
                    return failure(LoadStatus::kReadFailed, "read failed after " +
                                                                std::to_string(have) +
                                                                " bytes: " + std::strerror(code));
                }
                break;  // end of file
            }
            if (have > kMaxImage) {
                image = {};
                return failure(LoadStatus::kInvalid, tooLarge(have));
            }
            // A regular file is complete at its size unless it grew meanwhile.
            want = 65536;
        }
    } catch (const std::bad_alloc&) {
        image = {};
        return failure(LoadStatus::kOutOfMemory,
                       "not enough memory for " + std::to_string(expected) + " bytes");
    }
    if (regular && image.size() < expected) {
        const size_t got = image.size();
        image = {};
        return failure(LoadStatus::kReadFailed, "the file ended after " + std::to_string(got) +
                                                    " of " + std::to_string(expected) + " bytes");
    }
    if (image.empty()) return failure(LoadStatus::kEmpty, "the file is empty");
    const ModuleCheck check = validateModule(image.data(), image.size());
    if (!check.ok) {
        image = {};
        LoadResult r = failure(LoadStatus::kInvalid, check.reason);
        r.offset = check.offset;
        return r;
    }
    return {};
}

std::string describeLoadFailure(const std::string& path, const LoadResult& result) {
    return path + ": " + result.reason;
}

}  // namespace viradaz
