// ktz render: modules to sound files, exactly as live playback plays them.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "authoring/inspect.h"
#include "engine/synth_engine.h"
#include "ktz/commands.h"
#include "ktz/input_file.h"
#include "ktz/levels.h"
#include "ktz/module_input.h"
#include "ktz/output_file.h"
#include "ktz/play/screen.h"
#include "ktz/sound_file.h"
#include "platform/console.h"
#include "player/file_name.h"
#include "player/offline_render.h"
#include "player/song_length.h"
#include "player/timeline.h"

namespace viradaz::ktz {

namespace {

namespace fs = std::filesystem;

constexpr double kMaxSeconds = 86400.0;   // --seconds and --tail: at most a day
constexpr uint32_t kMaxChunk = 1u << 20;  // --chunk: samples per request
constexpr uint32_t kDefaultSeed = 0;      // without --seed: every render is the same

struct RenderArgs {
    std::vector<std::string> files;
    std::string output;
    std::optional<double> seconds;
    double tail = 30.0;
    std::string seed = std::to_string(kDefaultSeed);
    bool floatSamples = false;
    std::string format;
    std::optional<double> quality;
    uint32_t chunk = kDefaultRenderChunk;
    unsigned jobs = 0;
    bool force = false;
    std::string bank;
    double gain = 0.0;       // dB
    std::string start, end;  // times as given
    std::vector<int> mute, solo;
    std::string stems;  // a directory
};

// One input, read once for all the jobs that render it.
struct SharedInput {
    std::once_flag read, measured;
    bool ok = false;
    ModuleInput input;
    SongLength length;
};

struct Job {
    std::string input;
    std::string output;
    SoundSettings sound;
    OutputTarget target;
    std::string error;  // set when the job cannot run; printed as is
    std::atomic<uint64_t> progress{0};
    uint64_t expected = 0;  // samples, for the progress bar; 0 until known
    std::atomic<bool> active{false};
    std::shared_ptr<SharedInput> shared;
    uint32_t muted = 0;  // channels left out (bit ch: channel ch + 1)
};

// Progress bars on a terminal: one line per file being rendered, kept below
// every message printed meanwhile.
class Console {
public:
    Console(std::vector<std::unique_ptr<Job>>& jobs, Reporter& report)
        : jobs_(jobs),
          report_(report),
          tty_(platform::escapeTerminal(STDERR_FILENO) && !report.quiet) {
        if (tty_) report_.setOverlay([this] { erase(); }, [this] { draw(); });
    }
    ~Console() { finish(); }

    void refresh() {
        report_.withLock([this] {
            erase();
            draw();
        });
    }
    void finish() {
        report_.withLock([this] { erase(); });
        if (tty_) report_.setOverlay(nullptr, nullptr);
        tty_ = false;
    }
    bool tty() const { return tty_; }

private:
    void erase() {
        if (drawn_ == 0) return;
        std::fprintf(stderr, "\x1b[%dA\x1b[J", drawn_);
        std::fflush(stderr);
        drawn_ = 0;
    }
    void draw() {
        if (!tty_) return;
        int width = platform::terminalColumns(STDERR_FILENO);
        if (width <= 20) width = 80;
        for (const auto& job : jobs_) {
            if (!job->active.load()) continue;
            const double done = job->expected == 0
                                    ? 0.0
                                    : std::min(0.99, static_cast<double>(job->progress.load()) /
                                                         static_cast<double>(job->expected));
            std::string name =
                job->input == "-" ? inputName(job->input) : pathOf(job->input).filename().string();
            const int barWidth = std::max(10, width - 40);
            if (name.size() > 28) name = name.substr(0, 25) + "...";
            const int filled = static_cast<int>(done * barWidth);
            std::string bar(static_cast<size_t>(filled), '#');
            bar.append(static_cast<size_t>(barWidth - filled), '.');
            std::fprintf(stderr, "%-28s [%s] %3d%%\n", name.c_str(), bar.c_str(),
                         static_cast<int>(done * 100.0));
            ++drawn_;
        }
        std::fflush(stderr);
    }

    std::vector<std::unique_ptr<Job>>& jobs_;
    Reporter& report_;
    bool tty_;
    int drawn_ = 0;
};

std::string realTimeText(uint64_t samples, double wallSeconds) {
    char buf[64];
    if (wallSeconds <= 0.0) return "real time n/a";
    std::snprintf(buf, sizeof buf, "%.1fx real time",
                  static_cast<double>(samples) / kSampleRate / wallSeconds);
    return buf;
}

// The sound file beside an input: its extension (a song's ".song.json"
// whole) replaced by `ext`.
std::string soundFileFor(const std::string& input, const std::string& ext) {
    const std::string song = ".song.json";
    if (input.size() > song.size() &&
        input.compare(input.size() - song.size(), song.size(), song) == 0)
        return input.substr(0, input.size() - song.size()) + ext;
    return pathOf(input).replace_extension(ext).string();
}

// The input of a job, read (once for all its jobs); false when it gives no
// module (reported by the job that read it).
bool readShared(SharedInput& in, const std::string& path, const InputOptions& options,
                Reporter& reporter) {
    std::call_once(in.read, [&] {
        InputMessages messages;
        in.ok = readModuleInput(path, options, in.input, messages);
        report(reporter, messages);
    });
    return in.ok;
}

// The song's length, measured once: a render that leaves channels out has
// the length of the whole song, so that its parts line up.
const SongLength& measuredLength(SharedInput& in, const RenderArgs& args) {
    std::call_once(in.measured, [&] {
        auto engine = std::make_unique<SynthEngine>();
        SongLengthOptions how;
        how.seed = seedOf(args.seed).value_or(0);
        how.tailSamples = secondsToSamples(args.tail);
        in.length = measureSongLength(in.input.data(), in.input.size(), *engine, how);
    });
    return in.length;
}

uint64_t clockSamples(const std::string& text) {
    return text.empty() ? 0 : secondsToSamples(*play::parseClock(text));
}

// Where the render of a job starts and ends (song samples): --start, and
// --end, --seconds or, leaving channels out, the song's length.
OfflineRenderOptions renderOptionsFor(Job& job, const RenderArgs& args, uint64_t start) {
    OfflineRenderOptions options;
    options.tailSamples = secondsToSamples(args.tail);
    options.seed = seedOf(args.seed);
    options.chunk = args.chunk;
    if (args.seconds)
        options.lengthSamples = start + secondsToSamples(*args.seconds);
    else if (!args.end.empty())
        options.lengthSamples = clockSamples(args.end);
    else if (job.muted != 0)
        options.lengthSamples = measuredLength(*job.shared, args).endSample;
    return options;
}

// The summary line of a finished job.
std::string summaryOf(const Job& job, const OfflineRenderResult& result, uint64_t start,
                      const LevelMeter& meter, bool rf64, double wall) {
    const uint64_t written = result.samples - std::min(result.samples, start);
    std::string line = outputName(job.output) + ": " + authoring::formatDuration(written) + " (" +
                       std::to_string(written) + " samples)";
    if (result.songEnded)
        line += ", last event at " + authoring::formatDuration(result.lastEventSample);
    line += ", peak " + dbfsText(meter.peak);
    line += clipText(meter, job.sound.floatSamples ? "above full scale" : "clipped");
    if (rf64) line += ", RF64 (the data passes 4 GiB)";
    return line + ", " + realTimeText(written, wall);
}

// Renders one job; false after reporting why it failed.
bool renderJob(Job& job, const RenderArgs& args, const InputOptions& inputOptions,
               Reporter& reporter) {
    const std::string inName = inputName(job.input);
    const std::string outName = outputName(job.output);
    try {
        if (!readShared(*job.shared, job.input, inputOptions, reporter)) return false;
        const ModuleInput& input = job.shared->input;
        const uint64_t start = clockSamples(args.start);
        const OfflineRenderOptions options = renderOptionsFor(job, args, start);
        Module m;
        buildIndex(m, input.data(), input.size());
        const uint64_t last =
            options.lengthSamples.value_or(walkTimeline(m).lastSample + options.tailSamples);
        job.expected = last - std::min(last, start);
        job.sound.maxSamples = job.expected;
        job.sound.lengthExact = options.lengthSamples.has_value();

        std::string error;
        OutputFile out;
        SoundWriter sound;
        if (!out.open(job.target, error) ||
            !sound.open(out.fd(), job.target.seekable(), job.sound, error)) {
            reporter.error(outName, error);
            return false;
        }
        auto engine = std::make_unique<SynthEngine>();
        engine->mutedChannels = job.muted;
        const float gain = static_cast<float>(std::pow(10.0, args.gain / 20.0));
        LevelMeter meter;
        if (job.sound.floatSamples) meter.limit = 1.0f;
        std::vector<float> scaled;
        uint64_t at = 0;  // song sample of the next stretch
        bool writeFailed = false;
        const auto began = std::chrono::steady_clock::now();
        job.active.store(true);
        const OfflineRenderResult result = renderOffline(
            input.data(), input.size(), *engine, options,
            [&](const float* samples, uint32_t count) {
                const uint64_t skip = std::min<uint64_t>(count, start - std::min(start, at));
                at += count;
                samples += 2 * skip;
                count -= static_cast<uint32_t>(skip);
                if (count == 0) return true;
                if (args.gain != 0.0) {
                    scaled.assign(samples, samples + 2 * size_t{count});
                    for (float& x : scaled) x *= gain;
                    samples = scaled.data();
                }
                meter.add(samples, count, at - count);
                writeFailed = !sound.write(samples, count, error);
                return !writeFailed;
            },
            &job.progress);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        job.active.store(false);
        if (!writeFailed && start > 0 && result.samples <= start) {
            reporter.error(inName, "--start " + args.start + " is past the end of the song (" +
                                       authoring::formatDuration(result.samples) + ")");
            return false;
        }
        if (writeFailed || !sound.finish(error) || !out.commit(error)) {
            reporter.error(outName, error);
            return false;
        }
        reporter.summary(summaryOf(job, result, start, meter, sound.wroteRf64(), wall));
        return true;
    } catch (const std::bad_alloc&) {
        job.active.store(false);
        reporter.error(inName, "not enough memory for rendering it");
        return false;
    }
}

// The format of one output: from its extension, else --format, else WAV
// where the target has no name to go by. Empty after setting `problem`.
std::optional<SoundFormat> formatFor(const std::string& output, const OutputTarget& target,
                                     const std::optional<SoundFormat>& chosen,
                                     std::string& problem) {
    if (output == "-") return chosen.value_or(SoundFormat::kWav);
    const std::optional<SoundFormat> named = soundFormatOfPath(output);
    if (named) {
        if (chosen && *chosen != *named) {
            problem = "--format " + std::string(soundFormatInfo(*chosen).name) +
                      " contradicts the extension of " + output;
            return std::nullopt;
        }
        return named;
    }
    if (chosen) return chosen;
    if (target.kind == OutputKind::kDirect) return SoundFormat::kWav;
    const std::string ext = extensionOf(output);
    problem = output +
              (ext.empty() ? ": no extension to take the format from"
                           : ": unknown extension \"" + ext + "\"") +
              "; known: " + knownExtensions() + " (or give --format)";
    return std::nullopt;
}

// The usage errors among the options, in `problem`.
bool checkArguments(const RenderArgs& args, std::string& problem) {
    if (!args.output.empty() && args.files.size() > 1) {
        problem =
            "-o names one output, but " + std::to_string(args.files.size()) + " inputs were given";
        return false;
    }
    if (std::count(args.files.begin(), args.files.end(), "-") > 1) {
        problem = "standard input (-) can be read only once";
        return false;
    }
    if (!args.stems.empty() && !args.output.empty()) {
        problem = "--stems names a directory for the outputs; -o cannot be given with it";
        return false;
    }
    if (args.seconds && !args.end.empty()) {
        problem = "give --seconds or --end, not both";
        return false;
    }
    if (!args.end.empty() && clockSamples(args.end) <= clockSamples(args.start)) {
        problem = "--end " + args.end + " is not after --start " +
                  (args.start.empty() ? std::string("0") : args.start);
        return false;
    }
    return true;
}

// The channels taken out by --mute and --solo.
uint32_t mutedBy(const RenderArgs& args) {
    uint32_t solo = 0, mute = 0;
    for (int ch : args.solo) solo |= 1u << (ch - 1);
    for (int ch : args.mute) mute |= 1u << (ch - 1);
    return (solo != 0 ? ~solo & 0xFFFFu : 0u) | mute;
}

std::string channelSuffix(int channel) {
    char text[16];
    std::snprintf(text, sizeof text, "-ch%02d", channel);
    return text;
}

// The format, the checks that need no rendering, and what an earlier job
// already writes: a usage error in `problem`, or the job's own error.
bool planOutputOf(Job& job, const RenderArgs& args, const std::optional<SoundFormat>& chosen,
                  const std::vector<std::unique_ptr<Job>>& jobs, std::string& problem) {
    std::string error;
    if (!planOutput(job.output, args.force, {job.input}, job.target, error)) {
        job.error = outputName(job.output) + ": " + error;
        return true;
    }
    const std::optional<SoundFormat> format = formatFor(job.output, job.target, chosen, problem);
    if (!format) return false;
    const SoundFormatInfo& about = soundFormatInfo(*format);
    if (args.floatSamples && *format != SoundFormat::kWav && *format != SoundFormat::kRaw) {
        problem = "--float writes 32-bit floats, which only wav and raw hold, not " +
                  std::string(about.name);
        return false;
    }
    if (args.quality && !about.lossy) {
        problem = "--quality is for the lossy formats (ogg, opus, mp3); " +
                  std::string(about.name) + " is lossless";
        return false;
    }
    job.sound.format = *format;
    job.sound.floatSamples = args.floatSamples;
    job.sound.quality = args.quality;
    std::string why;
    const std::string outName = outputName(job.output);
    if (!soundFormatAvailable(*format, why)) {
        job.error = outName + ": " + why;
    } else if (!job.target.seekable() && *format != SoundFormat::kWav &&
               *format != SoundFormat::kRaw) {
        job.error = outName + ": " + about.name +
                    " needs a seekable file; a pipe or a device takes wav or raw";
    } else if (job.target.kind == OutputKind::kStandardOutput && isatty(STDOUT_FILENO)) {
        job.error =
            "standard output is a terminal; sound is not written there (redirect it, or give -o "
            "FILE)";
    }
    for (const auto& earlier : jobs) {
        if (!job.error.empty() || earlier->target.kind != OutputKind::kFile ||
            job.target.kind != OutputKind::kFile)
            continue;
        std::error_code ec;
        if (fs::weakly_canonical(pathOf(earlier->target.finalPath), ec) ==
            fs::weakly_canonical(pathOf(job.target.finalPath), ec))
            job.error =
                outName + ": also the output of " + earlier->input + " (rename one of the modules)";
    }
    return true;
}

// The stems of one input: one job per channel with notes, each the mix with
// only that channel, into the --stems directory. The input is read here,
// to know its channels.
void stemJobs(const RenderArgs& args, const std::string& input, const std::string& ext,
              const InputOptions& options, Reporter& reporter,
              std::vector<std::unique_ptr<Job>>& out) {
    auto shared = std::make_shared<SharedInput>();
    if (!readShared(*shared, input, options, reporter)) {
        auto job = std::make_unique<Job>();
        job->input = input;
        job->error = "-";  // reported already
        out.push_back(std::move(job));
        return;
    }
    Module m;
    buildIndex(m, shared->input.data(), shared->input.size());
    const std::string base =
        input == "-" ? "standard-input" : soundFileFor(pathOf(input).filename().string(), "");
    for (int ch = 0; ch < kChannels; ++ch) {
        if (m.streams[ch][kStreamNotes].count == 0) continue;
        auto job = std::make_unique<Job>();
        job->input = input;
        job->shared = shared;
        job->muted = (~(1u << ch) & 0xFFFFu) | mutedBy(args);
        job->output = (pathOf(args.stems) / pathOf(base + channelSuffix(ch + 1) + ext)).string();
        out.push_back(std::move(job));
    }
}

// Output names, formats and the checks that need no rendering. A usage
// error is returned in `problem`; a job that cannot run gets its error.
bool planJobs(const RenderArgs& args, const InputOptions& options, Reporter& reporter,
              std::vector<std::unique_ptr<Job>>& jobs, std::string& problem) {
    if (!checkArguments(args, problem)) return false;
    std::optional<SoundFormat> chosen;
    if (!args.format.empty()) chosen = soundFormatNamed(args.format);
    std::string ext = soundFormatInfo(chosen.value_or(SoundFormat::kWav)).extensions;
    ext = ext.substr(0, ext.find(' '));
    std::vector<std::unique_ptr<Job>> planned;
    for (const std::string& input : args.files) {
        if (!args.stems.empty()) {
            stemJobs(args, input, ext, options, reporter, planned);
            continue;
        }
        auto job = std::make_unique<Job>();
        job->input = input;
        job->shared = std::make_shared<SharedInput>();
        job->muted = mutedBy(args);
        if (!args.output.empty()) {
            job->output = args.output;
        } else if (input == "-") {
            problem = "reading standard input needs -o FILE (or -o - for standard output)";
            return false;
        } else {
            job->output = soundFileFor(input, ext);
        }
        planned.push_back(std::move(job));
    }
    for (auto& job : planned) {
        if (job->error.empty() && !planOutputOf(*job, args, chosen, jobs, problem)) return false;
        jobs.push_back(std::move(job));
    }
    return true;
}

int runRender(const RenderArgs& args, Context& ctx) {
    removeTemporaryFilesOnSignals();
    BankSource bank(args.bank);
    InputOptions inputOptions;
    inputOptions.bank = &bank;
    std::string problem;
    if (!checkArguments(args, problem)) return ctx.report.usage("render", "render: " + problem);
    if (!args.stems.empty()) {
        std::error_code ec;
        fs::create_directories(pathOf(args.stems), ec);
        if (ec) {
            ctx.report.error(args.stems, "cannot create the directory: " + ec.message());
            return kFailureStatus;
        }
    }
    std::vector<std::unique_ptr<Job>> jobs;
    if (!planJobs(args, inputOptions, ctx.report, jobs, problem))
        return ctx.report.usage("render", "render: " + problem);
    Console console(jobs, ctx.report);
    std::atomic<bool> failed{false};
    std::vector<Job*> runnable;
    for (auto& job : jobs) {
        if (job->error.empty()) {
            runnable.push_back(job.get());
        } else {
            if (job->error != "-") ctx.report.error(job->error);
            failed.store(true);
        }
    }
    unsigned threads =
        args.jobs != 0 ? args.jobs : std::max(1u, std::thread::hardware_concurrency());
    threads = std::min<unsigned>(threads, static_cast<unsigned>(runnable.size()));
    std::atomic<size_t> next{0};
    std::atomic<unsigned> running{threads};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&]() {
            for (size_t i = next++; i < runnable.size(); i = next++)
                if (!renderJob(*runnable[i], args, inputOptions, ctx.report)) failed.store(true);
            running--;
        });
    }
    while (console.tty() && running.load() > 0) {
        console.refresh();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (std::thread& w : workers) w.join();
    console.finish();
    return failed.load() ? kFailureStatus : 0;
}

// The help names only the formats this build writes.

// "a, b, c or d": `items` joined by `separator`, the last by " or ".
std::string joinedWithOr(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += i + 1 == items.size() ? " or " : separator;
        out += items[i];
    }
    return out;
}

// ".wav, .flac, .ogg (Vorbis), .opus, .mp3\nor .raw", the last on a line of its own.
std::string extensionList() {
    std::vector<std::string> items;
    for (SoundFormat f : writableFormats()) {
        const std::string extensions = soundFormatInfo(f).extensions;
        items.push_back(extensions.substr(0, extensions.find(' ')) +
                        (f == SoundFormat::kVorbis ? " (Vorbis)" : ""));
    }
    std::string out = joinedWithOr(items, ", ");
    const size_t last = out.rfind(" or ");
    if (last != std::string::npos) out[last] = '\n';
    return out;
}

// "ogg, opus, mp3: 0 (smallest) to 10 (best); default 6 for ogg (about 190
// kbit/s), 3 for opus (160), 8 for mp3 (190)".
std::string qualityHelp() {
    struct Lossy {
        SoundFormat format;
        int kbits;  // at the default quality
    };
    const Lossy lossy[] = {
        {SoundFormat::kVorbis, 190}, {SoundFormat::kOpus, 160}, {SoundFormat::kMp3, 190}};
    const std::vector<SoundFormat> writable = writableFormats();
    std::string names, defaults;
    for (const Lossy& l : lossy) {
        if (std::find(writable.begin(), writable.end(), l.format) == writable.end()) continue;
        const SoundFormatInfo& info = soundFormatInfo(l.format);
        char text[64];
        std::snprintf(text, sizeof text,
                      defaults.empty() ? "%g for %s (about %d kbit/s)" : "%g for %s (%d)",
                      info.defaultQuality, info.name, l.kbits);
        names += (names.empty() ? "" : ", ") + std::string(info.name);
        defaults += (defaults.empty() ? "" : ", ") + std::string(text);
    }
    if (names.empty()) return "for the lossy formats, which this build does not write";
    return names + ": 0 (smallest) to 10 (best); default " + defaults;
}

}  // namespace

void addRenderCommand(CLI::App& app, Context& ctx) {
    // A number of seconds: finite (NaN passes a range check), 0 to a day.
    const CLI::Validator seconds(
        [](std::string& text) -> std::string {
            double v = 0.0;
            if (!CLI::detail::lexical_cast(text, v) || !std::isfinite(v) || v < 0.0 ||
                v > kMaxSeconds)
                return "value " + text + " is not a number of seconds from 0 to 86400";
            return {};
        },
        "SECONDS");
    const CLI::Validator seed = seedValidator();
    const CLI::Validator quality(
        [](std::string& text) -> std::string {
            double v = 0.0;
            if (!CLI::detail::lexical_cast(text, v) || !std::isfinite(v) || v < 0.0 || v > 10.0)
                return "value " + text + " is not a quality from 0 to 10";
            return {};
        },
        "0..10");
    auto args = std::make_shared<RenderArgs>();
    CLI::App* cmd = app.add_subcommand(
        "render", "Render modules to sound files exactly as playback plays them");
    cmd->add_option("FILE", args->files, kInputFilesHelp)->required();
    cmd->add_option("-o,--output", args->output,
                    "output file (one input only), - for standard output");
    cmd->add_option("--seconds", args->seconds, "exact length in seconds (from --start)")
        ->check(seconds);
    cmd->add_option("--start", args->start, "begin at TIME (SECONDS, M:SS or H:MM:SS)")
        ->check(timeValidator());
    cmd->add_option("--end", args->end, "end at TIME (the song's own end by default)")
        ->check(timeValidator());
    cmd->add_option("--gain", args->gain, "gain in dB, -60 to 40 (default 0)")
        ->check(numberValidator(-60.0, 40.0, "a gain in dB"));
    cmd->add_option("--mute", args->mute, "leave channel CH out (1..16; may be repeated)")
        ->check(numberValidator(1, 16, "a channel"))
        ->allow_extra_args(false)
        ->type_name("CH");
    cmd->add_option("--solo", args->solo, "only channel CH and the other soloed ones (1..16)")
        ->check(numberValidator(1, 16, "a channel"))
        ->allow_extra_args(false)
        ->type_name("CH");
    cmd->add_option("--stems", args->stems,
                    "one file per channel with notes into DIR, each the mix with that channel "
                    "alone")
        ->type_name("DIR");
    cmd->add_option("--tail", args->tail,
                    "at most this many seconds after the last event (default 30)")
        ->check(seconds);
    cmd->add_option("--seed", args->seed,
                    "seed of the noise and random LFOs, 0..4294967295 (default 0), or random "
                    "for a different render every time")
        ->check(seed);
    cmd->add_flag("--float", args->floatSamples, "write the engine's 32-bit floats (wav, raw)");
    std::vector<std::string> names;
    for (SoundFormat f : writableFormats()) names.push_back(soundFormatInfo(f).name);
    cmd->add_option("--format", args->format,
                    joinedWithOr(names, ", ") + " (default: from the output's extension, else wav)")
        ->check(CLI::IsMember(names));
    cmd->add_option("--quality", args->quality, qualityHelp())->check(quality);
    cmd->add_option("--chunk", args->chunk, "samples per render request (default 1411)")
        ->check(CLI::Range(1u, kMaxChunk));
    cmd->add_option("--jobs", args->jobs, "files rendered at once (default: number of cores)")
        ->check(CLI::Range(1u, 1024u));
    cmd->add_flag("-f,--force", args->force, "replace existing output files");
    addBankOption(*cmd, args->bank);
    addQuietFlag(*cmd, ctx);
    cmd->footer(
        "Without --seconds the render ends once the last event has been served and the\n"
        "16-bit output has then stayed at 0 for one second (that second included), or\n"
        "--tail seconds after the last event. Output names: -o, or each module's name\n"
        "with its extension replaced by that of --format (.wav by default), beside it.\n"
        "The format follows the extension of -o: " +
        extensionList() +
        " (16-bit little-endian stereo at 44100 Hz, no header). With -o - the\n"
        "sound goes to standard output as WAV of unknown length, or raw with --format raw.\n"
        "The same module and options give the same file, byte for byte; --seed random\n"
        "gives noise that differs from run to run. The summary gives the peak and the\n"
        "samples clipped; --gain lowers (or raises) the whole render. --mute, --solo\n"
        "and --stems keep the song's length; a stem runs through the master section\n"
        "alone, so the stems need not add up to the mix. WAV whose data may pass 4 GiB\n"
        "is written as RF64.");
    cmd->callback([args, &ctx]() {
        ctx.activity = "rendering " + inputName(args->files.front());
        ctx.run = [args, &ctx] { return runRender(*args, ctx); };
    });
}

}  // namespace viradaz::ktz
