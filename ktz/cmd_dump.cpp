// ktz dump: every event of a module, one line each, in the order and at the
// sample positions at which playback serves them. The module player itself
// is driven (without an engine), so the positions are the pump's own.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ktz/commands.h"
#include "ktz/input_file.h"
#include "ktz/module_input.h"
#include "ktz/output_file.h"
#include "player/module_player.h"

namespace viradaz::ktz {

namespace {

constexpr uint32_t kDumpRequest = 1u << 30;  // samples per request; none are written

struct Dumper {
    ModulePlayer* player = nullptr;
    StdoutText out;
    uint64_t requestStart = 0;       // song sample of the current request's first sample
    uint32_t renderedAtRequest = 0;  // samplesRendered when the request began
    uint32_t globalIndex = 0;        // global events reported so far
};

void line(Dumper& d, uint64_t sample, const char* channel, const char* kind,
          const std::string& values) {
    char text[160];
    const int n = std::snprintf(text, sizeof text, "%10" PRIu64 " %10u %2s %-10s %s\n", sample,
                                d.player->curTime, channel, kind, values.c_str());
    d.out.add(text, static_cast<size_t>(std::min<int>(n, sizeof text - 1)));
}

// Writes the batch's messages, preceded by the global event applied in the
// same call (it produces no MIDI bytes, so it shows in the player's state).
void dumpBatch(void* user, const uint8_t* batch) {
    Dumper& d = *static_cast<Dumper*>(user);
    ModulePlayer& p = *d.player;
    const uint64_t sample = d.requestStart + (p.samplesRendered.load() - d.renderedAtRequest);
    char text[96];
    if (p.globalIndex != d.globalIndex) {
        d.globalIndex = p.globalIndex;
        const uint32_t tempo = p.tempoSamples / kTempoScale;
        std::snprintf(text, sizeof text, "%u us/quarter, %u/%u %u", tempo, p.timeSigNum,
                      p.timeSigDen, p.timeSigExtra);
        line(d, sample, "-", "tempo", text);
    }
    uint8_t status = 0;
    for (size_t i = 0;;) {
        if (batch[i] >= 0x80) {
            if (batch[i] == kEndOfBatch) break;
            status = batch[i++];
        }
        char channel[4];
        std::snprintf(channel, sizeof channel, "%u",
                      (status & 0x0Fu) + 1u);  // channels 1..16, as in songs
        const uint8_t d0 = batch[i];
        switch (status & 0xF0) {
            case kStatusProgram:
                std::snprintf(text, sizeof text, "%u", d0);
                line(d, sample, channel, "program", text);
                i += 1;
                break;
            case kStatusController:
                std::snprintf(text, sizeof text, "%u %u", d0, batch[i + 1]);
                line(d, sample, channel, "controller", text);
                i += 2;
                break;
            case kStatusBend:
                std::snprintf(text, sizeof text, "%u %u", d0, batch[i + 1]);
                line(d, sample, channel, "bend", text);
                i += 2;
                break;
            default:
                std::snprintf(text, sizeof text, "%u %u", d0, batch[i + 1]);
                line(d, sample, channel, batch[i + 1] == 0 ? "note-off" : "note", text);
                i += 2;
                break;
        }
    }
}

int runDump(Context& ctx, const std::string& file, const std::string& bankPath) {
    BankSource bank(bankPath);
    InputOptions options;
    options.bank = &bank;
    ModuleInput input;
    InputMessages messages;
    const bool ok = readModuleInput(file, options, input, messages);
    report(ctx.report, messages);
    if (!ok) return kFailureStatus;
    auto player = std::make_unique<ModulePlayer>();
    auto d = std::make_unique<Dumper>();
    d->player = player.get();
    player->sink = dumpBatch;
    player->sinkUser = d.get();
    open(*player, input.data(), input.size(), nullptr);
    play(*player);
    d->out.add(std::string("#   sample       tick ch kind       values\n"));
    // Stops at the first failed write: nobody reads the rest.
    while (player->playing.load() != 0 && !d->out.failed()) {
        d->renderedAtRequest = player->samplesRendered.load();
        renderAudio(player.get(), nullptr, kDumpRequest);
        d->requestStart += kDumpRequest;
    }
    std::string error;
    if (d->out.finish(error)) return 0;
    ctx.report.error("standard output", error);
    return kFailureStatus;
}

}  // namespace

void addDumpCommand(CLI::App& app, Context& ctx) {
    struct DumpArgs {
        std::string file, bank;
    };
    auto args = std::make_shared<DumpArgs>();
    CLI::App* cmd = app.add_subcommand(
        "dump", "Print every event in serving order: sample, tick, channel, kind, values");
    cmd->add_option("FILE", args->file, kInputFilesHelp)->required();
    addBankOption(*cmd, args->bank);
    addQuietFlag(*cmd, ctx);
    cmd->callback([args, &ctx]() {
        ctx.activity = "listing the events of " + inputName(args->file);
        ctx.run = [args, &ctx]() { return runDump(ctx, args->file, args->bank); };
    });
}

}  // namespace viradaz::ktz
