// The start-up benchmark's floor: a program that links only PROJ and prints the WKT of the
// Web Mercator CRS, which is what `zts info` asks PROJ for (loading PROJ and its libraries,
// opening its database, building the CRS). Whatever `zts info` costs beyond this is its own.
#include <cstdio>

#include <proj.h>

int main() {
    PJ_CONTEXT* context = proj_context_create();
    PJ* crs = proj_create(context, "EPSG:3857");
    const char* wkt = crs != nullptr ? proj_as_wkt(context, crs, PJ_WKT2_2019, nullptr) : nullptr;
    if (wkt == nullptr) {
        std::fprintf(stderr, "PROJ cannot describe EPSG:3857\n");
        return 1;
    }
    std::puts(wkt);
    proj_destroy(crs);
    proj_context_destroy(context);
    return 0;
}
