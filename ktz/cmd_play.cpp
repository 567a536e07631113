// ktz play: the interactive player. Modules and song files (built in
// memory), one after the other, with the keys of play_control.h, the status
// area of play_screen.h and the sound of play_session.h, on the console of
// platform/console.h (the keys, the screen and the requests to end the run, in
// their POSIX and their Windows forms).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_stream.h"
#include "ktz/commands.h"
#include "ktz/input_file.h"
#include "ktz/output_file.h"
#include "ktz/play/control.h"
#include "ktz/play/keys.h"
#include "ktz/play/screen.h"
#include "ktz/play/session.h"
#include "ktz/play/sinks.h"
#include "platform/console.h"
#include "player/offline_render.h"
#include "player/printable.h"

namespace viradaz::ktz {

namespace {

using namespace play;

constexpr int kFramePeriodMs = 100;  // the screen is drawn this often
constexpr int kKeyTimeoutMs = 40;    // the rest of an escape sequence comes within this
constexpr auto kFadeOutWait = std::chrono::milliseconds(150);      // a quit's fade reaches the ear
constexpr auto kDeviceStartWait = std::chrono::milliseconds(500);  // for the device to begin

struct PlayArgs {
    std::vector<std::string> files;
    std::string loop;  // "", "song" or "list"
    bool shuffle = false;
    std::string start;
    double volume = 100.0;
    double gain = 0.0;  // dB
    std::string seed = "0";
    std::string device;
    bool listDevices = false;
    bool watch = false;
    std::string bank;
};

bool noColor() {
    const char* noColor = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    return (noColor && *noColor) || (term && std::strcmp(term, "dumb") == 0);
}

// The output devices, then the sound server's sinks: every name --device takes.
int listDevices(Context& ctx) {
    OutputDeviceList list;
    char reason[160] = {};
    const bool listed = listOutputDevices(list, reason, sizeof reason);
    const std::vector<std::string> sinks = soundServerSinks();
    if (!listed && sinks.empty()) {
        ctx.report.error(std::string("ktz play: no output devices can be listed: ") + reason);
        return kFailureStatus;
    }
    if (list.names.empty() && sinks.empty()) {
        ctx.report.error("ktz play: there are no output devices and no sound server sinks");
        return kFailureStatus;
    }
    StdoutText out;
    for (const std::string& name : list.names) out.add(printable(name) + "\n");
    for (const std::string& name : sinks) out.add(printable(name) + "\n");
    std::string error;
    if (out.finish(error)) return 0;
    ctx.report.error("standard output", error);
    return kFailureStatus;
}

// A sound card given up (its server went away) and opened again: one line
// for each, and a note in the status area while it is lost and for a moment
// after it is back.
struct DeviceWatch {
    static constexpr auto kBackNoteFor = std::chrono::seconds(3);
    uint32_t losses = 0;
    uint32_t returns = 0;
    // A sound card that had not answered when the run began: its note at the
    // start stands for its loss, and its first answer is no return.
    bool waitedFromStart = false;
    std::chrono::steady_clock::time_point clearAt{};
    bool clearing = false;

    // True with the next line in `line` when there is one to say; `note` is
    // the status area's note about the device.
    bool look(const AudioStream& stream, std::chrono::steady_clock::time_point now,
              std::string& note, std::string& line) {
        if (clearing && now >= clearAt) {
            clearing = false;
            note.clear();
            line.clear();
            return true;
        }
        if (losses < stream.outputLosses.load() && losses <= returns) {
            ++losses;
            line = note = "the audio output stopped answering; playing on silently";
            clearing = false;
            return true;
        }
        if (returns < stream.outputReturns.load() && returns < losses) {
            ++returns;
            line = note = waitedFromStart && returns == 1
                              ? "the audio output answers; playing on"
                              : "the audio output answers again; playing on";
            clearing = true;
            clearAt = now + kBackNoteFor;
            return true;
        }
        return false;
    }
};

// Hands the keys in `bytes` to the controller, up to the one that ends the run.
void pressKeys(const std::string& bytes, KeyDecoder& decoder, Controller& controller) {
    for (char c : bytes) {
        if (auto key = decoder.feed(static_cast<uint8_t>(c))) controller.key(*key);
        if (controller.finished()) return;
    }
}

void printLines(Context& ctx, Controller& controller, bool screen) {
    for (const std::string& e : controller.takeErrors())
        if (!screen) ctx.report.error(e);
    for (const std::string& n : controller.takeNotes())
        if (!screen) ctx.report.summary(n);
    std::vector<std::string> lines = controller.takeFileLines();
    if (screen || ctx.report.quiet || lines.empty()) return;
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    writeAll(STDOUT_FILENO, text.data(), text.size());
}

PlayOptions optionsOf(const PlayArgs& args) {
    PlayOptions options;
    options.files = args.files;
    options.loop = args.loop == "song"   ? LoopMode::song
                   : args.loop == "list" ? LoopMode::list
                                         : LoopMode::off;
    options.shuffle = args.shuffle;
    options.shuffleSeed = std::random_device{}();
    if (!args.start.empty()) options.start = secondsToSamples(*parseClock(args.start));
    options.startText = args.start;
    options.gain = static_cast<float>(std::pow(10.0, args.gain / 20.0));
    options.volume = static_cast<float>(args.volume / 100.0);
    options.seed = seedOf(args.seed);
    options.watch = args.watch;
    options.bank = args.bank;
    return options;
}

// Starts the output on the device asked for (or the default), with the
// ring's first turn of silence skipped once the device has begun to play
// it; false after reporting. `note` says when it plays silently.
bool startOutput(Context& ctx, const PlayArgs& args, AudioStream& stream, Session& session,
                 void* window, std::string& note) {
    session.stream = &stream;
    stream.window = window;
    stream.callbackSamples = 2 * kPieceSamples;
    if (!args.device.empty()) {
        // A sound server's sink is played on through the default device.
        const std::vector<std::string> sinks = soundServerSinks();
        if (std::find(sinks.begin(), sinks.end(), args.device) != sinks.end()) {
            chooseSink(args.device);
        } else {
            std::snprintf(stream.device.outputName, sizeof stream.device.outputName, "%s",
                          args.device.c_str());
            stream.deviceChoice = AudioDeviceChoice::output;
        }
    }
    if (!start(stream, fillCallback, &session)) {
        ctx.report.error(
            "ktz play: the audio output could not be started" +
            (stream.fallbackReason[0] ? std::string(": ") + stream.fallbackReason : std::string()));
        return false;
    }
    // Before the device has begun, what it takes is not known.
    const auto startedAt = std::chrono::steady_clock::now();
    while (getPosition(stream) == kInitialPosition &&
           std::chrono::steady_clock::now() - startedAt < kDeviceStartWait)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
        std::lock_guard<std::mutex> guard(stream.lock);
        session.produced -= discardQueued(stream, kDiscardMarginBytes) / kFrameBytes;
    }
    if (stream.fallbackReason[0] != '\0')
        note = std::string("no audio output (") + stream.fallbackReason + "); playing silently";
    return true;
}

// What the session loop shows and where its messages go.
struct Display {
    bool screen = false;  // the status area, else lines on the standard streams
    bool color = true;
    std::string deviceNote;               // shown while no other message is
    std::vector<std::string> errors;      // held while the status area is up, printed after
    const AudioStream* stream = nullptr;  // whose losses and returns are told
    DeviceWatch deviceWatch;
};

void drawStatus(Controller& controller, const Display& display) {
    int columns = 80, lines = 24;
    platform::screenSize(columns, lines);
    ScreenState state = controller.screen();
    if (state.message.empty() && !display.deviceNote.empty()) state.message = display.deviceNote;
    platform::drawScreen(drawScreen(state, columns, lines, display.color));
}

// Keys, ticks and the screen until the run ends by a key, the end of the
// list or a request to end it.
void runSession(Context& ctx, Controller& controller, Display& display) {
    KeyDecoder decoder;
    bool keysOpen = true;
    auto nextFrame = std::chrono::steady_clock::now();
    bool dirty = true;
    while (!controller.finished() && platform::interruptStatus() == 0) {
        const int timeout = decoder.pending() ? kKeyTimeoutMs : kFramePeriodMs / 2;
        std::string keys;
        const platform::Input input = platform::waitForInput(timeout, keysOpen, &keys);
        if (input == platform::Input::ended) keysOpen = false;
        if (!keys.empty()) {
            pressKeys(keys, decoder, controller);
            dirty = true;
        } else if (input != platform::Input::key && decoder.pending()) {
            if (auto key = decoder.flush()) controller.key(*key);
        }
        controller.tick();
        for (const std::string& e : controller.takeErrors())
            (display.screen ? display.errors.push_back(e) : ctx.report.error(e));
        printLines(ctx, controller, display.screen);
        const auto now = std::chrono::steady_clock::now();
        if (std::string line;
            display.stream &&
            display.deviceWatch.look(*display.stream, now, display.deviceNote, line)) {
            if (!display.screen && !line.empty()) ctx.report.warning("ktz play", line);
            dirty = true;
        }
        const bool resized = platform::takeResized();
        if (display.screen && (dirty || resized || platform::takeRedraw() || now >= nextFrame)) {
            drawStatus(controller, display);
            nextFrame = now + std::chrono::milliseconds(kFramePeriodMs);
            dirty = false;
        }
    }
}

int runPlay(const PlayArgs& args, Context& ctx) {
    if (args.listDevices) return listDevices(ctx);
    if (args.files.empty())
        return ctx.report.usage("play", "play: FILE is required (or give --list-devices)");
    if (std::count(args.files.begin(), args.files.end(), "-") > 1)
        return ctx.report.usage("play", "play: standard input (-) can be read only once");
    const PlayOptions options = optionsOf(args);

    // Keys from standard input when it is a terminal or carries no file;
    // when a file comes from it, from the terminal itself.
    void* window = platform::foregroundWindow();
    // Our messages keep standard error; descriptor 2 itself is pointed at
    // nothing, so that no text of the sound libraries reaches the terminal.
    platform::ConsoleSetup console;
    console.keysFromTerminal =
        std::find(args.files.begin(), args.files.end(), "-") != args.files.end();
    platform::setUpConsole(console);
    Display display;
    display.screen = platform::screenAvailable();
    display.color = !noColor();

    auto stream = std::make_unique<AudioStream>();
    auto session = std::make_unique<Session>();
    if (!startOutput(ctx, args, *stream, *session, window, display.deviceNote))
        return kFailureStatus;
    // Whatever ends the run (a failure thrown on the way too), the fill
    // thread stops before the session it renders goes away.
    struct StreamCloser {
        AudioStream& stream;
        ~StreamCloser() { close(stream); }
    } closer{*stream};
    display.stream = stream.get();
    display.deviceWatch.losses = stream->outputLosses.load();
    display.deviceWatch.waitedFromStart = display.deviceWatch.losses != 0;
    auto controller = std::make_unique<Controller>(*session, options);
    controller->holdWatchErrors = display.screen;
    if (!controller->begin()) {
        for (const std::string& e : controller->takeErrors()) ctx.report.error(e);
        controller.reset();
        close(*stream);
        return kFailureStatus;
    }
    if (!display.deviceNote.empty() && !display.screen)
        ctx.report.warning("ktz play", display.deviceNote);
    platform::enterKeyMode();
    if (display.screen) platform::enterScreen();
    try {
        runSession(ctx, *controller, display);
    } catch (...) {
        platform::beginFinishing();
        platform::restoreConsole();
        throw;
    }
    controller->settleLines();
    printLines(ctx, *controller, display.screen);
    // From here a request to end the run ends it at once.
    platform::beginFinishing();
    const int interrupted = platform::interruptStatus();
    platform::restoreConsole();
    // Fade out rather than stop in the middle of a wave.
    setPaused(*session, true);
    std::this_thread::sleep_for(kFadeOutWait);
    const int status = controller->exitStatus();
    const std::vector<std::string> standing = controller->standingErrors();
    controller.reset();
    close(*stream);
    for (const std::string& e : display.errors) ctx.report.error(e);
    for (const std::string& e : standing) ctx.report.error(e);
    if (interrupted != 0) platform::leave(interrupted);
    return status;
}

}  // namespace

void addPlayCommand(CLI::App& app, Context& ctx) {
    const CLI::Validator seed = seedValidator();
    auto args = std::make_shared<PlayArgs>();
    CLI::App* cmd = app.add_subcommand("play", "Play modules and songs, with keys to control them");
    cmd->add_option("FILE", args->files, kInputFilesHelp);
    addBankOption(*cmd, args->bank);
    cmd->add_flag("--loop{list}", args->loop,
                  "repeat the whole list; --loop=song repeats each song")
        ->check(CLI::IsMember({"song", "list"}))
        ->option_text("[=song|list]");
    cmd->add_flag("--shuffle", args->shuffle, "play the files in a random order");
    cmd->add_option("--start", args->start, "start each file at TIME (SECONDS, M:SS or H:MM:SS)")
        ->check(timeValidator());
    cmd->add_option("--volume", args->volume, "volume in percent, 0..200 (default 100)")
        ->check(numberValidator(0.0, 200.0, "a volume in percent"));
    cmd->add_option("--gain", args->gain, "gain in dB, -60 to 40, with the volume (default 0)")
        ->check(numberValidator(-60.0, 40.0, "a gain in dB"));
    cmd->add_option("--seed", args->seed,
                    "seed of the noise and random LFOs, as for ktz render (default 0), or random")
        ->check(seed);
    cmd->add_option("--device", args->device, "the output device to play on (see --list-devices)");
    cmd->add_flag("--list-devices", args->listDevices, "list the output devices and exit");
    cmd->add_flag("--watch", args->watch,
                  "rebuild a file when it changes and play on from the same place");
    addQuietFlag(*cmd, ctx);
    cmd->footer(
        "Keys: space pause, <- -> 5 s back and on, up down 60 s on and back, Home or 0\n"
        "from the start, n p next and previous file, l loop (off, song, list), + -\n"
        "volume, 1..9 a..g mute channel 1..16, s then a channel key solo, ! every\n"
        "channel heard again, ? help, q quit. The status area shows the song's length\n"
        "(to the end of its sound, as ktz render ends it), the samples clipped and the\n"
        "patch of every channel.\n"
        "What plays is what ktz render writes, sample for sample, for the same --seed;\n"
        "a seek is exact. Without a sound card the files play silently, timed by the clock.\n"
        "With standard output not a terminal, one line per file is printed; with standard\n"
        "input not a terminal, its bytes are read as keys. NO_COLOR turns colours off.");
    cmd->callback([args, &ctx]() {
        ctx.activity = "playing";
        ctx.run = [args, &ctx] { return runPlay(*args, ctx); };
    });
}

}  // namespace viradaz::ktz
