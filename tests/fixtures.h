// Small builders for test modules: patches from named pieces, a patch that
// sounds, default master settings, and songs of a few notes written with the
// module writer.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "player/module.h"

namespace viradaz::fixtures {

// The parameter slices are named in the engine's layout header.
using enum viradaz::VoiceParam;
using enum viradaz::ChannelParam;

using VoiceBytes = std::array<uint8_t, kVoiceParams>;
using ChannelBytes = std::array<uint8_t, kChannelParams>;

struct Route {
    uint8_t source;       // 0 velocity, 1..7 controllers, 8+ env1/env2/lfo1/lfo2 by source % 4
    uint8_t amount;       // 64 = no change, 0 = -1.0, 128 = +1.0
    uint8_t destination;  // 0..51 voice, 52..76 channel, 77+ nothing
};

// The 79-byte patch plus 3 bytes per route.
inline std::vector<uint8_t> makePatch(const VoiceBytes& voice, const ChannelBytes& channel,
                                      uint8_t maxPolyphony = 16,
                                      const std::vector<Route>& routes = {}) {
    std::vector<uint8_t> p(kPatchHeaderBytes + kRouteBytes * routes.size());
    for (size_t i = 0; i < voice.size(); ++i) p[i] = voice[i];
    for (size_t i = 0; i < channel.size(); ++i) p[kChannelBytesOffset + i] = channel[i];
    p[kMaxPolyphonyOffset] = maxPolyphony;
    p[kRouteCountOffset] = static_cast<uint8_t>(routes.size());
    for (size_t r = 0; r < routes.size(); ++r) {
        uint8_t* route = &p[kRoutesOffset + kRouteBytes * r];
        route[kRouteSource] = routes[r].source;
        route[kRouteAmount] = routes[r].amount;
        route[kRouteDestination] = routes[r].destination;
    }
    return p;
}

// A centred sine on osc1 with a plain envelope; everything else off.
inline VoiceBytes simpleVoice() {
    VoiceBytes v{};
    v[kPan] = 64;
    v[kOsc1 + 0] = 3;  // sine
    v[kOsc1 + 1] = 64;
    v[kOsc1 + 2] = 64;
    v[kOsc1 + 3] = 64;
    v[kOsc1 + 4] = 128;
    v[kEnv1 + 0] = 0;
    v[kEnv1 + 1] = 64;
    v[kEnv1 + 2] = 128;
    v[kEnv1 + 3] = 64;
    v[kEnv1 + 4] = 32;
    v[kEnv1 + 5] = 128;
    return v;
}

// Full gain, no sends, distortion before delay, effects off, delay mix centred.
inline ChannelBytes simpleChannel() {
    ChannelBytes c{};
    c[kGain] = 128;
    c[kModDelay + 0] = 64;
    return c;
}

inline std::vector<uint8_t> simplePatch(uint8_t maxPolyphony = 16,
                                        const std::vector<Route>& routes = {}) {
    return makePatch(simpleVoice(), simpleChannel(), maxPolyphony, routes);
}

// Reverb time 63, brightness 128, no input; delay mix 64; low-cut 0; high-cut
// 127 (open); master compressor off.
inline std::vector<uint8_t> defaultGlobalParams() {
    std::vector<uint8_t> g(kGlobalParamsBytes, 0);
    g[0] = 63;
    g[1] = 128;
    g[3] = 64;
    g[11] = 127;
    return g;
}

// A module without events: default master settings and the given patches
// (program p = patches[p]).
inline ModuleData makeModuleData(const std::vector<std::vector<uint8_t>>& patches = {
                                     simplePatch()}) {
    ModuleData d;
    d.globalParams = defaultGlobalParams();
    d.patchMap = buildPatchMap(patches);
    return d;
}

// A note from `tick` for `length` ticks: note on, then note on with velocity 0.
inline void addNote(ModuleData& d, int channel, uint32_t tick, uint8_t key, uint8_t velocity,
                    uint32_t length) {
    d.channels[channel].notes.push_back({tick, key, velocity});
    d.channels[channel].notes.push_back({tick + length, key, 0});
}

// Writes the module; a module the writer refuses is a fault in the test.
inline std::vector<uint8_t> makeModule(const ModuleData& d) {
    std::string error;
    std::vector<uint8_t> bytes = writeModule(d, &error);
    if (bytes.empty()) throw std::runtime_error("writeModule refused the fixture: " + error);
    return bytes;
}

// One note of middle C on channel 0 at tick 0, 96 ticks long, with simplePatch.
inline std::vector<uint8_t> oneNoteModule() {
    ModuleData d = makeModuleData();
    addNote(d, 0, 0, 60, 100, 96);
    return makeModule(d);
}

// A busy module for benchmarks: on every channel a short note and a
// controller 1 value every 24 ticks, the channels a tick apart.
inline std::vector<uint8_t> denseModule(uint32_t notesPerChannel) {
    ModuleData d = makeModuleData();
    for (int ch = 0; ch < kChannels; ++ch) {
        for (uint32_t i = 0; i < notesPerChannel; ++i) {
            const uint32_t tick = i * 24 + static_cast<uint32_t>(ch);
            addNote(d, ch, tick, static_cast<uint8_t>(36 + i % 48), 100, 12);
            d.channels[ch].controllers[0].push_back({tick, static_cast<uint8_t>(i)});
        }
    }
    return makeModule(d);
}

// A format-0 Standard MIDI File at 96 ticks per quarter note: four quarter
// notes on channel 1 (program 0), or none.
inline std::string tinyMidi(bool notes = true) {
    std::string events;
    events += std::string("\x00\xC0\x00", 3);
    if (notes)
        for (char key : {60, 64, 67, 72}) {
            events += std::string("\x00\x90", 2) + key + '\x64';
            events += std::string("\x60\x80", 2) + key + '\x00';
        }
    events += std::string("\x00\xFF\x2F\x00", 4);
    const auto n = static_cast<uint32_t>(events.size());
    std::string file("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60MTrk", 18);
    for (int shift : {24, 16, 8, 0}) file += static_cast<char>((n >> shift) & 0xFF);
    return file + events;
}

}  // namespace viradaz::fixtures
