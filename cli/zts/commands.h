// The subcommands of the command-line host zts. Each subcommand is one function over the words
// that follow its name; it writes its output to out, its complaints to err, and answers the
// exit status. The host drives a format module only through the functions the module exports.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zts_cli {

/// Exit statuses of the program.
enum ExitStatus : int {
    kExitOk = 0,       ///< done
    kExitFailure = 1,  ///< the work failed (module not loaded, a call failed)
    kExitUsage = 2,    ///< the command line was not understood
};

using Args = std::vector<std::string>;

/// zts formats: loads the zts module and prints the format description it gives.
int RunFormats(const Args& args, std::ostream& out, std::ostream& err);

/// zts info [--wkt] FILE: opens FILE through the zts module and describes its layers, levels,
/// mask, georeferencing and elevation information.
int RunInfo(const Args& args, std::ostream& out, std::ostream& err);

/// The whole program: argv[1] names the subcommand, the words after it are its arguments.
int RunMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace zts_cli
