// Writes the plugin's description: lv2_ttl BUNDLE_DIR writes manifest.ttl
// and viradaz.ttl there, with the ports, the patch of each channel as an
// enumeration of the bundled bank's patches, and every parameter of every
// channel's patch, its range from the kind of its value (docs/parameters.md:
// amounts 0..128, centred values -64..64, modes by name, switches).
#include <cstdio>
#include <fstream>
#include <string>

#include "authoring/midi/mapping.h"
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
    {
        std::ofstream m(dir + "/manifest.ttl");
        m << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
             "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n"
          << "<" << kPluginUri << ">\n    a lv2:Plugin ;\n    lv2:binary <" << binary
          << "> ;\n    rdfs:seeAlso <viradaz.ttl> .\n";
        if (!m) return 1;
    }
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
           "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n\n";
    const auto& params = authoring::patchParams();
    for (uint32_t ch = 0; ch < 16; ++ch)
        for (const authoring::ParamInfo& p : params) parameter(out, ch, p);
    out << "<" << kPluginUri << ">\n    a lv2:Plugin, lv2:InstrumentPlugin ;\n"
        << "    doap:name \"viradaz\" ;\n"
        << "    rdfs:comment \"The sixteen-channel synthesizer of KTZ modules: MIDI on every "
           "channel, a patch each, rendered exactly as ktz render renders the same events.\" ;\n"
        << "    lv2:requiredFeature urid:map ;\n    lv2:optionalFeature lv2:hardRTCapable ;\n"
        << "    lv2:extensionData state:interface ;\n";
    out << "    patch:writable";
    bool first = true;
    for (uint32_t ch = 0; ch < 16; ++ch)
        for (const authoring::ParamInfo& p : params) {
            out << (first ? "\n        " : ",\n        ") << "<"
                << parameterUri(ch, std::string(p.name)) << ">";
            first = false;
        }
    out << " ;\n";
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
    const int fallback = [&] {
        for (size_t i = 0; i < bank->patches.size(); ++i)
            if (bank->patches[i].name == bank->gmPrograms[0]) return static_cast<int>(i);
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
            << "        lv2:default " << start
            << " ;\n        lv2:minimum 0 ;\n        lv2:maximum " << bank->patches.size() - 1;
        for (size_t i = 0; i < bank->patches.size(); ++i)
            out << " ;\n        lv2:scalePoint [ rdfs:label " << quoted(bank->patches[i].name)
                << " ; rdf:value " << i << " ]";
        out << "\n    ]";
    }
    out << " .\n";
    return out ? 0 : 1;
}
