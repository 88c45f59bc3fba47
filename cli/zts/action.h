// What a subcommand of zts is to the program: an action that runs once the command line is
// understood, writes its output to out and its complaints to err, and answers the exit status.
// A subcommand's file needs this header alone; the program's parser and dispatch (commands.h)
// need the subcommands.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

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

/// The end of a subcommand that failed: the line "zts COMMAND: what" on err, and kExitFailure.
inline int Fail(std::ostream& err, const char* command, const std::string& what) {
    err << "zts " << command << ": " << what << "\n";
    return kExitFailure;
}

}  // namespace zts_cli
