#include "ktz/authoring_io.h"

#include <unistd.h>

#include <filesystem>

#include "ktz/input_file.h"
#include "player/file_name.h"

namespace viradaz::ktz {

namespace fs = std::filesystem;

std::string defaultOutput(const std::string& in, const std::vector<std::string>& suffixes,
                          const std::string& ext) {
    for (const std::string& s : suffixes)
        if (in.size() > s.size() && in.compare(in.size() - s.size(), s.size(), s) == 0)
            return in.substr(0, in.size() - s.size()) + ext;
    return in + ext;
}

bool plan(Context& ctx, Output& out, bool force, const std::vector<std::string>& inputs,
          bool binary) {
    std::string error;
    if (!planOutput(out.path, force, inputs, out.target, error)) {
        ctx.report.error(outputName(out.path), error);
        return false;
    }
    if (binary && out.target.kind == OutputKind::kStandardOutput && isatty(STDOUT_FILENO)) {
        ctx.report.error(
            "standard output is a terminal; a module is not written there (redirect it, or give "
            "-o FILE)");
        return false;
    }
    return true;
}

bool openOut(Context& ctx, Output& out) {
    std::string error;
    if (out.file.open(out.target, error)) return true;
    ctx.report.error(outputName(out.path), error);
    return false;
}

bool writeOut(Context& ctx, Output& out, const void* data, size_t size) {
    std::string error;
    if (out.file.write(data, size, error)) return true;
    ctx.report.error(outputName(out.path), error);
    out.file.discard();
    return false;
}

bool commitOut(Context& ctx, Output& out) {
    std::string error;
    if (out.file.commit(error)) return true;
    ctx.report.error(outputName(out.path), error);
    out.file.discard();
    return false;
}

bool writeWhole(Context& ctx, Output& out, const void* data, size_t size) {
    return openOut(ctx, out) && writeOut(ctx, out, data, size) && commitOut(ctx, out);
}

bool needsOutput(Context& ctx, const std::string& command, const std::string& input,
                 const std::string& output, const std::string& bank) {
    if (input == "-" && bank == "-") {
        ctx.report.usage(command, command + ": standard input (-) can be read only once");
        return false;
    }
    if (input != "-" || !output.empty()) return true;
    ctx.report.usage(command, command +
                                  ": reading standard input needs -o FILE (or -o - for "
                                  "standard output)");
    return false;
}

std::optional<std::string> readText(Context& ctx, const std::string& path) {
    std::string text, why;
    if (readInput(path, kMaxTextInput, text, why)) return text;
    ctx.report.error(inputName(path), why);
    return std::nullopt;
}

std::optional<authoring::Bank> readBank(Context& ctx, const std::string& path) {
    auto text = readText(ctx, path);
    if (!text) return std::nullopt;
    authoring::Diagnostics diag;
    auto bank = authoring::parseBank(*text, "", diag);
    ctx.report.diagnostics(inputName(path), diag.errors, diag.warnings);
    return bank;
}

std::string bankPathFor(const std::string& bank, const std::string& song) {
    if (bank.empty() || bank == "-") return "";
    if (song == "-") return bank;
    std::error_code ec;
    fs::path rel = fs::relative(fs::absolute(pathOf(bank), ec),
                                fs::absolute(pathOf(song), ec).parent_path(), ec);
    return ec || rel.empty() ? fs::absolute(pathOf(bank), ec).string() : rel.string();
}

std::vector<uint8_t> encodeModule(Context& ctx, const ModuleData& data, const std::string& file) {
    std::string why;
    std::vector<uint8_t> bytes = writeModule(data, &why);
    if (bytes.empty()) {
        ctx.report.error(file, why);
        return bytes;
    }
    ModuleCheck check = validateModule(bytes.data(), bytes.size());
    if (!check.ok) {
        ctx.report.error(file, "the module would not play: " + check.reason);
        bytes.clear();
    }
    return bytes;
}

size_t eventCount(const ModuleData& m) {
    size_t n = m.tempos.size();
    for (const ChannelEvents& c : m.channels) {
        n += c.notes.size() + c.programs.size() + c.bends.size();
        for (auto& k : c.controllers) n += k.size();
    }
    return n;
}

}  // namespace viradaz::ktz
