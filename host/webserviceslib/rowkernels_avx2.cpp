// The row filters of rowfilters_x86.h compiled for AVX2 (this file alone is built with
// -mavx2), run only when the processor has it.
#include "rowfilters_x86.h"

namespace kaldo {
namespace webserviceslib {

void UnfilterRowAvx2(int filter, uint8_t* row, const uint8_t* prev, size_t bytes, int bpp) {
    if (bpp == 3) {
        UnfilterVector<3>(filter, row, prev, bytes);
    } else {
        UnfilterVector<4>(filter, row, prev, bytes);
    }
}

void PaethRowsAvx2(uint8_t* first, size_t stride, size_t count, size_t bytes, int bpp) {
    if (bpp == 3) {
        PaethRowsVector<3>(first, stride, count, bytes);
    } else {
        PaethRowsVector<4>(first, stride, count, bytes);
    }
}

}  // namespace webserviceslib
}  // namespace kaldo
