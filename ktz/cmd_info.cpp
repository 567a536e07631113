// ktz info: the facts of modules, songs and MIDI files.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authoring/inspect.h"
#include "engine/synth_engine.h"
#include "ktz/commands.h"
#include "ktz/input_file.h"
#include "ktz/module_input.h"
#include "ktz/output_file.h"
#include "player/printable.h"
#include "player/song_length.h"

namespace viradaz::ktz {

namespace {

struct InfoArgs {
    std::vector<std::string> files;
    std::string bank;
    bool json = false;
};

// One file's facts: a text block, or a JSON object indented as an element
// of the array that several files make.
std::optional<std::string> infoOf(Context& ctx, const std::string& path, const InfoArgs& args,
                                  const InputOptions& options, bool several) {
    ModuleInput input;
    InputMessages messages;
    const bool ok = readModuleInput(path, options, input, messages);
    report(ctx.report, messages);
    if (!ok) return std::nullopt;
    Module m;
    buildIndex(m, input.data(), input.size());
    authoring::InfoExtras extras;
    extras.file = inputName(path);
    auto engine = std::make_unique<SynthEngine>();
    const SongLength length = measureSongLength(input.data(), input.size(), *engine);
    extras.length = length.endSample;
    extras.lengthTailLimited = length.tailLimited;
    if (args.json) return authoring::moduleInfoJson(m, 2, extras);
    const std::string text = authoring::moduleInfoText(m, extras);
    return several ? printable(inputName(path)) + ":\n" + text : text;
}

// A JSON object as an element of the array: every line two spaces in.
std::string indented(const std::string& object) {
    std::string out = "  ";
    for (char c : object) {
        out += c;
        if (c == '\n') out += "  ";
    }
    return out;
}

int runInfo(Context& ctx, const InfoArgs& args) {
    BankSource bank(args.bank);
    InputOptions options;
    options.bank = &bank;
    const bool several = args.files.size() > 1;
    int status = 0;
    StdoutText out;
    bool first = true;
    if (args.json && several) out.add("[\n");
    for (const std::string& path : args.files) {
        const std::optional<std::string> info = infoOf(ctx, path, args, options, several);
        if (!info) {
            status = kFailureStatus;
            continue;
        }
        if (!first) out.add(args.json ? ",\n" : "\n");
        first = false;
        out.add(args.json && several ? indented(*info) : *info);
        if (args.json && !several) out.add("\n");
    }
    if (args.json && several) out.add(first ? "]\n" : "\n]\n");
    std::string error;
    if (out.finish(error)) return status;
    ctx.report.error("standard output", error);
    return kFailureStatus;
}

}  // namespace

void addInfoCommand(CLI::App& app, Context& ctx) {
    auto args = std::make_shared<InfoArgs>();
    CLI::App* cmd = app.add_subcommand(
        "info", "Summarise modules, songs and MIDI files (- reads standard input)");
    cmd->add_flag("--json", args->json, "print one JSON object per file (an array for several)");
    cmd->add_option("FILE", args->files, kInputFilesHelp)->required();
    addBankOption(*cmd, args->bank);
    addQuietFlag(*cmd, ctx);
    cmd->callback([args, &ctx]() {
        ctx.activity = "summarising " + inputName(args->files.front());
        ctx.run = [args, &ctx]() { return runInfo(ctx, *args); };
    });
}

}  // namespace viradaz::ktz
