// The screen of `ktz synth`: the output and its latency, the MIDI inputs and
// the last message, the computer keyboard's channel, octave and velocity,
// the preset browser (the keyboard channel's patch, its category, its place
// there, its tags and its description), and a row per channel with its
// patch, its meter and the notes it holds. 80x24 holds everything (a message
// takes the key line's place there); colours unless told not to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace viradaz::ktz::synth {

struct SynthChannelRow {
    std::string patch;       // its name, or "(edited)"
    bool drums = false;      // a drum instrument of the bank's map plays there
    float peak = 0.0f;       // largest magnitude since the last screen
    std::vector<int> notes;  // keys its voices hold
    bool selected = false;   // the keyboard plays it
};

struct SynthScreen {
    std::string bank;
    std::string output;  // what plays
    double latencyMs = 0;
    uint32_t xruns = 0;
    uint32_t voices = 0;
    std::string inputs;        // the MIDI inputs
    uint32_t lastMessage = 0;  // bytes, first in the low byte; 0: none yet
    int octave = 4, velocity = 100;
    std::vector<int> keyboardHeld;
    std::string recording;  // where the performance goes, or empty
    size_t recorded = 0;    // events so far
    // The preset browser, for the keyboard's channel.
    std::string presetName;  // empty: the channel plays an edit of its own
    std::string presetCategory;
    int presetPosition = 0, presetCount = 0;
    std::vector<std::string> presetTags;
    std::string presetDescription;
    bool demo = false;  // the category's phrase plays
    std::vector<SynthChannelRow> channels;
    std::string message;
    bool messageIsError = false;
    bool help = false;
};

std::vector<std::string> drawSynthScreen(const SynthScreen& state, int width, int height,
                                         bool color);

// The last message in words: "note on, channel 1, C4, velocity 100".
std::string describeMessage(uint32_t packed);

}  // namespace viradaz::ktz::synth
