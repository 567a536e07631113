// ktz render: modules to sound files, exactly as live playback plays them.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "authoring/inspect.h"
#include "engine/synth_engine.h"
#include "ktz/commands.h"
#include "ktz/input_file.h"
#include "ktz/module_input.h"
#include "ktz/output_file.h"
#include "ktz/sound_file.h"
#include "platform/console.h"
#include "player/offline_render.h"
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
            std::string name = job->input == "-" ? inputName(job->input)
                                                 : fs::path(job->input).filename().string();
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
    if (input.size() > song.size() && input.compare(input.size() - song.size(), song.size(), song) == 0)
        return input.substr(0, input.size() - song.size()) + ext;
    return fs::path(input).replace_extension(ext).string();
}

// Renders one job; false after reporting why it failed.
bool renderJob(Job& job, const RenderArgs& args, const InputOptions& inputOptions,
               Reporter& reporter) {
    const std::string inName = inputName(job.input);
    const std::string outName = outputName(job.output);
    try {
        ModuleInput input;
        InputMessages messages;
        const bool loaded = readModuleInput(job.input, inputOptions, input, messages);
        report(reporter, messages);
        if (!loaded) return false;
        OfflineRenderOptions options;
        if (args.seconds) options.lengthSamples = secondsToSamples(*args.seconds);
        options.tailSamples = secondsToSamples(args.tail);
        options.seed = seedOf(args.seed);
        options.chunk = args.chunk;
        if (options.lengthSamples) {
            job.expected = *options.lengthSamples;
        } else {
            Module m;
            buildIndex(m, input.data(), input.size());
            job.expected = walkTimeline(m).lastSample + kSilenceEndSamples;
        }

        std::string error;
        OutputFile out;
        SoundWriter sound;
        if (!out.open(job.target, error) ||
            !sound.open(out.fd(), job.target.seekable(), job.sound, error)) {
            reporter.error(outName, error);
            return false;
        }
        auto engine = std::make_unique<SynthEngine>();
        bool writeFailed = false;
        const auto began = std::chrono::steady_clock::now();
        job.active.store(true);
        const OfflineRenderResult result = renderOffline(
            input.data(), input.size(), *engine, options,
            [&](const float* samples, uint32_t count) {
                writeFailed = !sound.write(samples, count, error);
                return !writeFailed;
            },
            &job.progress);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        job.active.store(false);
        if (writeFailed || !sound.finish(error) || !out.commit(error)) {
            reporter.error(outName, error);
            return false;
        }
        reporter.summary(outName + ": " + authoring::formatDuration(result.samples) + " (" +
                       std::to_string(result.samples) + " samples), " +
                       realTimeText(result.samples, wall));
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

// Output names, formats and the checks that need no rendering. A usage
// error is returned in `problem`; a job that cannot run gets its error.
bool planJobs(const RenderArgs& args, std::vector<std::unique_ptr<Job>>& jobs,
              std::string& problem) {
    if (!args.output.empty() && args.files.size() > 1) {
        problem =
            "-o names one output, but " + std::to_string(args.files.size()) + " inputs were given";
        return false;
    }
    if (std::count(args.files.begin(), args.files.end(), "-") > 1) {
        problem = "standard input (-) can be read only once";
        return false;
    }
    std::optional<SoundFormat> chosen;
    if (!args.format.empty()) chosen = soundFormatNamed(args.format);
    for (const std::string& input : args.files) {
        auto job = std::make_unique<Job>();
        job->input = input;
        if (!args.output.empty()) {
            job->output = args.output;
        } else if (input == "-") {
            problem = "reading standard input needs -o FILE (or -o - for standard output)";
            return false;
        } else {
            const SoundFormat f = chosen.value_or(SoundFormat::kWav);
            std::string ext = soundFormatInfo(f).extensions;
            ext = ext.substr(0, ext.find(' '));
            job->output = soundFileFor(input, ext);
        }
        std::string error;
        if (!planOutput(job->output, args.force, {input}, job->target, error)) {
            job->error = outputName(job->output) + ": " + error;
            jobs.push_back(std::move(job));
            continue;
        }
        const std::optional<SoundFormat> format =
            formatFor(job->output, job->target, chosen, problem);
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
        job->sound.format = *format;
        job->sound.floatSamples = args.floatSamples;
        job->sound.quality = args.quality;
        std::string why;
        const std::string outName = outputName(job->output);
        if (!soundFormatAvailable(*format, why)) {
            job->error = outName + ": " + why;
        } else if (!job->target.seekable() && *format != SoundFormat::kWav &&
                   *format != SoundFormat::kRaw) {
            job->error = outName + ": " + about.name +
                         " needs a seekable file; a pipe or a device takes wav or raw";
        } else if (job->target.kind == OutputKind::kStandardOutput && isatty(STDOUT_FILENO)) {
            job->error =
                "standard output is a terminal; sound is not written there (redirect it, or "
                "give -o FILE)";
        }
        for (const auto& earlier : jobs) {
            if (!job->error.empty() || earlier->target.kind != OutputKind::kFile ||
                job->target.kind != OutputKind::kFile)
                continue;
            std::error_code ec;
            if (fs::weakly_canonical(earlier->target.finalPath, ec) ==
                fs::weakly_canonical(job->target.finalPath, ec))
                job->error = outName + ": also the output of " + earlier->input +
                             " (rename one of the modules)";
        }
        jobs.push_back(std::move(job));
    }
    return true;
}

int runRender(const RenderArgs& args, Context& ctx) {
    removeTemporaryFilesOnSignals();
    std::vector<std::unique_ptr<Job>> jobs;
    std::string problem;
    if (!planJobs(args, jobs, problem)) return ctx.report.usage("render", "render: " + problem);
    Console console(jobs, ctx.report);
    BankSource bank(args.bank);
    InputOptions inputOptions;
    inputOptions.bank = &bank;
    std::atomic<bool> failed{false};
    std::vector<Job*> runnable;
    for (auto& job : jobs) {
        if (job->error.empty()) {
            runnable.push_back(job.get());
        } else {
            ctx.report.error(job->error);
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
    cmd->add_option("--seconds", args->seconds, "exact length in seconds")->check(seconds);
    cmd->add_option("--tail", args->tail,
                    "at most this many seconds after the last event (default 30)")
        ->check(seconds);
    cmd->add_option("--seed", args->seed,
                    "seed of the noise and random LFOs, 0..4294967295 (default 0), or random "
                    "for a different render every time")
        ->check(seed);
    cmd->add_flag("--float", args->floatSamples, "write the engine's 32-bit floats (wav, raw)");
    cmd->add_option("--format", args->format,
                    "wav, flac, ogg, opus, mp3 or raw (default: from the output's extension, "
                    "else wav)")
        ->check(CLI::IsMember({"wav", "flac", "ogg", "opus", "mp3", "raw"}));
    cmd->add_option("--quality", args->quality,
                    "ogg, opus, mp3: 0 (smallest) to 10 (best); default 6 for ogg (about 190 "
                    "kbit/s), 3 for opus (160), 8 for mp3 (190)")
        ->check(quality);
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
        "The format follows the extension of -o: .wav, .flac, .ogg (Vorbis), .opus, .mp3\n"
        "or .raw (16-bit little-endian stereo at 44100 Hz, no header). With -o - the\n"
        "sound goes to standard output as WAV of unknown length, or raw with --format raw.\n"
        "The same module and options give the same file, byte for byte; --seed random\n"
        "gives noise that differs from run to run.");
    cmd->callback([args, &ctx]() {
        ctx.activity = "rendering " + inputName(args->files.front());
        ctx.run = [args, &ctx] { return runRender(*args, ctx); };
    });
}

}  // namespace viradaz::ktz
