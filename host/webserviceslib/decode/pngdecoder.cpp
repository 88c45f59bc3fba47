// PNG tiles through libpng, row by row from memory.
//
// libpng reports errors by longjmp. The decoding function below therefore keeps everything it
// must clean up in a plain context record and holds no object with a destructor between
// setjmp and the calls that may jump; it answers an error text, which the caller throws.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <png.h>

#include "imagedecoder.h"

namespace kaldo {
namespace webserviceslib {

RgbRowSink::~RgbRowSink() = default;

bool IsPng(const uint8_t* data, size_t size) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return size >= 8 && std::memcmp(data, kSignature, 8) == 0;
}

namespace {

/// The largest ancillary chunk libpng may allocate for (text, ICC profiles); terrain tiles need
/// none of them, and a bound keeps a hostile tile from asking for much memory.
const png_alloc_size_t kMaxChunkBytes = 256 * 1024;
const png_uint_32 kMaxSide = 65535;
/// What libpng may still read once the last row is complete: the end of the compressed stream
/// and its checksum, perhaps in a chunk of their own. Data that goes on past it would only be
/// inflated to be thrown away (a few kilobytes of zeros inflate to megabytes), so it is refused.
const size_t kMaxBytesAfterImage = 4096;

struct PngContext {
    const uint8_t* data;
    size_t size;
    size_t offset;
    uint32_t width;
    uint32_t height;
    RgbRowSink* sink;
    png_structp png;
    png_infop info;
    png_bytep rows;  // one row, or the whole image for interlaced files
    bool interlaced;
    size_t afterImage;  // bytes read since the last row was complete
    char message[256];
};

void OnError(png_structp png, png_const_charp text) {
    PngContext* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
    std::snprintf(ctx->message, sizeof ctx->message, "corrupt PNG data: %s",
                  text != nullptr ? text : "error");
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void OnRead(png_structp png, png_bytep out, png_size_t length) {
    PngContext* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
    if (length > ctx->size - ctx->offset) png_error(png, "the data ends early (truncated)");
    // After the last row of the last pass libpng inflates the rest of the image data only to
    // check it; it is complete when the row count (or, interlaced, the pass) is past the end.
    const bool complete = ctx->interlaced ? png_get_current_pass_number(png) >= 7
                                          : png_get_current_row_number(png) >= ctx->height;
    if (complete) {
        ctx->afterImage += length;
        if (ctx->afterImage > kMaxBytesAfterImage) {
            png_error(png, "the image data goes on past the last row");
        }
    }
    std::memcpy(out, ctx->data + ctx->offset, length);
    ctx->offset += length;
}

/// 0 on success; otherwise ctx->message says what went wrong. Frees everything it made.
int DecodeInto(PngContext* ctx) {
    ctx->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, ctx, OnError, OnWarning);
    if (ctx->png == nullptr) {
        std::snprintf(ctx->message, sizeof ctx->message, "PNG decoder: out of memory");
        return 1;
    }
    ctx->info = png_create_info_struct(ctx->png);
    if (ctx->info == nullptr) {
        png_destroy_read_struct(&ctx->png, nullptr, nullptr);
        std::snprintf(ctx->message, sizeof ctx->message, "PNG decoder: out of memory");
        return 1;
    }
    if (setjmp(png_jmpbuf(ctx->png))) {
        if (ctx->rows != nullptr) png_free(ctx->png, ctx->rows);
        ctx->rows = nullptr;
        png_destroy_read_struct(&ctx->png, &ctx->info, nullptr);
        return 1;
    }
    png_set_read_fn(ctx->png, ctx, OnRead);
    png_set_sig_bytes(ctx->png, 8);
    // Sizes other than the expected one are refused below with a clearer message; the limit
    // only keeps libpng from accepting absurd headers.
    png_set_user_limits(ctx->png, kMaxSide, kMaxSide);
    png_set_chunk_malloc_max(ctx->png, kMaxChunkBytes);
    png_read_info(ctx->png, ctx->info);

    png_uint_32 w = 0, h = 0;
    int depth = 0, color = 0, interlace = 0;
    png_get_IHDR(ctx->png, ctx->info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
    if (w != ctx->width || h != ctx->height) {
        std::snprintf(ctx->message, sizeof ctx->message,
                      "PNG image is %u x %u pixels, the service's tiles are %u x %u",
                      static_cast<unsigned>(w), static_cast<unsigned>(h), ctx->width, ctx->height);
        png_destroy_read_struct(&ctx->png, &ctx->info, nullptr);
        return 1;
    }
    if (depth == 16) {
        // RGB encodings give a height from three 8-bit channels; dropping the low byte of
        // 16-bit samples would change heights silently.
        std::snprintf(ctx->message, sizeof ctx->message,
                      "PNG image has 16-bit samples; elevation tiles of RGB encodings have 8");
        png_destroy_read_struct(&ctx->png, &ctx->info, nullptr);
        return 1;
    }
    ctx->interlaced = interlace != PNG_INTERLACE_NONE;
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(ctx->png);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(ctx->png);
    if (png_get_valid(ctx->png, ctx->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(ctx->png);
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_gray_to_rgb(ctx->png);
    }
    int passes = png_set_interlace_handling(ctx->png);
    png_read_update_info(ctx->png, ctx->info);
    int channels = png_get_channels(ctx->png, ctx->info);
    png_size_t rowBytes = png_get_rowbytes(ctx->png, ctx->info);
    if ((channels != 3 && channels != 4) || rowBytes != static_cast<png_size_t>(w) * channels) {
        std::snprintf(ctx->message, sizeof ctx->message, "PNG pixel layout is not RGB or RGBA");
        png_destroy_read_struct(&ctx->png, &ctx->info, nullptr);
        return 1;
    }

    if (passes == 1) {
        ctx->rows = static_cast<png_bytep>(png_malloc(ctx->png, rowBytes));
        for (uint32_t y = 0; y < h; ++y) {
            png_read_row(ctx->png, ctx->rows, nullptr);
            ctx->sink->Row(y, ctx->rows, channels);
        }
    } else {
        // Interlaced images fill every row over several passes: keep the whole image.
        ctx->rows = static_cast<png_bytep>(png_malloc(ctx->png, rowBytes * h));
        for (int pass = 0; pass < passes; ++pass) {
            for (uint32_t y = 0; y < h; ++y) {
                png_read_row(ctx->png, ctx->rows + rowBytes * y, nullptr);
            }
        }
        for (uint32_t y = 0; y < h; ++y) ctx->sink->Row(y, ctx->rows + rowBytes * y, channels);
    }
    png_free(ctx->png, ctx->rows);
    ctx->rows = nullptr;
    png_destroy_read_struct(&ctx->png, &ctx->info, nullptr);
    return 0;
}

}  // namespace

void DecodePng(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
               RgbRowSink& sink) {
    if (!IsPng(data, size)) throw std::runtime_error("not a PNG image");
    PngContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.data = data;
    ctx.size = size;
    ctx.offset = 8;
    ctx.width = width;
    ctx.height = height;
    ctx.sink = &sink;
    // The signature was checked above; libpng starts after it.
    if (DecodeInto(&ctx) != 0) throw std::runtime_error(ctx.message);
}

}  // namespace webserviceslib
}  // namespace kaldo
