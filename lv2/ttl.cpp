// Writes the plugin's description: lv2_ttl BUNDLE_DIR writes manifest.ttl,
// viradaz.ttl and presets.ttl there, with the ports, the patch of each
// channel as an enumeration of the bundled bank's presets category by
// category ("bass: Sub Bass", as authoring/patches/browse.h lists them),
// every parameter of every channel's patch, its range from the kind of its
// value (docs/parameters.md: amounts 0..128, centred values -64..64, modes
// by name, switches), the bank file parameter, and a preset per patch of the
// bundled bank that puts it on channel 1.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "authoring/midi/mapping.h"
#include "authoring/patches/browse.h"
#include "authoring/patches/names.h"
#include "authoring/song/song_format.h"
#include "lv2/uris.h"

using namespace viradaz;
using namespace viradaz::lv2;

namespace {

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void parameter(std::ofstream& out, uint32_t ch, const authoring::ParamInfo& info) {
    const std::string name(info.name);
    out << "<" << parameterUri(ch, name) << ">\n    a lv2:Parameter ;\n    rdfs:label "
        << quoted(std::to_string(ch + 1) + " " + name) << " ;\n    rdfs:range atom:Int ;\n";
    using authoring::ValueKind;
    switch (info.kind) {
        case ValueKind::kBipolar:
            out << "    lv2:default " << int{info.defaultByte} - 64
                << " ;\n    lv2:minimum -64 ;\n    lv2:maximum 64";
            if (name.find("transpose") != std::string::npos)
                out << " ;\n    units:unit units:semitone12TET";
            break;
        case ValueKind::kEnum:
            out << "    lv2:default " << int{info.defaultByte}
                << " ;\n    lv2:minimum 0 ;\n    lv2:maximum " << info.names.size() - 1;
            for (size_t i = 0; i < info.names.size(); ++i)
                out << " ;\n    lv2:scalePoint [ rdfs:label " << quoted(std::string(info.names[i]))
                    << " ; rdf:value " << i << " ]";
            break;
        case ValueKind::kBool:
            out << "    lv2:default " << int{info.defaultByte}
                << " ;\n    lv2:minimum 0 ;\n    lv2:maximum 1 ;\n    lv2:portProperty lv2:toggled";
            break;
        default:
            out << "    lv2:default " << int{info.defaultByte}
                << " ;\n    lv2:minimum 0 ;\n    lv2:maximum 128";
            break;
    }
    out << " .\n\n";
}

// A preset's name in its URI: "Sub Bass" gives "sub-bass".
std::string slug(const std::string& name) {
    std::string out;
    for (char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += c;
        else if (c >= 'A' && c <= 'Z')
            out += static_cast<char>(c - 'A' + 'a');
        else if (!out.empty() && out.back() != '-')
            out += '-';
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

int placeOf(const std::vector<int>& order, int patch) {
    return static_cast<int>(std::find(order.begin(), order.end(), patch) - order.begin());
}

// manifest.ttl: the plugin, its binary, and the presets in the browser's order.
bool writeManifest(const std::string& dir, const std::string& binary, const authoring::Bank& bank,
                   const std::vector<int>& order) {
    std::ofstream m(dir + "/manifest.ttl");
    m << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
         "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
         "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n"
      << "<" << kPluginUri << ">\n    a lv2:Plugin ;\n    lv2:binary <" << binary
      << "> ;\n    rdfs:seeAlso <viradaz.ttl> .\n";
    // The presets, in the browser's order.
    for (int patch : order)
        m << "\n<" << kPresetPrefix << slug(bank.patches[static_cast<size_t>(patch)].name)
          << ">\n    a pset:Preset ;\n    lv2:appliesTo <" << kPluginUri
          << "> ;\n    rdfs:seeAlso <presets.ttl> .\n";
    return static_cast<bool>(m);
}

// presets.ttl: each puts one patch on channel 1 (the channel a track sends on
// unless told otherwise) and leaves the other channels alone.
bool writePresets(const std::string& dir, const authoring::Bank& bank,
                  const std::vector<int>& order) {
    std::ofstream m(dir + "/presets.ttl");
    m << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
         "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
         "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
    for (int patch : order) {
        const authoring::PatchDef& def = bank.patches[static_cast<size_t>(patch)];
        m << "\n<" << kPresetPrefix << slug(def.name) << ">\n    a pset:Preset ;\n"
          << "    lv2:appliesTo <" << kPluginUri << "> ;\n"
          << "    rdfs:label " << quoted(authoring::presetLabel(bank, def)) << " ;\n";
        if (!def.description.empty()) m << "    rdfs:comment " << quoted(def.description) << " ;\n";
        m << "    lv2:port [\n        lv2:symbol \"patch_1\" ;\n        pset:value "
          << placeOf(order, patch) << ".0\n    ] .\n";
    }
    return static_cast<bool>(m);
}

// The ports every instance has: control in, notify out, the two outputs, the
// latency and the master volume.
void writeFixedPorts(std::ofstream& out) {
    out << "    lv2:port [\n"
           "        a lv2:InputPort, atom:AtomPort ;\n        atom:bufferType atom:Sequence ;\n"
           "        atom:supports midi:MidiEvent, patch:Message ;\n"
           "        lv2:designation lv2:control ;\n        lv2:index 0 ;\n"
           "        lv2:symbol \"control\" ;\n        lv2:name \"Control\"\n    ], [\n"
           "        a lv2:OutputPort, atom:AtomPort ;\n        atom:bufferType atom:Sequence ;\n"
           "        atom:supports patch:Message ;\n        lv2:designation lv2:control ;\n"
           "        lv2:index 1 ;\n        lv2:symbol \"notify\" ;\n        lv2:name \"Notify\"\n"
           "    ], [\n        a lv2:OutputPort, lv2:AudioPort ;\n        lv2:index 2 ;\n"
           "        lv2:symbol \"out_left\" ;\n        lv2:name \"Left\"\n    ], [\n"
           "        a lv2:OutputPort, lv2:AudioPort ;\n        lv2:index 3 ;\n"
           "        lv2:symbol \"out_right\" ;\n        lv2:name \"Right\"\n    ], [\n"
           "        a lv2:OutputPort, lv2:ControlPort ;\n        lv2:index 4 ;\n"
           "        lv2:symbol \"latency\" ;\n        lv2:name \"Latency\" ;\n"
           "        lv2:designation lv2:latency ;\n"
           "        lv2:portProperty lv2:reportsLatency, lv2:integer ;\n"
           "        lv2:minimum 0 ;\n        lv2:maximum 65536 ;\n        units:unit units:frame\n"
           "    ], [\n        a lv2:InputPort, lv2:ControlPort ;\n        lv2:index 5 ;\n"
           "        lv2:symbol \"volume\" ;\n        lv2:name \"Master volume\" ;\n"
           "        lv2:default 1.0 ;\n        lv2:minimum 0.0 ;\n        lv2:maximum 2.0 ;\n"
           "        units:unit units:coef\n    ]";
}

// A port per channel for its patch, an enumeration of the presets in the
// browser's order; each channel starts with its drum patch, or program 0's.
void writePatchPorts(std::ofstream& out, const authoring::Bank& bank,
                     const authoring::ChannelPlan& plan, const std::vector<int>& order) {
    const int fallback = [&] {
        for (size_t i = 0; i < bank.patches.size(); ++i)
            if (bank.patches[i].name == bank.gmPrograms[0]) return static_cast<int>(i);
        return 0;
    }();
    for (uint32_t ch = 0; ch < 16; ++ch) {
        int start = fallback;
        for (const auto& g : plan.drums)
            if (static_cast<uint32_t>(g.channel) == ch) start = g.patch;
        out << ", [\n        a lv2:InputPort, lv2:ControlPort ;\n        lv2:index "
            << kPortFirstPatch + ch << " ;\n        lv2:symbol \"patch_" << ch + 1
            << "\" ;\n        lv2:name \"Channel " << ch + 1 << " patch\" ;\n"
            << "        lv2:portProperty lv2:integer, lv2:enumeration ;\n"
            << "        lv2:default " << placeOf(order, start)
            << " ;\n        lv2:minimum 0 ;\n        lv2:maximum " << order.size() - 1;
        for (size_t i = 0; i < order.size(); ++i)
            out << " ;\n        lv2:scalePoint [ rdfs:label "
                << quoted(authoring::presetLabel(bank, bank.patches[static_cast<size_t>(order[i])]))
                << " ; rdf:value " << i << " ]";
        out << "\n    ]";
    }
}

// viradaz.ttl: the bank file parameter, every channel's parameters, the plugin
// and its ports.
bool writePlugin(const std::string& dir, const authoring::Bank& bank,
                 const authoring::ChannelPlan& plan, const std::vector<int>& order) {
    std::ofstream out(dir + "/viradaz.ttl");
    out << "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
           "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
           "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix midi: <http://lv2plug.in/ns/ext/midi#> .\n"
           "@prefix patch: <http://lv2plug.in/ns/ext/patch#> .\n"
           "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
           "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
           "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
           "@prefix work: <http://lv2plug.in/ns/ext/worker#> .\n"
           "@prefix log: <http://lv2plug.in/ns/ext/log#> .\n\n";
    out << "<" << kBankFile << ">\n    a lv2:Parameter ;\n    rdfs:label \"Bank file\" ;\n"
        << "    rdfs:comment \"A patch bank (JSON, as ktz reads it) in place of the bundled one: "
           "its patches for the patch ports and program changes, its channel layout; saved with "
           "the session.\" ;\n    rdfs:range atom:Path .\n\n";
    const auto& params = authoring::patchParams();
    for (uint32_t ch = 0; ch < 16; ++ch)
        for (const authoring::ParamInfo& p : params) parameter(out, ch, p);
    out << "<" << kPluginUri << ">\n    a lv2:Plugin, lv2:InstrumentPlugin ;\n"
        << "    doap:name \"viradaz\" ;\n"
        << "    rdfs:comment \"The sixteen-channel synthesizer of KTZ modules: MIDI on every "
           "channel, a patch each, rendered exactly as ktz render renders the same events.\" ;\n"
        << "    lv2:requiredFeature urid:map ;\n"
        << "    lv2:optionalFeature lv2:hardRTCapable, work:schedule, log:log ;\n"
        << "    lv2:extensionData state:interface, work:interface ;\n";
    out << "    patch:writable\n        <" << kBankFile << ">";
    for (uint32_t ch = 0; ch < 16; ++ch)
        for (const authoring::ParamInfo& p : params)
            out << ",\n        <" << parameterUri(ch, std::string(p.name)) << ">";
    out << " ;\n";
    writeFixedPorts(out);
    writePatchPorts(out, bank, plan, order);
    out << " .\n";
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: lv2_ttl BUNDLE_DIR BINARY_NAME\n");
        return 2;
    }
    const std::string dir = argv[1], binary = argv[2];
    authoring::Diagnostics diag;
    auto bank = authoring::builtinBank(diag);
    if (!bank) return 1;
    const auto plan = authoring::livePlan(*bank, authoring::defaultMelodicChannels(*bank));
    const std::vector<int> order = authoring::browseOrder(*bank);
    const bool written = writeManifest(dir, binary, *bank, order) &&
                         writePresets(dir, *bank, order) && writePlugin(dir, *bank, plan, order);
    return written ? 0 : 1;
}
