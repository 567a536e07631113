// ktz check and ktz info.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "player/module_file.h"
#include "player/timeline.h"
#include "tools/commands.h"
#include "tools/inspect.h"

namespace viradaz::ktz {

namespace {

uint32_t firstTempo(const Module& m) {
    if (m.globalCount == 0) return kStartTempo;
    return readLe32(m.image + m.globalStart + 3 * uint64_t{m.globalCount});
}

double bpm(uint32_t tempo) {
    return tempo == 0 ? 0.0 : 60000000.0 / tempo;
}

std::vector<int> programsUsed(const Module& m) {
    const std::array<bool, kPrograms> used = programsSelected(m);
    std::vector<int> out;
    for (uint32_t p = 0; p < kPrograms; ++p)
        if (used[p]) out.push_back(static_cast<int>(p));
    return out;
}

uint32_t countOf(const Module& m, int ch, int stream) {
    // A channel without notes stores no other streams.
    if (m.streams[ch][kStreamNotes].count == 0) return 0;
    return m.streams[ch][stream].count;
}

}  // namespace

std::string formatDuration(uint64_t samples) {
    const uint64_t ms = (samples * 1000 + kSampleRate / 2) / kSampleRate;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%" PRIu64 ":%02" PRIu64 ".%03" PRIu64, ms / 60000,
                  ms / 1000 % 60, ms % 1000);
    return buf;
}

nlohmann::json moduleInfoJson(const Module& m) {
    using nlohmann::json;
    const Timeline t = walkTimeline(m);
    json channels = json::array();
    for (int ch = 0; ch < kChannels; ++ch) {
        json controllers = json::array();
        for (int k = 0; k < 7; ++k) controllers.push_back(countOf(m, ch, kStreamController1 + k));
        channels.push_back({{"notes", countOf(m, ch, kStreamNotes)},
                            {"programChanges", countOf(m, ch, kStreamPrograms)},
                            {"pitchBends", countOf(m, ch, kStreamBends)},
                            {"controllers", controllers}});
    }
    const uint32_t tempo = firstTempo(m);
    return {{"timeDivision", m.timeDivision},
            {"headerValue", m.headerValue},
            {"fileSize", m.size},
            {"tempoEvents", m.globalCount},
            {"firstTempo", tempo},
            {"firstTempoBpm", bpm(tempo)},
            {"channels", channels},
            {"programsUsed", programsUsed(m)},
            {"patchMapEntries", patchMapEntryCount(m)},
            {"globalParamsSize", m.globalParamsSize},
            {"lengthTicks", t.lastTick},
            {"lengthSamples", t.lastSample},
            {"lengthSeconds", static_cast<double>(t.lastSample) / kSampleRate}};
}

std::string moduleInfoText(const Module& m) {
    const Timeline t = walkTimeline(m);
    std::ostringstream out;
    char buf[160];
    out << "file size:      " << m.size << " bytes\n";
    out << "time division:  " << m.timeDivision << " ticks per quarter note\n";
    const uint32_t tempo = firstTempo(m);
    std::snprintf(buf, sizeof buf,
                  "%" PRIu32 " events, first tempo %" PRIu32 " us per quarter note (%.3f BPM)%s",
                  m.globalCount, tempo, bpm(tempo),
                  m.globalCount == 0 ? ", the starting tempo" : "");
    out << "tempo map:      " << buf << "\n";
    out << "channels:       ch  notes  programs  bends  controllers 1..7\n";
    std::string silent;
    for (int ch = 0; ch < kChannels; ++ch) {
        if (countOf(m, ch, kStreamNotes) == 0) {
            silent += " " + std::to_string(ch + 1);
            continue;
        }
        std::snprintf(buf, sizeof buf,
                      "                %2d %6" PRIu32 " %9" PRIu32 " %6" PRIu32 " ", ch + 1,
                      countOf(m, ch, kStreamNotes), countOf(m, ch, kStreamPrograms),
                      countOf(m, ch, kStreamBends));
        out << buf;
        for (int k = 0; k < 7; ++k) out << " " << countOf(m, ch, kStreamController1 + k);
        out << "\n";
    }
    if (!silent.empty()) out << "without notes: " << silent << "\n";
    out << "programs used: ";
    for (int p : programsUsed(m)) out << " " << p;
    out << "\n";
    out << "patch map:      " << patchMapEntryCount(m) << " entries\n";
    out << "GlobalParams:   " << m.globalParamsSize << " bytes\n";
    out << "length:         " << t.lastTick << " ticks, " << t.lastSample << " samples, "
        << formatDuration(t.lastSample) << "\n";
    return out.str();
}

void addCheckCommand(CLI::App& app, Context& ctx) {
    auto files = std::make_shared<std::vector<std::string>>();
    CLI::App* cmd = app.add_subcommand("check", "Validate modules: exit 0 when every one is valid");
    cmd->add_option("files", *files, "module files")->required();
    cmd->callback([files, &ctx]() {
        ctx.exitCode = 0;
        for (const std::string& path : *files) {
            std::vector<uint8_t> image;
            const LoadResult r = loadModuleFile(path, image);
            if (r.ok()) {
                std::printf("%s: ok\n", path.c_str());
            } else {
                std::fprintf(stderr, "%s\n", describeLoadFailure(path, r).c_str());
                ctx.exitCode = 1;
            }
        }
    });
}

void addInfoCommand(CLI::App& app, Context& ctx) {
    struct Args {
        std::string file;
        bool json = false;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand("info", "Summarise a module");
    cmd->add_flag("--json", args->json, "print one JSON object");
    cmd->add_option("file", args->file, "module file")->required();
    cmd->callback([args, &ctx]() {
        std::vector<uint8_t> image;
        const LoadResult r = loadModuleFile(args->file, image);
        if (!r.ok()) {
            std::fprintf(stderr, "%s\n", describeLoadFailure(args->file, r).c_str());
            ctx.exitCode = 1;
            return;
        }
        Module m;
        buildIndex(m, image.data(), image.size());
        if (args->json)
            std::printf("%s\n", moduleInfoJson(m).dump(2).c_str());
        else
            std::fputs(moduleInfoText(m).c_str(), stdout);
        ctx.exitCode = 0;
    });
}

}  // namespace viradaz::ktz
