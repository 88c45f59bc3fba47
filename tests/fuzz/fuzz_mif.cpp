// The machine-independent-format readers: the input is a design MIF followed by an object MIF
// (the design's header says where it ends). Whatever the readers accept must write back as
// the very same bytes.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "kerrexception.h"
#include "kmif.h"
#include "kmsc_heap.h"

namespace {

struct DesignHolder {
    KMIF_DESIGNKtxt_TextU* design = nullptr;
    ~DesignHolder() { kmif_DesignDestroy(design); }
};

struct ObjectHolder {
    Kmif_Object* object = nullptr;
    const KMIF_DESIGNKtxt_TextU* design = nullptr;
    ~ObjectHolder() {
        KerrException context;
        kmif_ObjectFree(&object, design, context.ErrorReport());
    }
};

// A null buffer counts as a difference, so a conversion that produced nothing is a finding too.
// Only size bytes are compared, which is why the target checks the reported design and object
// sizes before it calls this.
void Same(const uint8_t* written, const uint8_t* read, uint32_t size, const char* what) {
    if (written == nullptr || std::memcmp(written, read, size) != 0) {
        zts_fuzz::Finding(std::string(what) + " read and written back differs");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zts_fuzz::SilenceHostLog();
    // The header must be complete before kmif_MIFSize looks at it, and the 1 MiB cap keeps the
    // casts to uint32_t lossless.
    if (size < KMIF_DESIGN_HEADER_SIZE || size > (1u << 20)) return 0;
    uint32_t designSize = kmif_MIFSize(data);
    // A header size of zero or past the end makes the whole input the design: 500 claimed in 300
    // bytes gives designSize 300 and leaves restSize 0 for the object.
    if (designSize == 0 || designSize > size) designSize = static_cast<uint32_t>(size);

    KerrException context("fuzz_mif", "read");
    DesignHolder design;
    design.design = kmif_DesignCreateFromMIF(data, designSize, context.ErrorReport());
    if (kerr_HasError(context.ErrorReport()) || design.design == nullptr) return 0;
    if (kmif_DesignSize(design.design, context.ErrorReport()) != designSize) {
        zts_fuzz::Finding("a design's size is not the size it was read from");
    }
    uint8_t* written = nullptr;
    kmif_DesignConvertToMIF(design.design, &written, context.ErrorReport());
    Same(written, data, designSize, "a design");
    kmsc_HeapFree(written);

    const uint8_t* rest = data + designSize;
    const uint32_t restSize = static_cast<uint32_t>(size - designSize);
    // Declared after the design's holder, so it is destroyed first: freeing the object still needs
    // the design.
    ObjectHolder object;
    // Set before the object is read, so that the early returns below also free with the right
    // design.
    object.design = design.design;
    object.object = kmif_ObjectCreateFromMIF(rest, restSize, design.design, context.ErrorReport());
    if (kerr_HasError(context.ErrorReport()) || object.object == nullptr) return 0;
    if (kmif_ObjectSize(object.object, design.design, context.ErrorReport()) != restSize) {
        zts_fuzz::Finding("an object's size is not the size it was read from");
    }
    uint8_t* objectMif = nullptr;
    uint8_t* designMif = nullptr;
    kchar* typeName = nullptr;
    // The object's conversion writes its design out again, and that second copy must match the
    // input's first designSize bytes as well.
    kmif_MIFableObjectConvertToMIF(object.object, design.design, &objectMif, &designMif, &typeName,
                                   context.ErrorReport());
    Same(objectMif, rest, restSize, "an object");
    Same(designMif, data, designSize, "an object's design");
    kmsc_HeapFree(objectMif);
    kmsc_HeapFree(designMif);
    kmsc_HeapFree(typeName);
    return 0;
}
