#include "ktz/module_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>

#include "authoring/voice_steals.h"
#include "ktz/input_file.h"
#include "player/file_name.h"
#include "player/module.h"

namespace viradaz::ktz {

namespace {

constexpr size_t kHeadBytes = 64;                       // what the kind is judged by
constexpr uint64_t kMaxPipedModule = 0xFFFFFFFFull;     // as a module file
constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";  // UTF-8's, before a song

#if defined(_WIN32)
constexpr int kReadFlags = O_RDONLY | O_BINARY;
constexpr int kNoWait = 0;
#else
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC;
constexpr int kNoWait = O_NONBLOCK;
#endif

bool startsWith(const uint8_t* p, size_t n, const char* magic, size_t at = 0) {
    const size_t len = std::strlen(magic);
    return n >= at + len && std::memcmp(p + at, magic, len) == 0;
}

// Printable characters, tabs and line breaks in the first bytes (bytes of
// UTF-8 characters included).
bool looksLikeText(const uint8_t* p, size_t n) {
    n = std::min(n, kHeadBytes);
    if (n < 2) return false;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F)
            return false;
    }
    return true;
}

// A song's text: JSON that opens an object, after a byte order mark and
// white space; or any text in a file named .json.
bool looksLikeSong(const uint8_t* p, size_t n, const std::string& path) {
    if (!looksLikeText(p, n)) return false;
    size_t i = startsWith(p, n, kByteOrderMark) ? 3 : 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n')) ++i;
    if (i < n && p[i] == '{') return true;
    return path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0;
}

InputKind kindOf(const std::string& head, const std::string& path) {
    const auto* p = reinterpret_cast<const uint8_t*>(head.data());
    if (startsWith(p, head.size(), "MThd")) return InputKind::midi;
    if (looksLikeSong(p, head.size(), path)) return InputKind::song;
    return InputKind::module;
}

// Reads from `fd` until `bytes` holds `want` bytes or the input ends.
bool readUpTo(int fd, std::string& bytes, uint64_t want, std::string& error) {
    try {
        char piece[65536];
        while (bytes.size() < want) {
            const uint64_t room = std::min<uint64_t>(sizeof piece, want - bytes.size());
            const ssize_t n = read(fd, piece, static_cast<size_t>(room));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = std::string("cannot read the file: ") + std::strerror(errno);
                return false;
            }
            if (n == 0) break;
            bytes.append(piece, static_cast<size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        error = "not enough memory to read it";
        return false;
    }
    return true;
}

// The rest of the input, at most `limit` bytes in all.
bool readRest(int fd, std::string& bytes, uint64_t limit, std::string& error) {
    if (!readUpTo(fd, bytes, limit + 1, error)) return false;
    if (bytes.size() <= limit) return true;
    error = "larger than " + std::to_string(limit >> 20) + " MB";
    return false;
}

// The input's descriptor: standard input, or the file opened without
// waiting (a FIFO with no writer does not hold the program up) and then
// read as usual.
struct InputFile {
    int fd = -1;
    bool own = false;
    struct stat st {};
    ~InputFile() {
        if (own) close(fd);
    }
};

bool openInput(const std::string& path, bool regularOnly, InputFile& in, std::string& error) {
    if (path == "-") {
        in.fd = STDIN_FILENO;
    } else {
        in.fd = open(path.c_str(), kReadFlags | kNoWait);
        if (in.fd < 0) {
            error = std::string("cannot open the file: ") + std::strerror(errno);
            return false;
        }
        in.own = true;
    }
    if (fstat(in.fd, &in.st) != 0) {
        error = std::string("cannot query the file: ") + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(in.st.st_mode)) {
        error = "is a directory, not a file";
        return false;
    }
    if (regularOnly && path != "-" && !S_ISREG(in.st.st_mode)) {
        error = "not a regular file";
        return false;
    }
#if !defined(_WIN32)
    if (in.own) fcntl(in.fd, F_SETFL, fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);
#endif
    return true;
}

// Why `bytes` (or the file whose first bytes they are) is no module.
std::string notAModule(const std::string& head, const std::string& reason) {
    const std::string like =
        lookalikeOf(reinterpret_cast<const uint8_t*>(head.data()), head.size());
    if (!like.empty()) return "not a KTZ module (this looks like " + like + ")";
    return reason;
}

// A module whose bytes are in `bytes` (read whole, the head included).
bool moduleOfBytes(std::string& bytes, ModuleInput& out, FileMessages& messages) {
    if (bytes.empty()) {
        messages.errors.push_back("the file is empty");
        return false;
    }
    const ModuleCheck check =
        validateModule(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (!check.ok) {
        messages.errors.push_back(notAModule(bytes.substr(0, kHeadBytes), check.reason));
        return false;
    }
    out.bytes.assign(bytes.begin(), bytes.end());
    return true;
}

// A module file as the loader maps it; its failures named by what the file
// looks like.
bool mappedModule(const std::string& path, const std::string& head, ModuleInput& out,
                  FileMessages& messages) {
    const LoadResult r = loadModule(path, out.mapped);
    if (r.ok()) return true;
    messages.errors.push_back(r.status == LoadStatus::kInvalid ? notAModule(head, r.reason)
                                                               : r.reason);
    return false;
}

std::string directoryOf(const std::string& path) {
    return path == "-" ? "" : pathOf(path).parent_path().string();
}

}  // namespace

void report(Reporter& reporter, const InputMessages& messages) {
    for (const FileMessages& m : messages) {
        reporter.diagnostics(m.file, m.errors, m.warnings);
        for (const std::string& line : m.summary) reporter.summary(m.file + ": " + line);
    }
}

std::vector<std::string> errorLines(const InputMessages& messages) {
    std::vector<std::string> lines;
    for (const FileMessages& m : messages)
        for (const std::string& e : m.errors) lines.push_back(m.file + ": " + e);
    return lines;
}

const authoring::Bank* BankSource::get(InputMessages& messages) {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string name = path_.empty() ? "built-in bank" : inputName(path_);
    if (tried_) {
        if (!bank_) messages.push_back({name, {"the bank could not be read (see above)"}, {}, {}});
        return bank_ ? &*bank_ : nullptr;
    }
    tried_ = true;
    FileMessages m{name, {}, {}, {}};
    authoring::Diagnostics diag;
    if (path_.empty()) {
        bank_ = authoring::builtinBank(diag);
    } else {
        std::string text, why;
        if (readInput(path_, kMaxTextInput, text, why))
            bank_ = authoring::parseBank(text, "", diag);
        else
            m.errors.push_back(why);
    }
    m.errors.insert(m.errors.end(), diag.errors.begin(), diag.errors.end());
    m.warnings = diag.warnings;
    if (!m.errors.empty() || !m.warnings.empty()) messages.push_back(std::move(m));
    return bank_ ? &*bank_ : nullptr;
}

std::string lookalikeOf(const uint8_t* p, size_t n) {
    struct Magic {
        const char* bytes;
        size_t at;
        const char* kind;
    };
    // The longer, more particular marks first.
    static const Magic kMagics[] = {
        {"WAVE", 8, "a WAV file"},
        {"RMID", 8, "a MIDI file in a RIFF container"},
        {"AVI ", 8, "an AVI video"},
        {"WEBP", 8, "a WebP image"},
        {"AIFF", 8, "an AIFF file"},
        {"AIFC", 8, "an AIFF file"},
        {"ftyp", 4, "an MP4 file"},
        {"RF64", 0, "a WAV file"},
        {"BW64", 0, "a WAV file"},
        {"fLaC", 0, "a FLAC file"},
        {"OggS", 0, "an Ogg file"},
        {"ID3", 0, "an MP3 file"},
        {"PK\x03\x04", 0, "a ZIP file"},
        {"PK\x05\x06", 0, "a ZIP file"},
        {"Rar!", 0, "a RAR file"},
        {"7z\xBC\xAF", 0, "a 7-Zip file"},
        {"\x1F\x8B", 0, "a gzip file"},
        {"BZh", 0, "a bzip2 file"},
        {"\xFD"
         "7zXZ",
         0, "an xz file"},
        {"\x28\xB5\x2F\xFD", 0, "a zstd file"},
        {"\x89PNG", 0, "a PNG image"},
        {"\xFF\xD8\xFF", 0, "a JPEG image"},
        {"GIF8", 0, "a GIF image"},
        {"%PDF", 0, "a PDF document"},
        {"\x7F"
         "ELF",
         0, "a program (ELF)"},
        {"caff", 0, "a CAF file"},
        {"wvpk", 0, "a WavPack file"},
        {"MAC ", 0, "a Monkey's Audio file"},
        {".snd", 0, "an AU file"},
        {"\x1A\x45\xDF\xA3", 0, "a Matroska or WebM file"},
        {"MThd", 0, "a MIDI file"},
    };
    for (const Magic& m : kMagics)
        if (startsWith(p, n, m.bytes, m.at)) return m.kind;
    if (startsWith(p, n, "RIFF")) return "a RIFF file";
    if (startsWith(p, n, "FORM")) return "an IFF file";
    // An MPEG audio frame (layer I to III), or AAC with an ADTS header.
    if (n >= 2 && p[0] == 0xFF && (p[1] & 0xF6) == 0xF0) return "an AAC file";
    if (n >= 2 && p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && (p[1] & 0x06) != 0) return "an MP3 file";
    if (looksLikeText(p, n)) return "a text file";
    return "";
}

std::vector<uint8_t> importMidiModule(const std::string& bytes, const authoring::Bank& bank,
                                      const authoring::MidiImportOptions& options,
                                      FileMessages& messages, ModuleData* data) {
    authoring::MidiImport result = authoring::importMidi(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), bank, options);
    if (!result.error.empty()) {
        messages.errors.push_back(result.error);
        return {};
    }
    messages.summary.insert(messages.summary.end(), result.summary.begin(), result.summary.end());
    const std::string steals = authoring::voiceStealText(authoring::findVoiceSteals(result.module));
    if (!steals.empty()) messages.summary.push_back(steals);
    messages.warnings.insert(messages.warnings.end(), result.warnings.begin(),
                             result.warnings.end());
    std::string why;
    std::vector<uint8_t> module = writeModule(result.module, &why);
    if (module.empty()) {
        messages.errors.push_back(why);
        return {};
    }
    const ModuleCheck check = validateModule(module.data(), module.size());
    if (!check.ok) {
        messages.errors.push_back("the module would not play: " + check.reason);
        return {};
    }
    if (data) *data = std::move(result.module);
    return module;
}

std::vector<uint8_t> buildSongModule(const std::string& text, const std::string& dir,
                                     FileMessages& messages, ModuleData* data) {
    authoring::Diagnostics diag;
    std::optional<ModuleData> song = authoring::buildSong(text, dir, diag);
    messages.errors.insert(messages.errors.end(), diag.errors.begin(), diag.errors.end());
    messages.warnings.insert(messages.warnings.end(), diag.warnings.begin(), diag.warnings.end());
    if (!song) return {};
    std::string why;
    std::vector<uint8_t> module = writeModule(*song, &why);
    if (module.empty()) {
        messages.errors.push_back(why);
        return {};
    }
    const ModuleCheck check = validateModule(module.data(), module.size());
    if (!check.ok) {
        messages.errors.push_back("the module would not play: " + check.reason);
        return {};
    }
    if (data) *data = std::move(*song);
    return module;
}

bool readModuleInput(const std::string& path, const InputOptions& options, ModuleInput& out,
                     InputMessages& messages) {
    out = ModuleInput{};
    FileMessages m{inputName(path), {}, {}, {}};
    struct Flush {
        InputMessages& to;
        FileMessages& m;
        ~Flush() {
            if (!m.errors.empty() || !m.warnings.empty() || !m.summary.empty())
                to.push_back(std::move(m));
        }
    } flush{messages, m};

    InputFile in;
    std::string bytes, why;
    if (!openInput(path, options.regularOnly, in, why) ||
        !readUpTo(in.fd, bytes, kHeadBytes, why)) {
        m.errors.push_back(why);
        return false;
    }
    out.kind = kindOf(bytes, path);
    // A regular file that is not made private is mapped, as every module is.
    if (out.kind == InputKind::module && S_ISREG(in.st.st_mode) && !options.privateCopy &&
        path != "-")
        return mappedModule(path, bytes, out, m);
    const uint64_t limit = out.kind == InputKind::module ? kMaxPipedModule : kMaxTextInput;
    if (!readRest(in.fd, bytes, limit, why)) {
        m.errors.push_back(why);
        return false;
    }
    if (out.kind == InputKind::module) return moduleOfBytes(bytes, out, m);
    if (out.kind == InputKind::song) {
        out.bytes = buildSongModule(bytes, directoryOf(path), m);
        return !out.bytes.empty();
    }
    static BankSource bundled;  // read once, kept for the program's life
    out.bank = (options.bank ? *options.bank : bundled).get(messages);
    if (!out.bank) return false;
    out.bytes = importMidiModule(bytes, *out.bank, options.midi, m);
    return !out.bytes.empty();
}

}  // namespace viradaz::ktz
