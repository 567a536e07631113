// ktz: check, inspect, render and author KTZ modules.
//
// The command boundary: the command line is read in full first; a usage
// error exits 2 with one line naming the problem. Only then does the chosen
// command run, and nothing it throws escapes as an abort: an allocation
// failure ends it with "not enough memory for ...", status 1.
#include <viradaz/version.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "ktz/commands.h"
#include "ktz/input_file.h"
#include "ktz/output_file.h"
#include "platform/console.h"

namespace {

using namespace viradaz::ktz;

// Address space held back for the way out of an allocation failure: the
// first failure releases it before the failure unwinds, so that what runs
// meanwhile (destructors of half-built JSON documents allocate) and the
// message itself still find memory.
constexpr size_t kReserveBytes = size_t{64} << 20;
char* reserve = nullptr;

void releaseReserve() {
    delete[] reserve;
    reserve = nullptr;
    std::set_new_handler(nullptr);
    throw std::bad_alloc();
}

std::vector<CLI::App*> allCommands(CLI::App& app) {
    return app.get_subcommands([](CLI::App*) { return true; });
}

std::string commandList(CLI::App& app) {
    std::string list;
    for (CLI::App* cmd : allCommands(app)) {
        if (!list.empty()) list += ", ";
        list += cmd->get_name();
    }
    return list;
}

CLI::App* chosenCommand(CLI::App& app) {
    const auto chosen = app.get_subcommands();
    return chosen.empty() ? nullptr : chosen.front();
}

// The library's messages start with a capital, also after an option's
// name ("--chunk: Value 0 ..."); ours do not.
std::string lowerFirst(std::string text) {
    auto lower = [&](size_t at) {
        if (at + 1 < text.size() && std::isupper(static_cast<unsigned char>(text[at])) &&
            std::islower(static_cast<unsigned char>(text[at + 1])))
            text[at] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
    };
    lower(0);
    if (!text.empty() && text[0] == '-') {
        const size_t colon = text.find(": ");
        if (colon != std::string::npos) lower(colon + 2);
    }
    return text;
}

// The help of the program or of one command (the library's own help() follows
// the command chosen on the command line instead).
std::string helpOf(CLI::App& app, CLI::App* cmd) {
    if (!cmd) return app.get_formatter()->make_help(&app, "ktz", CLI::AppFormatMode::Normal);
    return cmd->get_formatter()->make_help(cmd, "ktz " + cmd->get_name(),
                                           CLI::AppFormatMode::Normal);
}

int printToStdout(Context& ctx, const std::string& text) {
    StdoutText out;
    out.add(text);
    std::string error;
    if (out.finish(error)) return 0;
    ctx.report.error("standard output", error);
    return kFailureStatus;
}

int usageError(Context& ctx, CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
    CLI::App* cmd = chosenCommand(app);
    if (!cmd) {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg.empty() || arg[0] == '-') continue;
            return ctx.report.usage(
                "", "unknown command '" + arg + "'; the commands are " + commandList(app));
        }
        return ctx.report.usage("", lowerFirst(e.what()));
    }
    return ctx.report.usage(cmd->get_name(), cmd->get_name() + ": " + lowerFirst(e.what()));
}

}  // namespace

int main(int argc, char** argv) {
    viradaz::platform::binaryStandardStreams();
    reserve = new (std::nothrow) char[kReserveBytes];
    if (reserve) std::set_new_handler(releaseReserve);
    removeTemporaryFilesOnSignals();
    CLI::App app{"ktz: check, inspect, render, play and author KTZ modules", "ktz"};
    app.require_subcommand(0, 1);
    // Options are written --name on every system; "/name" is a path, on Windows too.
    app.allow_windows_style_options(false);
    bool version = false;
    app.add_flag("--version", version, "print the release and exit");
    app.footer("Run 'ktz help COMMAND' for the options of one command.");
    Context ctx;
    addCheckCommand(app, ctx);
    addInfoCommand(app, ctx);
    addDumpCommand(app, ctx);
    addRenderCommand(app, ctx);
    addPlayCommand(app, ctx);
#if defined(VIRADAZ_HAVE_SYNTH)
    addSynthCommand(app, ctx);
#endif
    addBuildCommand(app, ctx);
    addExportCommand(app, ctx);
    addImportMidiCommand(app, ctx);

    std::string topic;
    CLI::App* help = app.add_subcommand("help", "Describe the commands, or one command's options");
    help->add_option("COMMAND", topic, "the command to describe");
    addQuietFlag(*help, ctx);
    help->callback([&] {
        ctx.run = [&]() -> int {
            if (topic.empty()) return printToStdout(ctx, helpOf(app, nullptr));
            for (CLI::App* cmd : allCommands(app))
                if (cmd->get_name() == topic) return printToStdout(ctx, helpOf(app, cmd));
            return ctx.report.usage(
                "", "unknown command '" + topic + "'; the commands are " + commandList(app));
        };
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return printToStdout(ctx, helpOf(app, chosenCommand(app)));
    } catch (const CLI::CallForAllHelp&) {
        return printToStdout(ctx, helpOf(app, chosenCommand(app)));
    } catch (const CLI::ParseError& e) {
        return usageError(ctx, app, e, argc, argv);
    }
    if (version) return printToStdout(ctx, std::string("ktz ") + VIRADAZ_VERSION + "\n");
    if (!ctx.run)
        return ctx.report.usage("", "no command given; the commands are " + commandList(app));

    try {
        return ctx.run();
    } catch (const std::bad_alloc&) {
        ctx.report.error("ktz: not enough memory for " + ctx.activity);
    } catch (const std::length_error&) {
        ctx.report.error("ktz: not enough memory for " + ctx.activity);
    } catch (const std::system_error& e) {
        // A thread that cannot be started for want of address space.
        if (e.code() == std::errc::resource_unavailable_try_again)
            ctx.report.error("ktz: not enough memory for " + ctx.activity);
        else
            ctx.report.error("ktz: " + ctx.activity + " failed: " + e.what());
    } catch (const std::exception& e) {
        ctx.report.error("ktz: " + ctx.activity + " failed: " + e.what());
    }
    return kFailureStatus;
}
