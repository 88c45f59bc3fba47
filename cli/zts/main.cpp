// zts: the command-line host of the zts raster-format module.

#include <cstdlib>
#include <iostream>

#include "commands.h"

namespace {

/// The program's exit with the status of a command. A command that a signal stopped (status
/// 128 + the signal) may have left threads inside a tile fetch: the process ends at once,
/// without waiting for them or running the exit handlers under them.
int Exit(int status) {
    if (status > 128) {
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(status);
    }
    return status;
}

}  // namespace

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <vector>

#include "ktxt.h"

// Windows hands main() its arguments in the ANSI code page, which cannot hold every path: the
// wide command line is taken and passed on as UTF-8, the texts the subcommands expect, and
// the console shows the UTF-8 they write.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int k = 0; k < argc; ++k) {
        const std::wstring argument(argv[k]);
        arguments.push_back(ktxt::tnarrow(std::u16string(argument.begin(), argument.end())));
    }
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const UINT previousOutput = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
    int status = zts_cli::RunMain(argc, pointers.data(), std::cout, std::cerr);
    std::cout.flush();
    SetConsoleOutputCP(previousOutput);
    return Exit(status);
}
#else
int main(int argc, char** argv) {
    return Exit(zts_cli::RunMain(argc, argv, std::cout, std::cerr));
}
#endif
