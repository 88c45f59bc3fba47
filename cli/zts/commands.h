// The program zts: its parser and the subcommands on it. Each subcommand declares its options on
// the program's parser (CLI11) and leaves the action (action.h) to run once the command line is
// understood. The host drives a format module only through the functions the module exports.
#pragma once

#include <iosfwd>
#include <string>

#include "action.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace zts_cli {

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
