// ktz build: a module from a song.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "authoring/song/song_format.h"
#include "engine/synth_engine.h"
#include "ktz/authoring_io.h"
#include "ktz/commands.h"
#include "ktz/input_file.h"
#include "ktz/levels.h"
#include "player/file_name.h"
#include "player/offline_render.h"

namespace viradaz::ktz {

namespace {

struct BuildArgs {
    std::string input, output;
    bool force = false;
};

// Renders the module as ktz render does by default and warns when the song
// clips, saying by how much to lower it.
void warnWhenClipping(Context& ctx, const std::string& name, const std::vector<uint8_t>& bytes) {
    if (ctx.report.quiet) return;
    auto engine = std::make_unique<SynthEngine>();
    OfflineRenderOptions options;
    options.seed = 0;
    options.chunk = 4096;  // the samples do not depend on it
    LevelMeter meter;
    uint64_t at = 0;
    renderOffline(bytes.data(), bytes.size(), *engine, options,
                  [&](const float* samples, uint32_t count) {
                      meter.add(samples, count, at);
                      at += count;
                      return true;
                  });
    if (meter.clipped == 0) return;
    char by[32];
    const double over = 20.0 * std::log10(static_cast<double>(meter.peak / meter.limit));
    std::snprintf(by, sizeof by, "%.1f", std::ceil(over * 10.0) / 10.0);
    ctx.report.warning(
        name, "the song clips: peak " + dbfsText(meter.peak) + clipText(meter) + "; lower it by " +
                  by + " dB or more (see \"Loudness and voices\" in docs/song-format.md)");
}

int runBuild(Context& ctx, const BuildArgs& args) {
    if (!needsOutput(ctx, "build", args.input, args.output)) return kUsageStatus;
    const std::string name = inputName(args.input);
    Output out;
    out.path = args.output.empty() ? defaultOutput(args.input, {".song.json", ".json"}, ".ktz")
                                   : args.output;
    if (!plan(ctx, out, args.force, {args.input}, true)) return kFailureStatus;
    auto text = readText(ctx, args.input);
    if (!text) return kFailureStatus;
    authoring::Diagnostics diag;
    const std::string dir = args.input == "-" ? "" : pathOf(args.input).parent_path().string();
    auto data = authoring::buildSong(*text, dir, diag);
    ctx.report.diagnostics(name, diag.errors, diag.warnings);
    if (!data) return kFailureStatus;
    const std::vector<uint8_t> bytes = encodeModule(ctx, *data, name);
    if (bytes.empty()) return kFailureStatus;
    if (!writeWhole(ctx, out, bytes.data(), bytes.size())) return kFailureStatus;
    warnWhenClipping(ctx, name, bytes);
    ctx.report.summary(outputName(out.path) + ": " + std::to_string(bytes.size()) + " bytes, " +
                       plural(eventCount(*data), "event", "events"));
    return 0;
}

}  // namespace

void addBuildCommand(CLI::App& app, Context& ctx) {
    auto args = std::make_shared<BuildArgs>();
    CLI::App* cmd = app.add_subcommand("build", "Build a module from a song (JSON)");
    cmd->add_option("SONG", args->input, "song file (- reads standard input)")->required();
    cmd->add_option("-o,--output", args->output,
                    "module to write, - for standard output (default: SONG as .ktz)");
    cmd->add_flag("-f,--force", args->force, "replace an existing output file");
    addQuietFlag(*cmd, ctx);
    cmd->callback([args, &ctx] {
        ctx.activity = "building " + inputName(args->input);
        ctx.run = [args, &ctx] { return runBuild(ctx, *args); };
    });
}

}  // namespace viradaz::ktz
