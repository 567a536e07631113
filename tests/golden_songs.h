// Tiny songs that each exercise one unit or variant of the sound path, and one
// busy song that uses everything at once. The golden render test pins their
// output; the allocation test renders the busy one; with VIRADAZ_WRITE_SEEDS
// set the golden test also writes them out as fuzzing seeds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/fixtures.h"

namespace viradaz::golden {

using namespace viradaz::fixtures;

// Channel parameter index as a route destination.
constexpr uint8_t channelDest(int param) {
    // Voice and channel parameters share one numbering for routes, with voice at 0 to 51 and
    // channel at 52 to 76. Channel parameter 0 therefore becomes 52 and parameter 24 becomes 76,
    // while anything larger would land among the destinations that do nothing. Voice parameters go
    // into a route unchanged.
    return static_cast<uint8_t>(52 + param);
}

// A pulse of middle width through an open low-pass: bright enough for the
// filters, distortions and effects to show.
inline VoiceBytes pulseVoice() {
    // The envelope and centred pan are inherited from simpleVoice, so a change there also alters
    // the songs built on this voice.
    VoiceBytes v = simpleVoice();
    v[kOsc1 + 0] = 2;
    v[kOsc1 + 3] = 40;
    v[kOsc1 + 4] = 96;
    v[kFilter1 + 0] = 1;
    v[kFilter1 + 1] = 100;
    v[kFilter1 + 2] = 30;
    return v;
}

// Two overlapping notes on channel 0, the second one released well before the
// end, so attacks, releases and two voices all show up within 6144 samples.
inline ModuleData twoNotes(const std::vector<uint8_t>& patch,
                           const std::vector<uint8_t>& globals = defaultGlobalParams()) {
    // The patch becomes program 0, which channel 0 plays without any program event.
    ModuleData d = makeModuleData({patch});
    // Has to follow makeModuleData, which fills in the default master settings itself.
    d.globalParams = globals;
    addNote(d, 0, 0, 60, 100, 12);
    // Overlaps the first note from tick 4 to tick 12. Both note-offs fall on tick 12, since 0 + 12
    // equals 4 + 8.
    addNote(d, 0, 4, 67, 80, 8);
    return d;
}

// Keeps the strip and master settings plain, so that a difference between two of these songs comes
// from the voice bytes or the routes.
inline ModuleData voiceSong(const VoiceBytes& v, const std::vector<Route>& routes = {}) {
    return twoNotes(makePatch(v, simpleChannel(), 16, routes));
}

// The default is the pulse voice rather than the sine because a strip effect needs harmonics to
// work on.
inline ModuleData channelSong(const ChannelBytes& c, const VoiceBytes& v = pulseVoice()) {
    return twoNotes(makePatch(v, c));
}

// The default strip has both sends at 0, so a song about the reverb or the master delay must pass
// one that sends, such as sending().
inline ModuleData masterSong(const std::vector<uint8_t>& globals,
                             const ChannelBytes& c = simpleChannel()) {
    return twoNotes(makePatch(pulseVoice(), c), globals);
}

// Osc2 and osc3 stay at 0, which is off. Modes as used by the song list: 0 off, 1 triangle to saw
// by colour, 2 pulse, 3 sine, 4 noise.
inline VoiceBytes oscillator(uint8_t mode, uint8_t color) {
    VoiceBytes v = simpleVoice();
    v[kOsc1 + 0] = mode;
    v[kOsc1 + 3] = color;
    return v;
}

// Filter2 and the routing byte stay 0. Modes as used by the song list: 1 low-pass, 2 band-pass, 3
// high-pass, 4 notch, 5 peak.
inline VoiceBytes filtered(uint8_t mode, uint8_t cutoff, uint8_t resonance) {
    VoiceBytes v = pulseVoice();
    v[kFilter1 + 0] = mode;
    v[kFilter1 + 1] = cutoff;
    v[kFilter1 + 2] = resonance;
    return v;
}

// Two filters in the given routing: filter1 a resonant low-pass, filter2 a
// high-pass.
inline VoiceBytes routed(uint8_t routing) {
    VoiceBytes v = filtered(1, 70, 100);
    v[kFilter2 + 0] = 3;
    v[kFilter2 + 1] = 90;
    v[kFilter2 + 2] = 40;
    // The song list uses 1 for serial and 2 for parallel.
    v[kFilterRouting] = routing;
    return v;
}

// Sets the first five bytes of env1 and leaves the sixth at the 128 that simpleVoice gives it.
inline VoiceBytes enveloped(uint8_t attack, uint8_t decay, uint8_t sustain, uint8_t slope,
                            uint8_t release) {
    VoiceBytes v = pulseVoice();
    v[kEnv1 + 0] = attack;
    v[kEnv1 + 1] = decay;
    v[kEnv1 + 2] = sustain;
    v[kEnv1 + 3] = slope;
    v[kEnv1 + 4] = release;
    return v;
}

// lfo1 with the given shape, fast, sweeping filter1's cutoff.
inline ModuleData lfoSong(uint8_t shape) {
    VoiceBytes v = filtered(1, 50, 80);
    v[kLfo1 + 0] = shape;
    v[kLfo1 + 3] = 110;
    v[kLfo1 + 5] = 128;
    // Source 10 picks lfo1 because 10 % 4 is 2, the third of env1, env2, lfo1, lfo2. Amount 120
    // scales the sweep by (120 - 64) / 64 = 0.875.
    return voiceSong(v, {{10, 120, kFilter1 + 1}});
}

// Modes as used by the song list: 1 overdrive, 2 clip, 3 crusher, 4 decimator. The meaning of p1
// and p2 depends on the mode, so their values do not carry over from one mode to another.
inline VoiceBytes distorted(uint8_t mode, uint8_t gain, uint8_t p1, uint8_t p2) {
    VoiceBytes v = pulseVoice();
    v[kVoiceDistortion + 0] = mode;
    v[kVoiceDistortion + 1] = gain;
    v[kVoiceDistortion + 2] = p1;
    v[kVoiceDistortion + 3] = p2;
    return v;
}

inline ChannelBytes compressed(uint8_t mode, uint8_t stereo, uint8_t autoGain) {
    ChannelBytes c = simpleChannel();
    // The order of this array is the order of the compressor's slice in the patch. The last six
    // values are fixed, so songs using this helper differ in the first three bytes alone.
    const uint8_t comp[9] = {mode, stereo, autoGain, 3, 60, 100, 10, 30, 70};
    for (int i = 0; i < 9; ++i) c[kCompressor + i] = comp[i];
    return c;
}

inline ChannelBytes delayed(uint8_t mix, uint8_t feedback, uint8_t lengthLeft, uint8_t lengthRight,
                            uint8_t rate, uint8_t depth, uint8_t phase) {
    ChannelBytes c = simpleChannel();
    // The array follows the byte order of the delay slice. Its first byte replaces the centred mix
    // of 64 that simpleChannel sets.
    const uint8_t p[7] = {mix, feedback, lengthLeft, lengthRight, rate, depth, phase};
    for (int i = 0; i < 7; ++i) c[kModDelay + i] = p[i];
    return c;
}

// Channel 0 sending to both master effects.
inline ChannelBytes sending() {
    ChannelBytes c = simpleChannel();
    c[kReverbSend] = 100;
    c[kDelaySend] = 100;
    return c;
}

// Starts from the defaults and overwrites single bytes, so a song lists just what it changes. Each
// index must lie inside the parameter block, as the subscript is not checked; if an index is given
// twice, the later value wins.
inline std::vector<uint8_t> globalsWith(std::initializer_list<std::pair<int, uint8_t>> bytes) {
    std::vector<uint8_t> g = defaultGlobalParams();
    for (const auto& [index, value] : bytes) g[static_cast<size_t>(index)] = value;
    return g;
}

// Everything at once: four channels with their own patches, every channel
// effect and master effect on, program changes, controllers and modulation
// from velocity, controllers, envelopes and LFOs.
inline ModuleData busySong() {
    // Parallel routing with both filters set, so the routes below can move each filter's cutoff
    // separately.
    VoiceBytes lead = routed(2);
    lead[kOsc2 + 0] = 1;
    lead[kOsc2 + 1] = 76;
    lead[kOsc2 + 2] = 70;
    lead[kOsc2 + 3] = 64;
    lead[kOsc2 + 4] = 80;
    lead[kOsc3 + 0] = 4;
    lead[kOsc3 + 1] = 64;
    lead[kOsc3 + 2] = 64;
    lead[kOsc3 + 3] = 30;
    lead[kOsc3 + 4] = 20;
    lead[kVoiceDistortion + 0] = 1;
    lead[kVoiceDistortion + 1] = 40;
    lead[kVoiceDistortion + 2] = 100;
    lead[kVoiceDistortion + 3] = 64;
    lead[kEnv2 + 0] = 20;
    lead[kEnv2 + 1] = 60;
    lead[kEnv2 + 2] = 50;
    lead[kEnv2 + 3] = 64;
    lead[kEnv2 + 4] = 50;
    lead[kEnv2 + 5] = 128;
    lead[kLfo1 + 0] = 3;
    lead[kLfo1 + 3] = 90;
    lead[kLfo1 + 5] = 100;
    lead[kLfo2 + 0] = 4;
    lead[kLfo2 + 1] = 1;
    lead[kLfo2 + 3] = 100;
    lead[kLfo2 + 5] = 64;
    lead[kVoiceKeySync] = 1;

    ChannelBytes strip = compressed(2, 1, 0);
    strip[kReverbSend] = 90;
    strip[kDelaySend] = 70;
    // Puts the delay before the distortion; 0 is the opposite order.
    strip[kFxOrder] = 1;
    strip[kBoost] = 80;
    strip[kChannelDistortion + 0] = 2;
    strip[kChannelDistortion + 1] = 36;
    strip[kChannelDistortion + 2] = 110;
    strip[kChannelDistortion + 3] = 64;
    const uint8_t delay[7] = {90, 80, 20, 24, 70, 40, 32};
    for (int i = 0; i < 7; ++i) strip[kModDelay + i] = delay[i];

    // Each amount is a factor of (amount - 64) / 64: 96 gives 0.5, 80 gives 0.25 and 110 about
    // 0.72. Sources from 8 on are taken modulo 4, so 9 is env2, 10 is lfo1 and 11 is lfo2. Channel
    // parameters need channelDest, or the number would name a voice parameter.
    const std::vector<Route> routes = {
        {0, 96, kFilter1 + 1},               // velocity opens the filter
        {1, 100, kOsc1 + 2},                 // controller 1 detunes
        {9, 110, kFilter2 + 1},              // env2 sweeps filter2
        {10, 80, kPan},                      // lfo1 pans
        {11, 90, kOsc2 + 3},                 // lfo2 moves osc2's colour
        {2, 110, channelDest(kGain)},        // controller 2 on the strip gain
        {0, 100, channelDest(kReverbSend)},  // the channel's velocity stand-in
    };
    std::vector<uint8_t> leadPatch = makePatch(lead, strip, 4, routes);

    VoiceBytes bass = distorted(3, 32, 20, 3);
    bass[kOsc1 + 0] = 1;
    bass[kOsc1 + 3] = 10;
    ChannelBytes bassStrip = compressed(1, 0, 1);
    bassStrip[kBoost] = 128;
    bassStrip[kChannelDistortion + 0] = 4;
    bassStrip[kChannelDistortion + 2] = 90;
    // A limit of 2 is exceeded by the notes below. On channel 1 the notes starting at ticks 13, 17
    // and 21 are all held at tick 21, because the first lasts 9 ticks, until 22.
    std::vector<uint8_t> bassPatch = makePatch(bass, bassStrip, 2);

    VoiceBytes noise = distorted(4, 32, 100, 0);
    noise[kOsc1 + 0] = 4;
    noise[kOsc1 + 3] = 100;
    // Source 12 wraps round to env1, as 12 % 4 is 0, and amount 80 gives it a factor of 0.25 on
    // the cutoff.
    std::vector<uint8_t> noisePatch =
        makePatch(noise, delayed(20, 100, 3, 5, 100, 90, 0), 16, {{12, 80, kFilter1 + 1}});

    // The position in this list is the program number used further down: lead 0, bass 1, noise 2.
    ModuleData d = makeModuleData({leadPatch, bassPatch, noisePatch});
    // Replaces the whole default block, so the values must stay in index order: reverb from 0,
    // delay from 3, low-cut at 10, high-cut at 11, compressor from 12.
    d.globalParams = {80,  100, 90, 100, 90, 60, 70, 40, 30, 100, 20,
                      110, 2,   0,  1,   5,  70, 80, 10, 40, 64};
    // The second tempo arrives at tick 32 while notes are still being played; the last one starts
    // at tick 47.
    d.tempos = {{0, 500000}, {32, 400000}};
    for (int ch = 0; ch < 4; ++ch) {
        for (uint32_t i = 0; i < 12; ++i) {
            // For i from 0 to 11, (5 * i) % 17 never repeats, since 5 and 17 share no factor. No
            // key occurs twice on a channel, so a note-off cannot end a different note of the same
            // key. The highest possible key is 40 + 21 + 16 = 77.
            const uint8_t key = static_cast<uint8_t>(40 + 7 * ch + (5 * i) % 17);
            // Lengths of 6 to 9 ticks exceed the spacing of 4, so neighbouring notes overlap. The
            // channel number shifts each channel by a tick, and velocity climbs from 60 to 115.
            addNote(d, ch, 4 * i + static_cast<uint32_t>(ch), key, static_cast<uint8_t>(60 + 5 * i),
                    6 + i % 4);
        }
    }
    // Selects program 1 again at tick 20, which covers a program event that changes nothing.
    // Channels 2 and 3 do switch patches in mid-song, and channel 0 has no program event and plays
    // the lead.
    d.channels[1].programs = {{0, 1}, {20, 1}};
    d.channels[2].programs = {{0, 2}, {24, 0}};
    d.channels[3].programs = {{0, 1}, {30, 2}};
    // The array index is the controller number minus 1, so this is controller 1, which the lead's
    // detune route reads. The next line is controller 2, the source for the strip gain.
    d.channels[0].controllers[0] = {{0, 30}, {10, 90}, {20, 127}};
    d.channels[0].controllers[1] = {{8, 40}};
    d.channels[1].controllers[5] = {{16, 60}, {40, 127}};  // controller 6: master high-cut
    d.channels[2].controllers[6] = {{12, 100}};            // controller 7
    // Tick 6 lies inside channel 0's second note, held from tick 4 to 11, so the bend meets a
    // sounding voice.
    d.channels[0].bends = {{6, 0, 64}};
    return d;
}

// Holds a builder rather than a finished module, so each call yields a fresh ModuleData that the
// caller may change.
struct GoldenSong {
    std::string name;
    std::function<ModuleData()> build;
    uint32_t samples = 6144;  // length of the pinned render
};

// The builders capture nothing and use no random input or clock, so a song's module is the same on
// every call. A changed constant here or in the helpers changes the songs that use it, and with
// them their pinned output.
inline std::vector<GoldenSong> goldenSongs() {
    return {
        {"osc_off", [] { return voiceSong(oscillator(0, 64)); }},
        {"osc_triangle", [] { return voiceSong(oscillator(1, 64)); }},
        {"osc_triangle_saw", [] { return voiceSong(oscillator(1, 0)); }},
        {"osc_pulse", [] { return voiceSong(oscillator(2, 30)); }},
        {"osc_sine", [] { return voiceSong(oscillator(3, 64)); }},
        {"osc_noise", [] { return voiceSong(oscillator(4, 90)); }},
        {"osc_color_128",  // reachable by modulation only
         [] {
             // The patch byte stops at 120 and velocity, at the full factor of +1.0, pushes the
             // colour up from there.
             return voiceSong(oscillator(1, 120), {{0, 128, kOsc1 + 3}});
         }},
        {"osc_three_detuned",
         [] {
             // Osc2 and osc3 are set 12 steps above and below osc1's 64 in their second byte, with
             // different third bytes as well, so the three do not run in step.
             VoiceBytes v = oscillator(1, 50);
             v[kOsc2 + 0] = 2;
             v[kOsc2 + 1] = 76;
             v[kOsc2 + 2] = 80;
             v[kOsc2 + 3] = 64;
             v[kOsc2 + 4] = 64;
             v[kOsc3 + 0] = 3;
             v[kOsc3 + 1] = 52;
             v[kOsc3 + 2] = 40;
             v[kOsc3 + 4] = 64;
             v[kVoiceKeySync] = 1;
             return voiceSong(v);
         }},
        {"filter_lowpass", [] { return voiceSong(filtered(1, 60, 100)); }},
        {"filter_bandpass", [] { return voiceSong(filtered(2, 70, 90)); }},
        {"filter_highpass", [] { return voiceSong(filtered(3, 90, 20)); }},
        {"filter_notch", [] { return voiceSong(filtered(4, 64, 60)); }},
        {"filter_peak", [] { return voiceSong(filtered(5, 80, 110)); }},
        {"filter_serial", [] { return voiceSong(routed(1)); }},
        {"filter_parallel", [] { return voiceSong(routed(2)); }},
        {"env_slow_attack", [] { return voiceSong(enveloped(60, 50, 80, 64, 70)); }},
        {"env_decay_fading_sustain", [] { return voiceSong(enveloped(0, 30, 100, 20, 40)); }},
        {"env_rising_sustain", [] { return voiceSong(enveloped(10, 80, 40, 120, 90)); }},
        {"env2_on_cutoff",
         [] {
             VoiceBytes v = filtered(1, 20, 90);
             const uint8_t env2[6] = {20, 50, 30, 64, 50, 128};
             for (int i = 0; i < 6; ++i) v[kEnv2 + i] = env2[i];
             // The cutoff byte is low at 20, so the opening of the filter comes from env2, applied
             // at a factor of +1.0.
             return voiceSong(v, {{9, 128, kFilter1 + 1}});
         }},
        {"lfo_ramp", [] { return lfoSong(0); }},
        {"lfo_triangle", [] { return lfoSong(1); }},
        {"lfo_square", [] { return lfoSong(2); }},
        {"lfo_sine", [] { return lfoSong(3); }},
        {"lfo_sample_hold", [] { return lfoSong(4); }},
        {"lfo2_one_shot_on_pitch",
         [] {
             VoiceBytes v = pulseVoice();
             const uint8_t lfo2[6] = {1, 1, 1, 100, 32, 64};
             for (int i = 0; i < 6; ++i) v[kLfo2 + i] = lfo2[i];
             // Source 11 is lfo2, and amount 96 halves its effect on osc1's second byte.
             return voiceSong(v, {{11, 96, kOsc1 + 1}});
         }},
        {"dist_overdrive", [] { return voiceSong(distorted(1, 60, 100, 80)); }},
        {"dist_clip", [] { return voiceSong(distorted(2, 50, 128, 50)); }},
        {"dist_crusher", [] { return voiceSong(distorted(3, 32, 40, 5)); }},
        {"dist_decimator", [] { return voiceSong(distorted(4, 32, 80, 0)); }},
        {"pan_and_velocity",
         [] {
             VoiceBytes v = pulseVoice();
             v[kPan] = 10;
             // The two notes have velocities 100 and 80, so each gets its own pan and cutoff,
             // starting from a pan far from the centre.
             return voiceSong(v, {{0, 100, kPan}, {0, 90, kFilter1 + 1}});
         }},
        {"strip_compressor_peak", [] { return channelSong(compressed(1, 0, 0)); }},
        {"strip_compressor_rms_stereo", [] { return channelSong(compressed(2, 1, 1)); }},
        {"strip_boost",
         [] {
             ChannelBytes c = simpleChannel();
             c[kBoost] = 100;
             return channelSong(c);
         }},
        {"strip_distortion_first",
         [] {
             // The order byte stays 0, distortion before delay. The next song repeats these bytes
             // with the order set to 1, so the two must be kept alike for the order to remain
             // their sole difference.
             ChannelBytes c = delayed(100, 64, 30, 30, 64, 0, 64);
             c[kChannelDistortion + 0] = 1;
             c[kChannelDistortion + 1] = 60;
             c[kChannelDistortion + 2] = 90;
             c[kChannelDistortion + 3] = 64;
             return channelSong(c);
         }},
        {"strip_delay_first",
         [] {
             ChannelBytes c = delayed(100, 64, 30, 30, 64, 0, 64);
             c[kFxOrder] = 1;
             c[kChannelDistortion + 0] = 1;
             c[kChannelDistortion + 1] = 60;
             c[kChannelDistortion + 2] = 90;
             c[kChannelDistortion + 3] = 64;
             return channelSong(c);
         }},
        {"strip_chorus", [] { return channelSong(delayed(96, 64, 4, 6, 90, 60, 32)); }},
        {"strip_echo_feedback", [] { return channelSong(delayed(110, 110, 60, 80, 0, 0, 64)); }},
        {"master_reverb",
         [] {
             // Needs both the strip's send and byte 2, the reverb input, which is 0 by default.
             return masterSong(globalsWith({{0, 70}, {1, 90}, {2, 128}}), sending());
         }},
        {"master_delay",
         [] {
             return masterSong(globalsWith({{3, 100}, {4, 90}, {5, 10}, {6, 12}, {8, 60}}),
                               sending());
         }},
        {"master_compressor",
         [] {
             return masterSong(
                 globalsWith({{12, 1}, {14, 1}, {15, 2}, {16, 40}, {17, 128}, {18, 0}, {19, 20}}));
         }},
        {"master_low_cut",
         [] {
             return masterSong(globalsWith({{10, 110}}));
         }},
        {"master_high_cut",
         [] {
             return masterSong(globalsWith({{11, 40}}));
         }},
        {"master_high_cut_by_controller",
         [] {
             ModuleData d = masterSong(defaultGlobalParams());
             // Index 5 is controller 6, which moves the master high-cut without any route in the
             // patch. The three values fall at ticks 2, 6 and 9, while the notes are held, and
             // close, fully open and partly close the filter.
             d.channels[0].controllers[5] = {{2, 30}, {6, 127}, {9, 60}};
             return d;
         }},
        {"busy", [] { return busySong(); }, 16384},
    };
}

}  // namespace viradaz::golden
