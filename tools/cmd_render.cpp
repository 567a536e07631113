// ktz render: modules to WAV or FLAC files, exactly as live playback plays them.
#include <signal.h>
#include <sndfile.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/pcm.h"
#include "engine/synth_engine.h"
#include "player/module_file.h"
#include "player/offline_render.h"
#include "player/timeline.h"
#include "tools/commands.h"
#include "tools/inspect.h"

namespace viradaz::ktz {

namespace {

namespace fs = std::filesystem;

constexpr double kMaxSeconds = 86400.0;   // --seconds and --tail: at most a day
constexpr uint32_t kMaxChunk = 1u << 20;  // --chunk: samples per request

struct RenderArgs {
    std::vector<std::string> files;
    std::string output;
    std::optional<double> seconds;
    double tail = 30.0;
    std::optional<uint32_t> seed;
    bool floatSamples = false;
    std::string format;
    uint32_t chunk = kDefaultRenderChunk;
    unsigned jobs = 0;
    bool force = false;
};

struct Job {
    std::string input;
    std::string output;
    bool flac = false;
    std::string error;  // set when the job cannot run; printed as is
    std::atomic<uint64_t> progress{0};
    // Needs no atomic: the worker writes it before storing true in active, and draw reads it only
    // after seeing active true.
    uint64_t expected = 0;  // samples, for the progress bar; 0 until known
    std::atomic<bool> active{false};
};

bool endsWithFlac(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".flac";
}

// Progress bars on a terminal: one line per file being rendered, kept below
// every message printed meanwhile.
class Console {
public:
    explicit Console(std::vector<std::unique_ptr<Job>>& jobs)
        : jobs_(jobs), tty_(isatty(STDERR_FILENO) != 0) {}

    void print(FILE* stream, const std::string& line) {
        std::lock_guard<std::mutex> guard(mutex_);
        erase();
        std::fputs(line.c_str(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
        draw();
    }
    void refresh() {
        std::lock_guard<std::mutex> guard(mutex_);
        erase();
        draw();
    }
    void finish() {
        std::lock_guard<std::mutex> guard(mutex_);
        erase();
    }
    bool tty() const { return tty_; }

private:
    void erase() {
        if (drawn_ == 0) return;
        std::fprintf(stderr, "\x1b[%dA\x1b[J", drawn_);
        drawn_ = 0;
    }
    void draw() {
        if (!tty_) return;
        int width = 80;
        winsize ws{};
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) width = ws.ws_col;
        for (const auto& job : jobs_) {
            if (!job->active.load()) continue;
            const double done = job->expected == 0
                                    ? 0.0
                                    : std::min(0.99, static_cast<double>(job->progress.load()) /
                                                         static_cast<double>(job->expected));
            std::string name = fs::path(job->input).filename().string();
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
    bool tty_;
    std::mutex mutex_;
    // Bars now on the terminal, which is how many lines erase must go back; draw adds to it, so
    // each draw must follow an erase.
    int drawn_ = 0;
};

// Temporary files still being written, so that an interrupt removes them
// instead of leaving them beside the outputs. A slot holds the path's
// characters while its file exists; the signal handler only unlinks.
constexpr int kPendingSlots = 1024;  // at most one file per job
std::atomic<const char*> pendingFiles[kPendingSlots];

extern "C" void removePendingAndExit(int sig) {
    for (auto& slot : pendingFiles) {
        const char* path = slot.load();
        if (path) unlink(path);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void watchInterrupts() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, removePendingAndExit);
}

// A sound file written under a hidden temporary name beside its final name,
// so that nothing is replaced until the render is complete.
struct SoundFile {
    std::string tempPath;
    SNDFILE* file = nullptr;
    int slot = -1;  // index in pendingFiles while the temporary file exists

    ~SoundFile() {
        if (file) sf_close(file);
        forget();
        if (!tempPath.empty()) std::remove(tempPath.c_str());
    }

    void remember() {
        for (int i = 0; i < kPendingSlots; ++i) {
            const char* expected = nullptr;
            if (pendingFiles[i].compare_exchange_strong(expected, tempPath.c_str())) {
                slot = i;
                return;
            }
        }
    }

    void forget() {
        if (slot >= 0) pendingFiles[slot].store(nullptr);
        slot = -1;
    }

    bool create(const std::string& output, bool flac, bool floatSamples, std::string& error) {
        const fs::path out(output);
        std::string templ =
            (out.parent_path() / ("." + out.filename().string() + ".XXXXXX")).string();
        const int fd = mkstemp(templ.data());
        if (fd < 0) {
            error = std::string("cannot create a file beside it: ") + std::strerror(errno);
            return false;
        }
        tempPath = templ;
        remember();
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        SF_INFO info{};
        info.samplerate = kSampleRate;
        info.channels = 2;
        info.format = flac ? (SF_FORMAT_FLAC | SF_FORMAT_PCM_16)
                           : (SF_FORMAT_WAV | (floatSamples ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16));
        file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
        if (!file) {
            error = std::string("cannot write it: ") + sf_strerror(nullptr);
            return false;
        }
        return true;
    }

    // Closes the file and moves it to `output`; an existing `output` is kept
    // unless `replace`.
    bool commit(const std::string& output, bool replace, std::string& error) {
        forget();
        const int rc = sf_close(file);
        file = nullptr;
        if (rc != 0) {
            error = std::string("cannot finish writing it: ") + sf_error_number(rc);
            return false;
        }
        if (replace) {
            if (std::rename(tempPath.c_str(), output.c_str()) != 0) {
                error = std::string("cannot write it: ") + std::strerror(errno);
                return false;
            }
        } else if (link(tempPath.c_str(), output.c_str()) != 0) {
            if (errno == EEXIST) {
                error = "exists (use --force to overwrite)";
                return false;
            }
            // A file system without hard links: check, then move.
            std::error_code ec;
            if (fs::exists(output, ec)) {
                error = "exists (use --force to overwrite)";
                return false;
            }
            if (std::rename(tempPath.c_str(), output.c_str()) != 0) {
                error = std::string("cannot write it: ") + std::strerror(errno);
                return false;
            }
        } else {
            std::remove(tempPath.c_str());
        }
        tempPath.clear();
        return true;
    }
};

// Ten seconds of sound rendered in half a second gives "20.0x real time". A clock too coarse to
// show any elapsed time would cause a division by zero, hence the early return.
std::string realTimeText(uint64_t samples, double wallSeconds) {
    char buf[64];
    if (wallSeconds <= 0.0) return "real time n/a";
    std::snprintf(buf, sizeof buf, "%.1fx real time",
                  static_cast<double>(samples) / kSampleRate / wallSeconds);
    return buf;
}

// Renders one job; false after printing why it failed.
bool renderJob(Job& job, const RenderArgs& args, Console& console) {
    std::vector<uint8_t> image;
    const LoadResult loaded = loadModuleFile(job.input, image);
    if (!loaded.ok()) {
        console.print(stderr, describeLoadFailure(job.input, loaded));
        return false;
    }
    OfflineRenderOptions options;
    if (args.seconds) options.lengthSamples = secondsToSamples(*args.seconds);
    options.tailSamples = secondsToSamples(args.tail);
    options.seed = args.seed;
    options.chunk = args.chunk;
    if (options.lengthSamples) {
        job.expected = *options.lengthSamples;
    } else {
        Module m;
        buildIndex(m, image.data(), image.size());
        job.expected = walkTimeline(m).lastSample + kSilenceEndSamples;
    }

    std::string error;
    SoundFile out;
    if (!out.create(job.output, job.flac, args.floatSamples, error)) {
        console.print(stderr, job.output + ": " + error);
        return false;
    }
    auto engine = std::make_unique<SynthEngine>();
    std::vector<int16_t> pcm;
    bool writeFailed = false;
    const auto began = std::chrono::steady_clock::now();
    job.active.store(true);
    const OfflineRenderResult result = renderOffline(
        image.data(), image.size(), *engine, options,
        [&](const float* samples, uint32_t count) {
            sf_count_t written;
            if (args.floatSamples) {
                written = sf_writef_float(out.file, samples, count);
            } else {
                pcm.resize(2 * static_cast<size_t>(count));
                convertSamples(samples, pcm.data(), pcm.size(), kPcmFullScale);
                written = sf_writef_short(out.file, pcm.data(), count);
            }
            writeFailed = written != static_cast<sf_count_t>(count);
            return !writeFailed;
        },
        &job.progress);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    job.active.store(false);
    if (writeFailed) {
        console.print(stderr, job.output + ": cannot write it: " + sf_strerror(out.file));
        return false;
    }
    if (!out.commit(job.output, args.force, error)) {
        console.print(stderr, job.output + ": " + error);
        return false;
    }
    console.print(stdout, job.output + ": " + formatDuration(result.samples) + " (" +
                              std::to_string(result.samples) + " samples), " +
                              realTimeText(result.samples, wall));
    return true;
}

// Output names, formats and the checks that need no rendering.
bool planJobs(const RenderArgs& args, std::vector<std::unique_ptr<Job>>& jobs) {
    if (!args.output.empty() && args.files.size() > 1) {
        std::fprintf(stderr, "ktz render: -o names one output, but %zu inputs were given\n",
                     args.files.size());
        return false;
    }
    if (args.format == "flac" && args.floatSamples) {
        std::fprintf(stderr, "ktz render: --float writes a float WAV; FLAC holds 16-bit samples\n");
        return false;
    }
    for (const std::string& input : args.files) {
        auto job = std::make_unique<Job>();
        job->input = input;
        if (!args.output.empty()) {
            job->output = args.output;
            job->flac = args.format.empty() ? endsWithFlac(args.output) : args.format == "flac";
        } else {
            job->flac = args.format == "flac";
            job->output = fs::path(input).replace_extension(job->flac ? ".flac" : ".wav").string();
        }
        if (job->flac && args.floatSamples) {
            job->error = job->output + ": --float writes a float WAV; FLAC holds 16-bit samples";
        }
        std::error_code ec;
        const fs::path outAbs = fs::weakly_canonical(job->output, ec);
        if (job->error.empty() && fs::weakly_canonical(input, ec) == outAbs) {
            job->error = job->output + ": would overwrite the module itself";
        }
        for (const auto& earlier : jobs) {
            if (job->error.empty() && fs::weakly_canonical(earlier->output, ec) == outAbs)
                job->error = job->output + ": also the output of " + earlier->input +
                             " (rename one of the modules)";
        }
        if (job->error.empty() &&
            (fs::is_directory(job->output, ec) || fs::path(job->output).filename().empty())) {
            job->error = job->output + ": is a directory, not a file name";
        }
        if (job->error.empty() && !args.force && fs::exists(job->output, ec)) {
            job->error = job->output + ": exists (use --force to overwrite)";
        }
        jobs.push_back(std::move(job));
    }
    return true;
}

void runRender(const RenderArgs& args, Context& ctx) {
    watchInterrupts();
    std::vector<std::unique_ptr<Job>> jobs;
    if (!planJobs(args, jobs)) {
        ctx.exitCode = 2;
        return;
    }
    Console console(jobs);
    std::atomic<bool> failed{false};
    std::vector<Job*> runnable;
    for (auto& job : jobs) {
        if (job->error.empty()) {
            runnable.push_back(job.get());
        } else {
            console.print(stderr, job->error);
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
                if (!renderJob(*runnable[i], args, console)) failed.store(true);
            running--;
        });
    }
    while (console.tty() && running.load() > 0) {
        console.refresh();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (std::thread& w : workers) w.join();
    console.finish();
    ctx.exitCode = failed.load() ? 1 : 0;
}

}  // namespace

void addRenderCommand(CLI::App& app, Context& ctx) {
    // A number of seconds: finite (NaN passes a range check), 0 to a day.
    const CLI::Validator seconds(
        [](std::string& text) -> std::string {
            double v = 0.0;
            if (!CLI::detail::lexical_cast(text, v) || !std::isfinite(v) || v < 0.0 ||
                v > kMaxSeconds)
                return "Value " + text + " is not a number of seconds from 0 to 86400";
            return {};
        },
        "SECONDS");
    auto args = std::make_shared<RenderArgs>();
    CLI::App* cmd = app.add_subcommand(
        "render", "Render modules to sound files exactly as playback plays them");
    cmd->add_option("files", args->files, "module files")->required();
    cmd->add_option("-o,--output", args->output, "output file (one input only)");
    cmd->add_option("--seconds", args->seconds, "exact length in seconds")->check(seconds);
    cmd->add_option("--tail", args->tail,
                    "at most this many seconds after the last event (default 30)")
        ->check(seconds);
    cmd->add_option("--seed", args->seed, "seed for bit-identical renders (0..4294967295)");
    cmd->add_flag("--float", args->floatSamples, "write the engine's 32-bit floats (WAV)");
    cmd->add_option("--format", args->format, "wav or flac (default: from -o, else wav)")
        ->check(CLI::IsMember({"wav", "flac"}));
    cmd->add_option("--chunk", args->chunk, "samples per render request (default 1411)")
        ->check(CLI::Range(1u, kMaxChunk));
    cmd->add_option("--jobs", args->jobs, "files rendered at once (default: number of cores)")
        ->check(CLI::Range(1u, 1024u));
    cmd->add_flag("--force", args->force, "overwrite existing output files");
    cmd->footer(
        "Without --seconds the render ends once the last event has been served and the\n"
        "16-bit output has then stayed at 0 for one second (that second included), or\n"
        "--tail seconds after the last event. Output names: -o, or each module's name\n"
        "with its extension replaced by .wav (.flac with --format flac), beside it.");
    cmd->callback([args, &ctx]() { runRender(*args, ctx); });
}

}  // namespace viradaz::ktz
