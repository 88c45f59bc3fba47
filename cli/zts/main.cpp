// zts: the command-line host of the zts raster-format module.

#include <iostream>

#include "commands.h"

int main(int argc, char** argv) {
    return zts_cli::RunMain(argc, argv, std::cout, std::cerr);
}
