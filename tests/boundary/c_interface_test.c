/* The raster-format interface from C: the header compiles as C, the C loader finds the module,
 * and a block of the shipped example reads through the entry points in (row, column) order,
 * with every list and text freed as the header says. Exit status 0 when all holds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kmsc_heap.h"
#include "krf_cloader.h"
#include "rasterformat.h"

static int failures = 0;

#define CHECK(condition)                                                    \
    do {                                                                    \
        if (!(condition)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                     \
        }                                                                   \
    } while (0)

/* A wide copy of an ASCII text, freed by the caller with free(). */
static kchar* Widen(const char* text) {
    size_t n = strlen(text);
    kchar* wide = (kchar*)malloc((n + 1) * sizeof(kchar));
    for (size_t k = 0; k <= n; ++k) wide[k] = (kchar)(unsigned char)text[k];
    return wide;
}

static int SameText(const kchar* wide, const char* ascii) {
    size_t k = 0;
    for (; ascii[k] != '\0'; ++k) {
        if (wide[k] != (kchar)(unsigned char)ascii[k]) return 0;
    }
    return wide[k] == 0;
}

static void FreeList(kchar** list, uint32_t count) {
    if (list == NULL) return;
    for (uint32_t k = 0; k < count; ++k) kmsc_HeapFree(list[k]);
    kmsc_HeapFree(list);
}

/* The mean of a block of float32 values read at (row, column) of the full-resolution layer. */
static double BlockMean(const KrfFunctionTable* fn, KrfLayerHandle layer, uint32_t side,
                        int32_t row, int32_t column) {
    float* values = (float*)malloc((size_t)side * side * sizeof(float));
    void* buffer = values;
    double sum = 0;
    CHECK(fn->LayerRasterRead(layer, row, column, &buffer) == 0);
    CHECK(buffer == values); /* the caller's buffer stays the caller's */
    for (size_t k = 0; k < (size_t)side * side; ++k) sum += values[k];
    free(values);
    return sum / ((double)side * side);
}

int main(void) {
    char error[512] = "";
    CHECK(krf_ModuleLoad("no-such-format", error, sizeof error) == NULL);
    CHECK(strstr(error, "no-such-format") != NULL);

    KrfModule* module = krf_ModuleLoad("zts", error, sizeof error);
    if (module == NULL) {
        fprintf(stderr, "the zts module does not load: %s\n", error);
        return 1;
    }
    const KrfFunctionTable* fn = krf_ModuleFunctions(module);
    CHECK(fn->InstanceIsThreadsafe() == 1);

    uint32_t typeCount = 0;
    kchar** types = NULL;
    CHECK(fn->InstancePixelTypesGet(&typeCount, &types) == 0);
    CHECK(typeCount == 11 && SameText(types[9], "f32"));

    kchar* path = Widen(ZTS_EXAMPLES_DIR "/world.zts");
    KrfFileHandle file = fn->FileOpen(path, NULL);
    CHECK(file != NULL);
    if (file != NULL) {
        uint32_t count = 0;
        kchar** names = NULL;
        CHECK(fn->FileLayerNamesGet(file, &count, &names) == 0);
        CHECK(count == 1 && SameText(names[0], "Elevation"));
        FreeList(names, count);

        kchar* name = Widen("Elevation");
        int32_t pixelType = -1;
        uint32_t width = 0, height = 0, reserved = 1, blockWidth = 0, blockHeight = 0;
        KrfLayerHandle layer = NULL;
        CHECK(fn->LayerOpen(file, name, &pixelType, &width, &height, &reserved, &blockWidth,
                            &blockHeight, &layer) == 0);
        CHECK(layer != NULL && pixelType == 9 && width == 2048 && blockWidth == 256 &&
              blockHeight == 256 && reserved == 0);
        if (layer != NULL) {
            /* Row 7, column 4 is the Antarctic ice; row 4, column 7 the western Pacific. */
            CHECK(BlockMean(fn, layer, blockWidth, 7, 4) > 3000.0);
            CHECK(BlockMean(fn, layer, blockWidth, 4, 7) < -1000.0);

            uint32_t levels = 0;
            kchar** levelNames = NULL;
            kchar* label = NULL;
            uint32_t* sizes = NULL;
            CHECK(fn->LayerRRDInfoGet(layer, &levels, &levelNames, &label, &sizes) == 0);
            CHECK(levels == 3 && sizes != NULL && sizes[0] == 1024 && sizes[5] == 256);
            FreeList(levelNames, levels);
            kmsc_HeapFree(label);
            kmsc_HeapFree(sizes);
            CHECK(fn->LayerClose(layer) == 0);
        }
        free(name);

        /* A mask block: one byte a pixel, 1 for every pixel of the example. */
        name = Widen("Elevation:Mask");
        KrfLayerHandle mask = NULL;
        CHECK(fn->LayerOpen(file, name, &pixelType, &width, &height, &reserved, &blockWidth,
                            &blockHeight, &mask) == 0);
        CHECK(mask != NULL);
        if (mask != NULL) {
            unsigned char* bytes = (unsigned char*)calloc((size_t)blockWidth * blockHeight, 1);
            void* buffer = bytes;
            CHECK(fn->LayerRasterRead(mask, 0, 0, &buffer) == 0);
            size_t valid = 0;
            for (size_t k = 0; k < (size_t)blockWidth * blockHeight; ++k) valid += bytes[k];
            CHECK(valid == (size_t)blockWidth * blockHeight);
            free(bytes);
            CHECK(fn->LayerClose(mask) == 0);
        }
        free(name);
        CHECK(fn->FileClose(file) == 0);
    }
    free(path);
    FreeList(types, typeCount);
    krf_ModuleFree(module);
    if (failures == 0) printf("the raster-format interface works from C\n");
    return failures == 0 ? 0 : 1;
}
