// A program that reads an HTTP service and returns, for the exit tests: it loads the
// descriptor of its argument, reads two tiles of level 0 along a row (which starts a
// read-ahead) and returns 0 at once, whatever the reads gave. The process must then end, with
// the library's I/O thread and its read-ahead under way.
#include <cstdio>
#include <exception>
#include <string>

#include "ktxt.h"
#include "webserviceslib.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: exit_program DESCRIPTOR\n");
        return 2;
    }
    namespace ws = kaldo::webserviceslib;
    const auto service = ws::Service::LoadFromFile(ktxt::twiden(argv[1]));
    const auto coverage = ws::ZTSCoverage::CreateCoverage(service);
    if (!coverage) {
        std::fprintf(stderr, "exit_program: %s\n", ws::Service::GetLastLoadError().c_str());
        return 3;
    }
    for (uint32_t i = 0; i < 2; ++i) {
        try {
            coverage->GetTileInPixelBlock(0, i, 0);
        } catch (const std::exception&) {
            // a refused port fails every tile: only the exit matters here
        }
    }
    return 0;
}
