// The command table and the dispatch of zts. A new subcommand is one function in its own
// source file and one row of kCommands.

#include <exception>
#include <ostream>
#include <string>

#include "commands.h"

namespace zts_cli {

namespace {

struct Command {
    const char* name;
    const char* arguments;  // as shown in the usage, after the name
    const char* summary;
    int (*run)(const Args& args, std::ostream& out, std::ostream& err);
};

const Command kCommands[] = {
    {"formats", "", "print the format description of the zts module", &RunFormats},
    {"info", "[--wkt] FILE", "describe a descriptor file as the zts module opens it", &RunInfo},
};

void PrintUsage(std::ostream& to) {
    to << "usage: zts <command> [arguments]\n\ncommands:\n";
    for (const Command& command : kCommands) {
        std::string synopsis =
            std::string(command.name) +
            (*command.arguments != 0 ? std::string(" ") + command.arguments : "");
        to << "  " << synopsis;
        for (size_t n = synopsis.size(); n < 20; ++n) to << ' ';
        to << "  " << command.summary << "\n";
    }
    to << "\nRaster-format modules are found along KALDO_RASTER_FORMATS_PATH, or in the build's\n"
          "plug-in folder when it is not set.\n";
}

}  // namespace

int RunMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    if (argc < 2) {
        PrintUsage(err);
        return kExitUsage;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintUsage(out);
        return kExitOk;
    }
    for (const Command& command : kCommands) {
        if (name != command.name) continue;
        Args args(argv + 2, argv + argc);
        try {
            return command.run(args, out, err);
        } catch (const std::exception& e) {
            err << "zts " << name << ": " << e.what() << "\n";
            return kExitFailure;
        }
    }
    err << "zts: unknown command \"" << name << "\"\n\n";
    PrintUsage(err);
    return kExitUsage;
}

}  // namespace zts_cli
