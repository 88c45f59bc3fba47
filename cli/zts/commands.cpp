// The program's parser and the dispatch of zts. A new subcommand is one Declare function in its
// own source file and one line of RunMain.

#include <exception>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"

namespace zts_cli {

namespace {

/// Help in the program's own words: "usage: zts export [options] FILE OUT".
class Formatter : public CLI::Formatter {
  public:
    Formatter() {
        label("OPTIONS", "options");
        label("Options", "options");
        label("Positionals", "arguments");
        label("Subcommands", "commands");
        label("REQUIRED", "required");
        column_width(26);
    }

    std::string make_usage(const CLI::App* app, std::string name) const override {
        return Usage(app, name) + "\n";
    }

    /// An argument is listed by its word alone, as the usage line has it.
    std::string make_option_name(const CLI::Option* o, bool positional) const override {
        return positional ? Word(o) : CLI::Formatter::make_option_name(o, positional);
    }
    std::string make_option_opts(const CLI::Option* o) const override {
        return o->get_positional() ? "" : CLI::Formatter::make_option_opts(o);
    }

    /// The word of a positional: its name, or its type for one of several words
    /// ("[LAYER] COL ROW").
    static std::string Word(const CLI::Option* o) {
        const std::string type = o->get_type_name();
        return !type.empty() && type[0] == '[' ? type : o->get_name();
    }

    static std::string Usage(const CLI::App* app, const std::string& name) {
        std::string usage = "usage: " + name;
        if (app->get_parent() == nullptr) return usage + " <command> [arguments]";
        const CLI::Option* help = app->get_help_ptr();
        if (!app->get_options(
                    [help](const CLI::Option* o) { return o->nonpositional() && o != help; })
                 .empty()) {
            usage += " [options]";
        }
        for (const CLI::Option* o :
             app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
            const std::string word = Word(o);
            usage += " " + (o->get_required() ? word : "[" + word + "]");
        }
        return usage;
    }
};

}  // namespace

void DeclareProgram(CLI::App& zts, Action& action) {
    zts.formatter(std::make_shared<Formatter>());
    zts.option_defaults()->group("options");
    zts.set_help_flag("-h,--help", "print this help and exit");
    zts.set_version_flag("--version", "zts " ZTS_VERSION, "print the version and exit");
    zts.require_subcommand(1);
    // Options are "-x" and "--name" everywhere: on Windows a path that starts with '/' (the
    // current drive's root) stays a path, not a "/option".
    zts.allow_windows_style_options(false);
    zts.fallthrough(false);
    zts.footer(
        "Raster-format modules are found along KALDO_RASTER_FORMATS_PATH, or in the build's\n"
        "plug-in folder when it is not set. \"zts COMMAND --help\" describes a command.\n");

    DeclareFormats(zts, action);
    DeclareInfo(zts, action);
    DeclareCheck(zts, action);
    DeclareExport(zts, action);
    DeclarePreview(zts, action);
    DeclareRead(zts, action);
    for (CLI::App* command : zts.get_subcommands([](CLI::App*) { return true; })) {
        command->group("commands");
        command->get_help_ptr()->group("options");
    }
}

std::string UsageOf(const CLI::App& command, const std::string& name) {
    return Formatter::Usage(&command, name);
}

std::string WordOf(const CLI::Option& positional) {
    return Formatter::Word(&positional);
}

int RunMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App zts(kProgramDescription, "zts");
    Action action;
    DeclareProgram(zts, action);

    // The words in CLI11's order, the last first; "zts help [COMMAND]" is "zts [COMMAND] --help".
    std::vector<std::string> words;
    for (int i = argc - 1; i >= 1; --i) words.emplace_back(argv[i]);
    // "zts" alone lists the commands.
    if (words.empty() || words.back() == "help") {
        if (!words.empty()) words.pop_back();
        words.insert(words.begin(), "--help");
    }
    try {
        zts.parse(words);
    } catch (const CLI::CallForHelp&) {
        out << zts.help();
        return kExitOk;
    } catch (const CLI::CallForAllHelp&) {
        out << zts.help("", CLI::AppFormatMode::All);
        return kExitOk;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        // The complaint names the subcommand it is about and shows that subcommand's usage.
        const std::vector<CLI::App*> chosen = zts.get_subcommands();
        const CLI::App* about = chosen.empty() ? &zts : chosen.front();
        const std::string name = about == &zts ? "zts" : "zts " + about->get_name();
        err << name << ": " << e.what() << "\n" << Formatter::Usage(about, name) << "\n";
        return kExitUsage;
    }
    if (!action) return kExitUsage;
    const std::string name = zts.get_subcommands().front()->get_name();
    try {
        return action(out, err);
    } catch (const std::exception& e) {
        err << "zts " << name << ": " << e.what() << "\n";
        return kExitFailure;
    }
}

}  // namespace zts_cli
