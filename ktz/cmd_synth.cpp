// ktz synth: the synthesizer played live, from JACK MIDI, the ALSA
// sequencer, a raw MIDI device or FIFO and the computer keyboard, heard
// through JACK or the sound card (ktz/synth/), with the live path (live/)
// doing the rest: --watch puts a saved bank's changed patches on the notes
// that sound, and --record writes the performance on the way out as a module
// or a song that renders exactly what was heard.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ktz/commands.h"
#include "ktz/input_file.h"
#include "ktz/output_file.h"
#include "ktz/play/keys.h"
#include "ktz/synth/audio_out.h"
#include "ktz/synth/keyboard.h"
#include "ktz/synth/midi_in.h"
#include "ktz/synth/screen.h"
#include "live/recording.h"
#include "platform/console.h"
#include "platform/files.h"

namespace viradaz::ktz {

namespace {

using namespace synth;

constexpr int kFramePeriodMs = 100;  // the screen is drawn this often
constexpr int kKeyTimeoutMs = 40;    // the rest of an escape sequence comes within this
constexpr auto kWatchPeriod = std::chrono::milliseconds(200);
constexpr auto kMessageShown = std::chrono::seconds(6);  // a note (not an error) this long

struct SynthArgs {
    std::string bank;
    std::vector<std::string> patches;  // CH=NAME
    std::string midiIn;
    std::string audio = "auto";
    std::string device;
    double latency = 10.0;
    std::string record;
    bool force = false;
    bool watch = false;
    bool noSequencer = false;
    std::string seed = "0";
    std::string name = "ktz synth";
};

bool noColor() {
    const char* noColor = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    return (noColor && *noColor) || (term && std::strcmp(term, "dumb") == 0);
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The bank's text, from the file or the one bundled.
std::optional<authoring::Bank> loadSynthBank(const std::string& path, std::string& error) {
    authoring::Diagnostics diag;
    std::optional<authoring::Bank> bank;
    if (path.empty()) {
        bank = authoring::builtinBank(diag);
    } else {
        std::string text;
        if (!readInput(path, kMaxTextInput, text, error)) {
            error = inputName(path) + ": " + error;
            return std::nullopt;
        }
        bank = authoring::parseBank(text, inputName(path), diag);
    }
    if (!bank) error = diag.errors.empty() ? "the bank cannot be read" : diag.errors[0];
    return bank;
}

struct PatchChoice {
    std::array<std::string, kChannels> names;
    uint16_t melodic = 0;
};

bool parsePatches(const std::vector<std::string>& specs, const authoring::Bank& bank,
                  PatchChoice& out, std::string& error) {
    out.melodic = authoring::defaultMelodicChannels(bank);
    for (const std::string& spec : specs) {
        const size_t eq = spec.find('=');
        int ch = 0;
        if (eq != std::string::npos) ch = std::atoi(spec.substr(0, eq).c_str());
        if (eq == std::string::npos || ch < 1 || ch > 16 || eq + 1 == spec.size()) {
            error = "--patch " + spec + ": expected CHANNEL=NAME, with a channel 1..16";
            return false;
        }
        const std::string name = spec.substr(eq + 1);
        if (!bank.find(name)) {
            error = "--patch " + spec + ": the bank has no patch \"" + name + "\"";
            return false;
        }
        out.names[ch - 1] = name;
        if (ch - 1 != authoring::kGmDrumChannel)
            out.melodic |= static_cast<uint16_t>(1u << (ch - 1));
    }
    return true;
}

// Writes the performance to `path` (a module, or a song for .json).
bool writeRecording(Context& ctx, const live::LiveRecording& rec, const std::string& path,
                    const OutputTarget& target, const authoring::Bank& bank) {
    std::string error;
    std::vector<uint8_t> bytes;
    if (endsWith(path, ".json")) {
        auto song = live::recordingSong(rec, &bank, error);
        if (song) bytes.assign(song->begin(), song->end());
    } else {
        bytes = live::recordingBytes(rec, error);
    }
    if (bytes.empty()) {
        ctx.report.error(outputName(path), error);
        return false;
    }
    OutputFile file;
    if (!file.open(target, error) || !file.write(bytes.data(), bytes.size(), error) ||
        !file.commit(error)) {
        ctx.report.error(outputName(path), error);
        file.discard();
        return false;
    }
    if (!rec.exact)
        ctx.report.warning(outputName(path),
                           "a patch edited while its notes sounded is in the recording only from "
                           "where the channel fell silent");
    if (!rec.complete)
        ctx.report.warning(outputName(path), "some events came too fast to be recorded");
    ctx.report.summary(outputName(path) + ": " + std::to_string(rec.events.size()) + " events, " +
                       std::to_string(rec.samples / kSampleRate) + " s");
    return true;
}

class SynthRun {
public:
    SynthRun(Context& ctx, const SynthArgs& args) : ctx_(ctx), args_(args) {}
    int run();

private:
    bool prepare();
    void loop();
    void watchBank(std::chrono::steady_clock::time_point now);
    void watchOutput();
    SynthScreen screen();
    void note(const std::string& text, bool error) {
        message_ = text;
        messageIsError_ = error;
        messageUntil_ = std::chrono::steady_clock::now() + kMessageShown;
    }

    Context& ctx_;
    const SynthArgs& args_;
    authoring::Bank bank_;
    PatchChoice choice_;
    std::shared_ptr<live::PatchVersions> versions_ = std::make_shared<live::PatchVersions>();
    live::LiveSessionPtr session_;
    AudioOut audio_;
    RawMidiInput raw_;
    SequencerInput sequencer_;
    std::unique_ptr<ComputerKeyboard> keyboard_;
    live::LiveRecording recording_;
    OutputTarget recordTarget_;
    std::string inputs_;
    std::string message_;
    bool messageIsError_ = false;
    std::chrono::steady_clock::time_point messageUntil_{};
    bool help_ = false;
    bool quit_ = false;
    platform::FileStamp bankStamp_;
    std::chrono::steady_clock::time_point nextWatch_{};
    std::array<float, kChannels> shownPeaks_{};
    uint32_t lossesNoted_ = 0;   // the output's losses said so far
    uint32_t returnsNoted_ = 0;  // and its returns
};

bool SynthRun::prepare() {
    std::string error;
    auto bank = loadSynthBank(args_.bank, error);
    if (!bank) {
        ctx_.report.error("ktz synth: " + error);
        return false;
    }
    bank_ = *bank;
    if (!parsePatches(args_.patches, bank_, choice_, error)) {
        ctx_.report.usage("synth", "synth: " + error);
        return false;
    }
    if (!args_.record.empty() &&
        !planOutput(args_.record, args_.force, {args_.bank, args_.midiIn}, recordTarget_, error)) {
        ctx_.report.error(outputName(args_.record), error);
        return false;
    }
    if (!args_.record.empty() && recordTarget_.kind == OutputKind::kStandardOutput) {
        ctx_.report.usage("synth", "synth: --record needs a file (standard output is the screen)");
        return false;
    }
    auto live = live::makeLiveBank(bank_, choice_.melodic, choice_.names, *versions_, error);
    if (!live) {
        ctx_.report.error("ktz synth: " + error);
        return false;
    }
    live::LiveSetup setup;
    setup.seed = seedOf(args_.seed);
    setup.record = !args_.record.empty();
    session_ = live::openLiveSession(std::move(live), setup, versions_);
    if (!args_.bank.empty() && args_.bank != "-") bankStamp_ = platform::stampOf(args_.bank);
    return true;
}

void SynthRun::watchBank(std::chrono::steady_clock::time_point now) {
    if (!args_.watch || args_.bank.empty() || args_.bank == "-" || now < nextWatch_) return;
    nextWatch_ = now + kWatchPeriod;
    const platform::FileStamp stamp = platform::stampOf(args_.bank);
    if (stamp == bankStamp_ || !stamp.exists) return;
    bankStamp_ = stamp;
    std::string error;
    auto bank = loadSynthBank(args_.bank, error);
    if (!bank) {
        note(error, true);
        return;
    }
    std::array<std::string, kChannels> none;
    auto live = live::makeLiveBank(*bank, choice_.melodic, none, *versions_, error);
    if (!live || !live::postBank(*session_, std::move(live))) {
        note(error.empty() ? "the bank could not be handed over" : error, true);
        return;
    }
    bank_ = *bank;
    note("bank reloaded: " + std::to_string(bank_.patches.size()) + " patches", false);
}

// An output that went away, or that answers again, is said in one line: in
// the status area (the loss until it answers), or on standard error without
// a screen.
void SynthRun::watchOutput() {
    std::string line;
    if (lossesNoted_ < audio_.losses.load() && lossesNoted_ <= returnsNoted_) {
        ++lossesNoted_;
        line = "the audio output stopped answering; playing on silently";
        note(line, true);
    } else if (returnsNoted_ < audio_.returns.load() && returnsNoted_ < lossesNoted_) {
        ++returnsNoted_;
        line = "the audio output answers again; playing on";
        note(line, false);
    }
    if (!line.empty() && !platform::screenAvailable()) ctx_.report.warning("ktz synth", line);
}

SynthScreen SynthRun::screen() {
    SynthScreen s;
    const live::LiveMeters& m = live::meters(*session_);
    const live::LiveBank& bank = live::currentBank(*session_);
    s.bank = args_.bank.empty() ? "built-in" : args_.bank;
    s.output = audio_.description;
    s.latencyMs = audio_.latencyMs;
    s.xruns = audio_.xruns.load();
    s.voices = m.voices.load();
    s.inputs = inputs_;
    s.lastMessage = m.lastMessage.load();
    s.octave = keyboard_->octave();
    s.velocity = keyboard_->velocity();
    s.keyboardHeld = keyboard_->held();
    s.recording = args_.record;
    s.recorded = recording_.events.size();
    s.help = help_;
    if (messageIsError_ || std::chrono::steady_clock::now() < messageUntil_) {
        s.message = message_;
        s.messageIsError = messageIsError_;
    }
    const BrowsePlace place = keyboard_->place();
    if (place.patch >= 0 && static_cast<size_t>(place.patch) < bank.bank.patches.size()) {
        const authoring::PatchDef& p = bank.bank.patches[static_cast<size_t>(place.patch)];
        s.presetName = p.name;
        s.presetCategory = place.category;
        s.presetPosition = place.position;
        s.presetCount = place.count;
        s.presetTags = p.tags;
        s.presetDescription = p.description;
    }
    s.demo = keyboard_->demoPlaying();
    for (uint32_t c = 0; c < kChannels; ++c) {
        SynthChannelRow row;
        const int p = live::channelPatch(*session_, c);
        row.patch = p >= 0 && static_cast<size_t>(p) < bank.bank.patches.size()
                        ? bank.bank.patches[static_cast<size_t>(p)].name
                        : "(edited)";
        row.drums = bank.drumChannel[c];
        // Meters fall back slowly after a peak.
        const float peak = const_cast<live::LiveMeters&>(m).channelPeaks[c].exchange(0.0f);
        shownPeaks_[c] = std::max(peak, shownPeaks_[c] * 0.7f);
        row.peak = shownPeaks_[c];
        row.selected = static_cast<int>(c) == keyboard_->channel();
        for (uint32_t v = 0; v < kVoices; ++v) {
            const uint32_t n = m.voiceNotes[v].load();
            if ((n >> 17 & 1) && (n >> 16 & 1) && (n >> 8 & 0xFF) == c)
                row.notes.push_back(static_cast<int>(n & 0xFF));
        }
        std::sort(row.notes.begin(), row.notes.end());
        s.channels.push_back(row);
    }
    return s;
}

void SynthRun::loop() {
    const bool screenShown = platform::screenAvailable();
    const bool color = !noColor();
    play::KeyDecoder decoder;
    bool keysOpen = true;
    auto nextFrame = std::chrono::steady_clock::now();
    while (!quit_ && platform::interruptStatus() == 0) {
        int timeout = decoder.pending() ? kKeyTimeoutMs : 20;
        if (const auto due = keyboard_->nextDue()) {
            // The phrase's notes are posted on time, within a millisecond or two.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                *due - std::chrono::steady_clock::now());
            timeout = std::clamp(static_cast<int>(wait.count()), 1, timeout);
        }
        std::string keys;
        const platform::Input input = platform::waitForInput(timeout, keysOpen, &keys);
        if (input == platform::Input::ended) keysOpen = false;
        auto press = [&](const play::Key& k) {
            if (k.kind == play::KeyKind::escape)
                quit_ = true;
            else if (k.kind == play::KeyKind::character && k.character == '?')
                help_ = !help_;
            else
                keyboard_->key(k);
        };
        for (char c : keys)
            if (auto k = decoder.feed(static_cast<uint8_t>(c))) press(*k);
        if (keys.empty() && input != platform::Input::key && decoder.pending())
            if (auto k = decoder.flush()) press(*k);
        const auto now = std::chrono::steady_clock::now();
        keyboard_->tick(now);
        live::drainRecording(*session_, recording_);
        live::collectBanks(*session_);
        watchBank(now);
        watchOutput();
        if (screenShown && (now >= nextFrame || platform::takeResized() || !keys.empty())) {
            int columns = 80, lines = 24;
            platform::screenSize(columns, lines);
            platform::drawScreen(drawSynthScreen(screen(), columns, lines, color));
            nextFrame = now + std::chrono::milliseconds(kFramePeriodMs);
        }
    }
}

int SynthRun::run() {
    if (!prepare()) return kFailureStatus;
    platform::ConsoleSetup console;
    console.keysFromTerminal = args_.midiIn == "-";
    platform::setUpConsole(console);

    std::string error, fallback;
    const AudioChoice choice = args_.audio == "jack"   ? AudioChoice::jack
                               : args_.audio == "card" ? AudioChoice::card
                               : args_.audio == "none" ? AudioChoice::none
                                                       : AudioChoice::automatic;
    if (!startAudio(audio_, choice, *session_, args_.latency, args_.device, args_.name, error,
                    fallback)) {
        ctx_.report.error("ktz synth: the audio output could not be started: " + error);
        return kFailureStatus;
    }
    inputs_ = "keyboard";
    if (audio_.kind == AudioKind::jack) inputs_ += ", JACK " + audio_.jackName + ":midi_in";
    if (!args_.noSequencer) {
        std::string why;
        if (sequencer_.start(*session_, why)) inputs_ += ", ALSA " + sequencer_.address();
    }
    if (!args_.midiIn.empty()) {
        if (!raw_.start(args_.midiIn, *session_, error)) {
            stopAudio(audio_);
            ctx_.report.error(inputName(args_.midiIn), error);
            return kFailureStatus;
        }
        inputs_ += ", " + (args_.midiIn == "-" ? std::string("standard input") : args_.midiIn);
    }
    keyboard_ = std::make_unique<ComputerKeyboard>(*session_);
    if (!fallback.empty()) note(fallback, false);
    if (!platform::screenAvailable()) {
        if (!fallback.empty()) ctx_.report.summary("ktz synth: " + fallback);
        ctx_.report.summary("ktz synth: " + audio_.description + "; MIDI in: " + inputs_);
    }
    platform::enterKeyMode();
    if (platform::screenAvailable()) platform::enterScreen();
    try {
        loop();
    } catch (...) {
        platform::beginFinishing();
        platform::restoreConsole();
        throw;
    }
    platform::beginFinishing();
    const int interrupted = platform::interruptStatus();
    platform::restoreConsole();
    keyboard_->silence();
    raw_.stop();
    sequencer_.stop();
    const uint32_t xruns = audio_.xruns.load();
    stopAudio(audio_);
    live::drainRecording(*session_, recording_);
    if (xruns > 0)
        ctx_.report.warning("ktz synth", std::to_string(xruns) + " blocks missed (xruns)");
    int status = 0;
    if (!args_.record.empty() &&
        !writeRecording(ctx_, recording_, args_.record, recordTarget_, bank_))
        status = kFailureStatus;
    if (interrupted != 0) platform::leave(interrupted);
    return status;
}

}  // namespace

void addSynthCommand(CLI::App& app, Context& ctx) {
    auto args = std::make_shared<SynthArgs>();
    CLI::App* cmd =
        app.add_subcommand("synth", "Play the synthesizer live, from MIDI or the keyboard");
    cmd->add_option("--bank", args->bank, "the patch bank (default: the bundled one)");
    cmd->add_option("--patch", args->patches, "a channel's patch, as CHANNEL=NAME (repeatable)");
    cmd->add_option("--midi-in", args->midiIn,
                    "raw MIDI bytes from a device or FIFO (- reads standard input)");
    cmd->add_option("--audio", args->audio, "jack, card, none or auto (default: JACK if it runs)")
        ->check(CLI::IsMember({"auto", "jack", "card", "none"}));
    cmd->add_option("--device", args->device, "the sound card's output device, by name");
    cmd->add_option("--latency", args->latency, "the sound card's buffer in ms (default 10)")
        ->check(CLI::Range(1.0, 500.0));
    cmd->add_option("--record", args->record,
                    "write the performance on quit: FILE.ktz, or FILE.song.json as a song");
    cmd->add_flag("--force", args->force, "replace an existing --record file");
    cmd->add_flag("--watch", args->watch,
                  "reload the bank when it is saved; changed patches reach the sounding notes");
    cmd->add_flag("--no-sequencer", args->noSequencer, "offer no ALSA sequencer port");
    cmd->add_option("--seed", args->seed,
                    "seed of the noise and random LFOs, as for ktz render (default 0), or random")
        ->check(seedValidator());
    cmd->add_option("--name", args->name, "the JACK client's name (default \"ktz synth\")");
    addQuietFlag(*cmd, ctx);
    cmd->footer(
        "Keys: z s x d c v g b h n j m , l . ; / play from C, q 2 w 3 e r 5 t 6 y 7 u i 9 o 0 p\n"
        "an octave higher; left right octave, up down velocity, < > channel, [ ] the\n"
        "previous or next category of presets, - = the previous or next preset in it (on\n"
        "the keyboard's channel), Enter the category's phrase with it, space silence,\n"
        "? help, Esc quit. MIDI channel 10 plays the bank's drums, one instrument per\n"
        "channel from 10 on. What was played, written with --record, renders with\n"
        "ktz render exactly as it was heard (seed 0).");
    cmd->callback([args, &ctx]() {
        ctx.activity = "playing";
        ctx.run = [args, &ctx] {
            SynthRun run(ctx, *args);
            return run.run();
        };
    });
}

}  // namespace viradaz::ktz
