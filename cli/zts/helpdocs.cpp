// zts_helpdocs MAN COMPLETION: writes the manual page zts(1) and the bash completion of zts from
// the program's own parser, so that both say what `zts COMMAND --help` says. Run by the build.

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"

namespace {

/// The text as roff: backslashes and hyphens escaped, no line starting as a request.
std::string Roff(const std::string& text) {
    // The escapes go in one character at a time, so the result can stand inside a line that
    // already has font changes around it; those must be written outside this call, or their
    // backslashes would be escaped too.
    std::string roff;
    // The text may be put at the start of an output line, so its first character counts as a line
    // start: ".zts" becomes "\&.zts", where "\&" prints nothing but keeps roff from reading a
    // request.
    bool lineStart = true;
    for (const char c : text) {
        if (lineStart && (c == '.' || c == '\'')) roff += "\\&";
        if (c == '\\') {
            roff += "\\e";
        } else if (c == '-') {
            roff += "\\-";
        } else {
            roff += c;
        }
        // Taken from the input character, not from what was appended, so a period or an apostrophe
        // right after a newline in a description is guarded as well.
        lineStart = c == '\n';
    }
    return roff;
}

// The filter that accepts everything matters: without a filter CLI11 returns only the subcommands
// that were parsed, and nothing is parsed here.
std::vector<CLI::App*> Commands(CLI::App& zts) {
    return zts.get_subcommands([](CLI::App*) { return true; });
}

std::vector<const CLI::Option*> Positionals(const CLI::App& command) {
    return command.get_options([](const CLI::Option* o) { return o->get_positional(); });
}

std::vector<const CLI::Option*> Flags(const CLI::App& command) {
    return command.get_options([](const CLI::Option* o) { return o->nonpositional(); });
}

/// The value an option takes ("TEXT:{deflate,zstd}" as "TEXT"), "" for a flag.
std::string ValueOf(const CLI::Option& o) {
    // Flags take no value, which CLI11 holds as type size 0; callers rely on the empty string to
    // tell them apart.
    if (o.get_type_size() == 0) return "";
    const std::string type = o.get_type_name();
    // Without a colon find() gives npos and the whole type name is kept.
    return type.substr(0, type.find(':'));
}

/// The values an option accepts when it names them ("TEXT:{deflate,zstd}"), else none.
std::vector<std::string> ChoicesOf(const CLI::Option& o) {
    const std::string type = o.get_type_name();
    const size_t open = type.find(":{");
    // When ":{" was not found, this search starts at npos and finds nothing either, so the test
    // below covers both cases.
    const size_t close = type.find('}', open);
    std::vector<std::string> choices;
    if (open == std::string::npos || close == std::string::npos) return choices;
    // For "TEXT:{deflate,zstd}" open is 4 and close is 18, so 12 characters from index 6 are read:
    // "deflate,zstd".
    std::istringstream list(type.substr(open + 2, close - open - 2));
    for (std::string choice; std::getline(list, choice, ',');) choices.push_back(choice);
    return choices;
}

void WriteOption(std::ostream& man, const CLI::Option& o) {
    std::string names;
    for (const std::string& name : o.get_snames())
        names += (names.empty() ? "" : ", ") + ("-" + name);
    for (const std::string& name : o.get_lnames()) {
        names += (names.empty() ? "" : ", ") + ("--" + name);
    }
    // .TP takes the next line as the tag and what follows as the indented body, so names and value
    // must stay on one line and the description start on a new one.
    man << ".TP\n\\fB" << Roff(names) << "\\fR";
    const std::string value = ValueOf(o);
    if (!value.empty()) {
        // A minimum of 0 expected values means the value may be left out, shown by brackets around
        // it.
        man << (o.get_expected_min() == 0 ? " [\\fI" : " \\fI") << Roff(value)
            << (o.get_expected_min() == 0 ? "\\fR]" : "\\fR");
    }
    man << "\n" << Roff(o.get_description()) << "\n";
}

void WriteMan(std::ostream& man, CLI::App& zts) {
    man << ".TH ZTS 1 \"\" \"zts " ZTS_VERSION "\" \"User Commands\"\n"
        << ".SH NAME\nzts \\- the command\\-line host of the zts raster\\-format module\n"
        << ".SH SYNOPSIS\n\\fBzts\\fR \\fICOMMAND\\fR [\\fIARGUMENTS\\fR]\n"
        << ".br\n\\fBzts\\fR \\fICOMMAND\\fR \\fB\\-\\-help\\fR\n"
        << ".SH DESCRIPTION\n"
        << Roff(
               "zts drives the zts raster-format module through the functions it exports, as "
               "the host application does: it describes a service descriptor (.zts), checks "
               "that its service answers, reads blocks, draws a preview and exports levels as "
               "Cloud Optimized GeoTIFFs. \"zts\" alone lists the commands.")
        << "\n.SH OPTIONS\n";
    for (const CLI::Option* o : Flags(zts)) WriteOption(man, *o);
    man << ".SH COMMANDS\n";
    for (CLI::App* command : Commands(zts)) {
        // The usage text is cut to start at its first "zts ", which drops any lead-in; the text
        // must contain it, since substr() throws when given npos.
        const std::string usage = zts_cli::UsageOf(*command, "zts " + command->get_name());
        man << ".SS \"" << Roff(usage.substr(usage.find("zts "))) << "\"\n"
            << Roff(command->get_description()) << ".\n";
        for (const CLI::Option* o : Positionals(*command)) {
            man << ".TP\n\\fI" << Roff(zts_cli::WordOf(*o)) << "\\fR\n"
                << Roff(o->get_description()) << "\n";
        }
        for (const CLI::Option* o : Flags(*command)) WriteOption(man, *o);
    }
    man << ".SH ENVIRONMENT\n.TP\n\\fBKALDO_RASTER_FORMATS_PATH\\fR\n"
        << Roff(
               "The folders searched for raster-format modules; when it is not set, the "
               "plug-in folder of the build.")
        << "\n.SH EXIT STATUS\n.TP\n0\nDone.\n.TP\n1\n"
        << Roff(
               "The work failed: the module did not load, the file did not open, a read or a "
               "write failed.")
        << "\n.TP\n2\nThe command line was not understood.\n.TP\n128 + \\fIsignal\\fR\n"
        << Roff(
               "A signal stopped the command (130 for Ctrl-C, 143 for SIGTERM); what it was "
               "writing is removed.")
        << "\n";
}

// The separator goes in only once the text is non-empty, so the result has none at either end:
// "-o" and "--out" with "|" give "-o|--out".
std::string Words(const std::vector<std::string>& words, const std::string& between = " ") {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : between) + word;
    return text;
}

void WriteCompletion(std::ostream& bash, CLI::App& zts) {
    std::vector<std::string> commands = {"help"};
    for (CLI::App* command : Commands(zts)) commands.push_back(command->get_name());
    std::vector<std::string> global;
    // Only long names are offered next to the commands as the first word.
    for (const CLI::Option* o : Flags(zts)) {
        for (const std::string& name : o->get_lnames()) global.push_back("--" + name);
    }
    bash << "# bash completion of zts, made from its help by the build.\n"
         << "_zts() {\n"
         << "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
         << "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
         << "        COMPREPLY=($(compgen -W \"" << Words(commands) << " " << Words(global)
         << "\" -- \"$cur\"))\n"
         << "        return\n"
         << "    fi\n"
         << "    local options=\"\" values=\"\"\n"
         << "    case \"${COMP_WORDS[1]}\" in\n"
         << "        help) COMPREPLY=($(compgen -W \"" << Words(commands) << "\" -- \"$cur\"))\n"
         << "            return ;;\n";
    for (CLI::App* command : Commands(zts)) {
        std::vector<std::string> options;
        std::vector<std::string> valued;
        // Held back in a stream because the options= line, which needs the names of all the
        // options, has to be printed before these case arms.
        std::ostringstream choices;
        for (const CLI::Option* o : Flags(*command)) {
            std::vector<std::string> names;
            for (const std::string& name : o->get_snames()) names.push_back("-" + name);
            for (const std::string& name : o->get_lnames()) names.push_back("--" + name);
            // Done before the skip below, so flags are still completed as names even though they
            // get no arm for a value.
            options.insert(options.end(), names.begin(), names.end());
            // A flag, or an option whose value may be left out (a file name may follow it).
            if (ValueOf(*o).empty() || o->get_expected_min() == 0) continue;
            const std::vector<std::string> accepted = ChoicesOf(*o);
            for (const std::string& name : names) {
                if (accepted.empty()) {
                    valued.push_back(name);
                } else {
                    choices << "                " << name << ") values=\"" << Words(accepted)
                            << "\" ;;\n";
                }
            }
        }
        bash << "        " << command->get_name() << ")\n"
             << "            options=\"" << Words(options) << "\"\n"
             << "            case \"$prev\" in\n"
             << choices.str();
        // With no names the arm would be a bare ")", a syntax error in bash that would break the
        // whole script.
        if (!valued.empty()) {
            // An option whose value is no file and no choice: nothing to offer.
            bash << "                " << Words(valued, "|") << ") return ;;\n";
        }
        bash << "            esac ;;\n";
    }
    // The order decides what is offered: the choices of the preceding option first, then option
    // names once the word starts with a hyphen, else file names.
    bash << "    esac\n"
         << "    if [ -n \"$values\" ]; then\n"
         << "        COMPREPLY=($(compgen -W \"$values\" -- \"$cur\"))\n"
         << "    elif [[ \"$cur\" == -* ]]; then\n"
         << "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         << "    else\n"
         << "        compopt -o filenames 2>/dev/null\n"
         << "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         << "    fi\n"
         << "}\n"
         << "complete -F _zts zts\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: zts_helpdocs MAN COMPLETION\n";
        return 2;
    }
    CLI::App zts(zts_cli::kProgramDescription, "zts");
    zts_cli::Action action;
    // Only declares the commands and options; parse() is not called, so no command runs and both
    // writers just read the declarations.
    zts_cli::DeclareProgram(zts, action);
    std::ofstream man(argv[1], std::ios::binary);
    WriteMan(man, zts);
    std::ofstream bash(argv[2], std::ios::binary);
    WriteCompletion(bash, zts);
    // Closing flushes the buffers, so a failure that shows only then, such as a full disk, is
    // still seen by the test below; a file that did not open has its stream in the failed state
    // already.
    man.close();
    bash.close();
    if (!man || !bash) {
        std::cerr << "zts_helpdocs: cannot write \"" << argv[1] << "\" or \"" << argv[2] << "\"\n";
        return 1;
    }
    return 0;
}
