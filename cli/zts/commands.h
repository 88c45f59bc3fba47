// The subcommands of the command-line host zts. Each subcommand declares its options on the
// program's parser (CLI11) and leaves the action to run once the command line is understood;
// the action writes its output to out, its complaints to err, and answers the exit status. The
// host drives a format module only through the functions the module exports.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace zts_cli {

/// Exit statuses of the program.
enum ExitStatus : int {
    kExitOk = 0,       ///< done
    kExitFailure = 1,  ///< the work failed (module not loaded, file not opened, a call failed)
    kExitUsage = 2,    ///< the command line was not understood
};

/// What a subcommand does once its command line is parsed.
using Action = std::function<int(std::ostream& out, std::ostream& err)>;

/// Makes a subcommand's callback set `action` to `run` over the options the parser filled.
template <typename App, typename Options, typename Run>
void BindAction(App* command, Action& action, std::shared_ptr<Options> options, Run run) {
    command->callback([&action, options, run] {
        action = [options, run](std::ostream& out, std::ostream& err) {
            return run(*options, out, err);
        };
    });
}

/// Each declares one subcommand on the program's parser; its callback puts the subcommand's
/// action into `action`.
void DeclareFormats(CLI::App& zts, Action& action);
void DeclareInfo(CLI::App& zts, Action& action);
void DeclareCheck(CLI::App& zts, Action& action);
void DeclareExport(CLI::App& zts, Action& action);
void DeclarePreview(CLI::App& zts, Action& action);
void DeclareRead(CLI::App& zts, Action& action);

/// The program's description, the first line of its help.
constexpr const char* kProgramDescription =
    "zts: the command-line host of the zts raster-format module";

/// Declares the whole program on `zts` (made with kProgramDescription and the name "zts"):
/// its help, its version and every subcommand.
void DeclareProgram(CLI::App& zts, Action& action);

/// The usage line of a command as its help gives it ("usage: zts read FILE [LAYER] COL ROW").
std::string UsageOf(const CLI::App& command, const std::string& name);
/// The word that stands for a positional argument in help ("FILE", "[LAYER] COL ROW").
std::string WordOf(const CLI::Option& positional);

/// The whole program over UTF-8 arguments: argv[1] names the subcommand, the words after it
/// are its arguments.
int RunMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace zts_cli
