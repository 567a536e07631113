// The instrument plugin as a host loads it (lilv, from the built bundle):
// at 44100 Hz a MIDI sequence run in odd block sizes gives exactly what
// `ktz render` gives for the same events; a parameter set with patch:Set
// and a patch port reach the sound, and a state saved and restored gives
// the same output; at 48000 Hz it plays, resampled, with its latency
// reported. A bank file set as the bankFile parameter loads through the
// host's worker and then plays as `ktz render` plays that bank; the state
// keeps it, so that a restore without the file sounds the same; a file that
// cannot be read is reported by name and changes nothing. The presets put
// each patch of the bundled bank on channel 1, in the browser's order.
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/presets/presets.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "authoring/patches/browse.h"
#include "live/live_session.h"
#include "live/recording.h"
#include "player/offline_render.h"

using namespace viradaz;

namespace {

constexpr const char* kUri = "urn:viradaz:lv2:synth";

struct UridMap {
    std::map<std::string, LV2_URID> ids;
    std::vector<std::string> names;
    static LV2_URID map(LV2_URID_Map_Handle h, const char* uri) {
        auto& m = *static_cast<UridMap*>(h);
        auto it = m.ids.find(uri);
        if (it != m.ids.end()) return it->second;
        m.names.push_back(uri);
        return m.ids[uri] = static_cast<LV2_URID>(m.names.size());
    }
    static const char* unmap(LV2_URID_Unmap_Handle h, LV2_URID id) {
        auto& m = *static_cast<UridMap*>(h);
        return id >= 1 && id <= m.names.size() ? m.names[id - 1].c_str() : nullptr;
    }
};

struct Host {
    LilvWorld* world = lilv_world_new();
    const LilvPlugin* plugin = nullptr;
    UridMap urids;
    LV2_URID_Map map{&urids, UridMap::map};
    LV2_URID_Unmap unmap{&urids, UridMap::unmap};
    LV2_Feature mapFeature{LV2_URID__map, &map};
    LV2_Feature unmapFeature{LV2_URID__unmap, &unmap};
    const LV2_Feature* features[3] = {&mapFeature, &unmapFeature, nullptr};
    std::string logged;  // what the plugin logged
    static int logVprintf(LV2_Log_Handle h, LV2_URID, const char* fmt, va_list args) {
        char line[1024];
        const int n = std::vsnprintf(line, sizeof line, fmt, args);
        static_cast<Host*>(h)->logged += line;
        return n;
    }
    static int logPrintf(LV2_Log_Handle h, LV2_URID type, const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        const int n = logVprintf(h, type, fmt, args);
        va_end(args);
        return n;
    }
    LV2_Log_Log log{this, logPrintf, logVprintf};
    LV2_Feature logFeature{LV2_LOG__log, &log};
    Host() {
        LilvNode* path = lilv_new_string(world, VIRADAZ_LV2_PATH);
        lilv_world_set_option(world, LILV_OPTION_LV2_PATH, path);
        lilv_node_free(path);
        lilv_world_load_all(world);
        LilvNode* uri = lilv_new_uri(world, kUri);
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
    }
    ~Host() { lilv_world_free(world); }
};

// One running instance with its port buffers.
struct Instance {
    Host& host;
    LilvInstance* instance = nullptr;
    std::vector<uint8_t> control = std::vector<uint8_t>(1 << 16);
    std::vector<uint8_t> notify = std::vector<uint8_t>(1 << 16);
    std::vector<float> left, right;
    float latency = 0, volume = 1;
    std::vector<float> patchPorts = std::vector<float>(16);
    LV2_Atom_Forge forge;
    LV2_Atom_Forge_Frame frame;
    // A worker that runs between blocks, as a host does when it renders
    // offline: what run() asks for is done after it, and the answers are
    // handed back before the next block.
    std::deque<std::vector<uint8_t>> work, answers;
    static LV2_Worker_Status schedule(LV2_Worker_Schedule_Handle h, uint32_t size,
                                      const void* data) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        static_cast<Instance*>(h)->work.emplace_back(bytes, bytes + size);
        return LV2_WORKER_SUCCESS;
    }
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle h, uint32_t size, const void* data) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        static_cast<Instance*>(h)->answers.emplace_back(bytes, bytes + size);
        return LV2_WORKER_SUCCESS;
    }
    LV2_Worker_Schedule scheduleFeature{this, schedule};
    LV2_Feature workerFeature{LV2_WORKER__schedule, &scheduleFeature};
    const LV2_Feature* features[5] = {&host.mapFeature, &host.unmapFeature, &workerFeature,
                                      &host.logFeature, nullptr};
    void runWorker() {
        const auto* iface = static_cast<const LV2_Worker_Interface*>(
            lilv_instance_get_extension_data(instance, LV2_WORKER__interface));
        ASSERT_NE(iface, nullptr);
        for (; !work.empty(); work.pop_front())
            iface->work(lilv_instance_get_handle(instance), respond, this,
                        static_cast<uint32_t>(work.front().size()), work.front().data());
        for (; !answers.empty(); answers.pop_front())
            iface->work_response(lilv_instance_get_handle(instance),
                                 static_cast<uint32_t>(answers.front().size()),
                                 answers.front().data());
    }

    Instance(Host& h, double rate) : host(h) {
        instance = lilv_plugin_instantiate(h.plugin, rate, features);
        lv2_atom_forge_init(&forge, &h.map);
        for (uint32_t c = 0; c < 16; ++c) {
            const LilvPort* port = lilv_plugin_get_port_by_index(h.plugin, 6 + c);
            LilvNode* def = nullptr;
            lilv_port_get_range(h.plugin, port, &def, nullptr, nullptr);
            patchPorts[c] = lilv_node_as_float(def);
            lilv_node_free(def);
        }
    }
    ~Instance() {
        if (!instance) return;
        runWorker();  // what the last block let go of
        lilv_instance_free(instance);
    }
    void begin() {
        lv2_atom_forge_set_buffer(&forge, control.data(), control.size());
        lv2_atom_forge_sequence_head(&forge, &frame, 0);
    }
    void midi(uint32_t at, const std::vector<uint8_t>& bytes) {
        lv2_atom_forge_frame_time(&forge, at);
        lv2_atom_forge_atom(&forge, static_cast<uint32_t>(bytes.size()),
                            host.map.map(host.map.handle, LV2_MIDI__MidiEvent));
        lv2_atom_forge_write(&forge, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    void set(const std::string& param, int value) {
        LV2_Atom_Forge_Frame obj;
        lv2_atom_forge_frame_time(&forge, 0);
        lv2_atom_forge_object(&forge, &obj, 0, host.map.map(host.map.handle, LV2_PATCH__Set));
        lv2_atom_forge_key(&forge, host.map.map(host.map.handle, LV2_PATCH__property));
        lv2_atom_forge_urid(
            &forge, host.map.map(host.map.handle, (std::string(kUri) + "#" + param).c_str()));
        lv2_atom_forge_key(&forge, host.map.map(host.map.handle, LV2_PATCH__value));
        lv2_atom_forge_int(&forge, value);
        lv2_atom_forge_pop(&forge, &obj);
    }
    void setBankFile(const std::string& path) {
        LV2_Atom_Forge_Frame obj;
        lv2_atom_forge_frame_time(&forge, 0);
        lv2_atom_forge_object(&forge, &obj, 0, host.map.map(host.map.handle, LV2_PATCH__Set));
        lv2_atom_forge_key(&forge, host.map.map(host.map.handle, LV2_PATCH__property));
        lv2_atom_forge_urid(
            &forge, host.map.map(host.map.handle, (std::string(kUri) + "#bankFile").c_str()));
        lv2_atom_forge_key(&forge, host.map.map(host.map.handle, LV2_PATCH__value));
        lv2_atom_forge_path(&forge, path.c_str(), static_cast<uint32_t>(path.size()));
        lv2_atom_forge_pop(&forge, &obj);
    }
    // Runs one block; its output is appended.
    void run(uint32_t frames, std::vector<float>& out) {
        lv2_atom_forge_pop(&forge, &frame);
        auto* n = reinterpret_cast<LV2_Atom_Sequence*>(notify.data());
        n->atom.size = static_cast<uint32_t>(notify.size() - sizeof(LV2_Atom));
        n->atom.type = 0;
        left.assign(frames, 0.0f);
        right.assign(frames, 0.0f);
        lilv_instance_connect_port(instance, 0, control.data());
        lilv_instance_connect_port(instance, 1, notify.data());
        lilv_instance_connect_port(instance, 2, left.data());
        lilv_instance_connect_port(instance, 3, right.data());
        lilv_instance_connect_port(instance, 4, &latency);
        lilv_instance_connect_port(instance, 5, &volume);
        for (uint32_t c = 0; c < 16; ++c)
            lilv_instance_connect_port(instance, 6 + c, &patchPorts[c]);
        lilv_instance_run(instance, frames);
        runWorker();
        for (uint32_t i = 0; i < frames; ++i) out.push_back(left[i]), out.push_back(right[i]);
    }
};

struct Timed {
    uint64_t sample;
    std::vector<uint8_t> bytes;
};

std::vector<Timed> sequence() {
    return {{0, {0x90, 60, 100}},   {10, {0x99, 36, 120}},   {2000, {0x91, 48, 90}},
            {2000, {0xB0, 1, 80}},  {7000, {0x80, 60, 0}},   {7001, {0x99, 42, 90}},
            {9000, {0xC1, 81}},     {9000, {0x91, 55, 100}}, {12000, {0xE1, 0, 0x60}},
            {15000, {0x81, 55, 0}}, {16000, {0x92, 72, 100}}};
}

// Plays `events` in blocks of the sizes given, in turn.
std::vector<float> play(Instance& p, const std::vector<Timed>& events,
                        const std::vector<uint32_t>& sizes, uint64_t total) {
    std::vector<float> out;
    size_t next = 0, k = 0;
    for (uint64_t at = 0; at < total;) {
        const uint32_t n =
            static_cast<uint32_t>(std::min<uint64_t>(sizes[k++ % sizes.size()], total - at));
        p.begin();
        for (; next < events.size() && events[next].sample < at + n; ++next)
            p.midi(static_cast<uint32_t>(events[next].sample - at), events[next].bytes);
        p.run(n, out);
        at += n;
    }
    return out;
}

// What ktz render gives for the same events: a live session's recording
// of them, rendered as a module.
std::vector<float> rendered(const std::vector<Timed>& events, uint64_t total,
                            const std::string& bankText = "") {
    authoring::Diagnostics diag;
    auto bank = bankText.empty() ? authoring::builtinBank(diag)
                                 : authoring::parseBank(bankText, "bank", diag);
    auto versions = std::make_shared<live::PatchVersions>();
    std::string error;
    auto session = live::openLiveSession(
        live::makeLiveBank(*bank, authoring::defaultMelodicChannels(*bank), {}, *versions, error),
        {}, versions);
    std::vector<float> scratch(2 * 8192);
    size_t next = 0;
    for (uint64_t at = 0; at < total; at += 8192) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(8192, total - at));
        for (; next < events.size() && events[next].sample < at + n; ++next)
            live::sendMidi(*session, static_cast<uint32_t>(events[next].sample - at),
                           events[next].bytes.data(), events[next].bytes.size());
        live::renderLive(*session, scratch.data(), n);
    }
    live::LiveRecording rec;
    live::drainRecording(*session, rec);
    const std::vector<uint8_t> image = live::recordingBytes(rec, error);
    EXPECT_FALSE(image.empty()) << error;
    auto engine = std::make_unique<SynthEngine>();
    OfflineRenderOptions options;
    options.lengthSamples = total;
    options.seed = 0;
    std::vector<float> out;
    renderOffline(image.data(), image.size(), *engine, options, [&](const float* s, uint32_t n) {
        out.insert(out.end(), s, s + 2 * n);
        return true;
    });
    return out;
}

int64_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return -2;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<int64_t>(i / 2);
    return -1;
}

// The port values a state holds, for lilv's state functions.
const void* getPort(const char* symbol, void* user, uint32_t* size, uint32_t* type) {
    auto& inst = *static_cast<Instance*>(user);
    const std::string s = symbol;
    *size = sizeof(float);
    *type = inst.host.map.map(inst.host.map.handle, LV2_ATOM__Float);
    if (s == "volume") return &inst.volume;
    if (s.rfind("patch_", 0) == 0) return &inst.patchPorts[std::stoul(s.substr(6)) - 1];
    return nullptr;
}

void setPort(const char* symbol, void* user, const void* value, uint32_t, uint32_t) {
    auto& inst = *static_cast<Instance*>(user);
    const std::string s = symbol;
    float v;
    std::memcpy(&v, value, sizeof v);
    if (s == "volume") inst.volume = v;
    if (s.rfind("patch_", 0) == 0) inst.patchPorts[std::stoul(s.substr(6)) - 1] = v;
}

// `from`'s state, restored into `to`.
void copyState(Host& host, Instance& from, Instance& to) {
    LilvState* state =
        lilv_state_new_from_instance(host.plugin, from.instance, &host.map, nullptr, nullptr,
                                     nullptr, nullptr, getPort, &from, 0, host.features);
    ASSERT_NE(state, nullptr);
    lilv_state_restore(state, to.instance, setPort, &to, 0, host.features);
    lilv_state_free(state);
}

}  // namespace

TEST(Lv2Plugin, OddBlockSizesGiveWhatKtzRenderGives) {
    Host host;
    ASSERT_NE(host.plugin, nullptr) << "no plugin " << kUri << " under " << VIRADAZ_LV2_PATH;
    constexpr uint64_t kTotal = 20000;
    const std::vector<float> want = rendered(sequence(), kTotal);
    for (const std::vector<uint32_t>& sizes :
         {std::vector<uint32_t>{1, 7, 333, 64, 1000, 4097}, std::vector<uint32_t>{8192},
          std::vector<uint32_t>{129}}) {
        Instance p(host, 44100);
        ASSERT_NE(p.instance, nullptr);
        EXPECT_EQ(firstDifference(play(p, sequence(), sizes, kTotal), want), -1)
            << "blocks of " << sizes[0] << "...";
        EXPECT_EQ(p.latency, 0.0f);
    }
}

TEST(Lv2Plugin, ParametersPortsAndStateReachTheSound) {
    Host host;
    ASSERT_NE(host.plugin, nullptr);
    constexpr uint64_t kTotal = 12000;
    Instance plain(host, 44100), a(host, 44100);
    std::vector<float> ignored;
    // An octave up on channel 1, and channel 2 another patch.
    a.begin();
    a.set("ch1.osc1.transpose", 24);
    a.patchPorts[1] = 3;
    a.run(256, ignored);
    plain.begin();
    plain.run(256, ignored);
    const std::vector<float> x = play(a, sequence(), {512}, kTotal);
    const std::vector<float> y = play(plain, sequence(), {512}, kTotal);
    EXPECT_NE(firstDifference(x, y), -1);

    // Saved and restored into a new instance: the same sound from there on.
    Instance first(host, 44100);
    first.begin();
    first.set("ch1.osc1.transpose", 24);
    first.patchPorts[1] = 3;
    first.run(256, ignored);
    Instance second(host, 44100);
    copyState(host, first, second);
    second.begin();
    second.run(256, ignored);
    EXPECT_EQ(second.patchPorts[1], 3.0f);
    EXPECT_EQ(firstDifference(play(second, sequence(), {512}, kTotal), x), -1);
}

TEST(Lv2Plugin, OtherRatesAreResampledWithTheirLatencyReported) {
    Host host;
    ASSERT_NE(host.plugin, nullptr);
    Instance p(host, 48000);
    ASSERT_NE(p.instance, nullptr);
    const std::vector<float> out = play(p, {{0, {0x90, 69, 110}}}, {480}, 24000);
    EXPECT_GT(p.latency, 0.0f);
    double energy = 0;
    for (size_t i = static_cast<size_t>(2 * p.latency); i < out.size(); ++i)
        energy += double{out[i]} * out[i];
    EXPECT_GT(energy, 1.0);
    // Silent before the latency has passed.
    for (size_t i = 0; i < static_cast<size_t>(p.latency) * 2 - 200; ++i)
        ASSERT_EQ(out[i], 0.0f) << i;
}

TEST(Lv2Plugin, ABankFileLoadsThroughTheWorkerAndStaysInTheState) {
    Host host;
    ASSERT_NE(host.plugin, nullptr);
    constexpr uint64_t kTotal = 12000;
    const std::string text =
        R"({"patches": [{"name": "Plain", "osc1": {"mode": "triangle", "color": 0}},
                        {"name": "Low", "osc1": {"mode": "pulse", "transpose": -12}}],
            "gm": {"0-127": "Plain"}})";
    const auto dir =
        std::filesystem::temp_directory_path() /
        ("viradaz-lv2-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "bank.json").string();
    std::ofstream(file) << text;
    std::ofstream(dir / "broken.json") << R"({"patches": [{"name": 3}]})";
    std::vector<float> ignored;

    // Loaded, it plays as ktz render plays that bank.
    const std::vector<float> builtin = rendered(sequence(), kTotal);
    const std::vector<float> want = rendered(sequence(), kTotal, text);
    ASSERT_NE(firstDifference(want, builtin), -1);
    Instance loaded(host, 44100);
    loaded.begin();
    loaded.setBankFile(file);
    loaded.run(64, ignored);
    EXPECT_EQ(firstDifference(play(loaded, sequence(), {1000, 37}, kTotal), want), -1);

    // A file that cannot be read: reported by name, the sound as it was.
    Instance plain(host, 44100);
    plain.begin();
    plain.run(64, ignored);
    const std::vector<float> unchanged = play(plain, sequence(), {512}, kTotal);
    for (const std::string& bad :
         {(dir / "missing.json").string(), (dir / "broken.json").string()}) {
        Instance p(host, 44100);
        host.logged.clear();
        p.begin();
        p.setBankFile(bad);
        p.run(64, ignored);
        EXPECT_NE(host.logged.find(bad), std::string::npos) << host.logged;
        EXPECT_EQ(firstDifference(play(p, sequence(), {512}, kTotal), unchanged), -1) << bad;
    }

    // Loaded and edited, saved, restored when the file has gone: the same sound.
    Instance first(host, 44100), second(host, 44100);
    first.begin();
    first.setBankFile(file);
    first.run(64, ignored);
    first.begin();
    first.set("ch1.osc1.transpose", 12);
    first.patchPorts[1] = 1;
    first.run(64, ignored);
    std::filesystem::remove_all(dir);
    copyState(host, first, second);
    EXPECT_EQ(second.patchPorts[1], 1.0f);
    second.begin();
    second.run(64, ignored);
    const std::vector<float> x = play(first, sequence(), {512}, kTotal);
    EXPECT_NE(firstDifference(x, want), -1);
    EXPECT_EQ(firstDifference(play(second, sequence(), {512}, kTotal), x), -1);
}

TEST(Lv2Plugin, PresetsPutEachPatchOnChannelOneInBrowserOrder) {
    Host host;
    ASSERT_NE(host.plugin, nullptr);
    authoring::Diagnostics diag;
    const auto bank = authoring::builtinBank(diag);
    const std::vector<int> order = authoring::browseOrder(*bank);
    LilvNode* presetClass = lilv_new_uri(host.world, LV2_PRESETS__Preset);
    LilvNodes* presets = lilv_plugin_get_related(host.plugin, presetClass);
    std::map<std::string, float> channelOne;  // label: the patch_1 value
    const std::vector<float> defaults = Instance(host, 44100).patchPorts;
    LILV_FOREACH(nodes, i, presets) {
        const LilvNode* preset = lilv_nodes_get(presets, i);
        lilv_world_load_resource(host.world, preset);
        LilvState* state = lilv_state_new_from_world(host.world, &host.map, preset);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(lilv_state_get_num_properties(state), 0u);  // port values alone
        Instance p(host, 44100);
        lilv_state_restore(state, p.instance, setPort, &p, 0, host.features);
        channelOne[lilv_state_get_label(state)] = p.patchPorts[0];
        for (uint32_t c = 1; c < 16; ++c)
            EXPECT_EQ(p.patchPorts[c], defaults[c]) << "channel " << c + 1;
        lilv_state_free(state);
    }
    lilv_nodes_free(presets);
    lilv_node_free(presetClass);
    ASSERT_EQ(channelOne.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        const std::string name =
            authoring::presetLabel(*bank, bank->patches[static_cast<size_t>(order[i])]);
        ASSERT_TRUE(channelOne.count(name)) << name;
        EXPECT_EQ(channelOne[name], static_cast<float>(i)) << name;
    }
    EXPECT_EQ(authoring::presetLabel(*bank, *bank->find("Sub Bass")), "bass: Sub Bass");
}
