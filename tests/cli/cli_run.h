// Runs the command-line host in-process, as "zts ARGS...", and keeps what it printed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "commands.h"

namespace zts_test {

struct CliRun {
    int status;
    std::string out;
    std::string err;
};

inline CliRun RunZts(std::vector<const char*> args) {
    args.insert(args.begin(), "zts");
    std::ostringstream out, err;
    const int status = zts_cli::RunMain(static_cast<int>(args.size()), args.data(), out, err);
    return CliRun{status, out.str(), err.str()};
}

}  // namespace zts_test
