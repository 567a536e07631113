// What every command that reads a module takes: a KTZ module, a song file
// (built in memory, as ktz build builds it) or a Standard MIDI File
// (imported in memory, as ktz import-midi imports it, with the bundled bank
// or --bank). Which one a file is follows from its first bytes: "MThd" is a
// MIDI file, text that opens with '{' (or any text named .json) a song, and
// everything else is read as a module. A file that is none of these is
// called what it looks like ("not a KTZ module (this looks like a WAV
// file)").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "authoring/midi/import.h"
#include "authoring/song/song_format.h"
#include "ktz/report.h"
#include "player/module_file.h"

namespace viradaz::ktz {

enum class InputKind : uint8_t { module, song, midi };

// The messages about one file (a bank's included), in the reporter's form.
struct FileMessages {
    std::string file;  // as messages name it
    std::vector<std::string> errors, warnings, summary;
};
using InputMessages = std::vector<FileMessages>;

// Prints the messages: each file's warnings, errors, then its summary lines
// ("FILE: line").
void report(Reporter& reporter, const InputMessages& messages);
// The errors as whole lines, "FILE: what".
std::vector<std::string> errorLines(const InputMessages& messages);

// The bank MIDI files are imported with: --bank, read once on first use
// (by any of the threads that render), or the bundled one.
class BankSource {
public:
    explicit BankSource(std::string path = "") : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    // The bank; null after adding why not (the first time; later calls add
    // one line naming the bank).
    const authoring::Bank* get(InputMessages& messages);

private:
    std::string path_;
    std::mutex mutex_;
    bool tried_ = false;
    std::optional<authoring::Bank> bank_;
};

struct InputOptions {
    BankSource* bank = nullptr;  // for MIDI files; null: the bundled bank
    authoring::MidiImportOptions midi;
    // A copy of a module file's bytes rather than a mapping of the file, for
    // a player that holds them long.
    bool privateCopy = false;
    // Only a regular file (or standard input): a FIFO or a device put where
    // a watched file was is refused, not waited on.
    bool regularOnly = false;
};

// One module, read or made, validated.
struct ModuleInput {
    InputKind kind = InputKind::module;
    ModuleImage mapped;                     // a module file as loaded
    std::vector<uint8_t> bytes;             // a module made in memory, or a private copy
    const authoring::Bank* bank = nullptr;  // MIDI: the bank its patches came from
    const uint8_t* data() const { return bytes.empty() ? mapped.data() : bytes.data(); }
    size_t size() const { return bytes.empty() ? mapped.size() : bytes.size(); }
};

// Reads `path` ("-": standard input) into `out`. False when it gives no
// module; the reasons are in `messages`, with the warnings and, for songs
// and MIDI files, what the import did, in every case.
bool readModuleInput(const std::string& path, const InputOptions& options, ModuleInput& out,
                     InputMessages& messages);

// The kind of file `head` (a file's first bytes) looks like when it is not a
// module ("a WAV file", "a text file"); empty when nothing is recognised.
std::string lookalikeOf(const uint8_t* head, size_t size);

// A MIDI file imported with `bank`, encoded and validated; empty after
// adding the errors. Warns when the file has no notes; the summary says
// what the import did and how many notes will steal a voice.
std::vector<uint8_t> importMidiModule(const std::string& bytes, const authoring::Bank& bank,
                                      const authoring::MidiImportOptions& options,
                                      FileMessages& messages, ModuleData* data = nullptr);

// A song's text built, encoded and validated (`dir` resolves its bank
// paths); empty after adding the errors.
std::vector<uint8_t> buildSongModule(const std::string& text, const std::string& dir,
                                     FileMessages& messages, ModuleData* data = nullptr);

}  // namespace viradaz::ktz
