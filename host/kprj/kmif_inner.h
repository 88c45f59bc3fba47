// Inner C++ surface of the machine-independent format, for the projection package's own
// conversions: the same work as the kmif_ C functions, throwing instead of recording, and
// with no test injection (an injection aims at the caller's own calls).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kmif.h"
#include "kprj_frame.h"

namespace kprj {
namespace detail {

struct DesignDeleter {
    void operator()(KMIF_DESIGNKtxt_TextU* design) const { kmif_DesignDestroy(design); }
};
using DesignPtr = std::unique_ptr<KMIF_DESIGNKtxt_TextU, DesignDeleter>;

struct ObjectDeleter {
    void operator()(Kmif_Object* object) const;
};
using ObjectPtr = std::unique_ptr<Kmif_Object, ObjectDeleter>;

DesignPtr NewDesign(const kchar* typeName);
void AddField(KMIF_DESIGNKtxt_TextU& design, const kchar* fieldName, int32_t fieldType);
ObjectPtr NewObject(const KMIF_DESIGNKtxt_TextU& design);

void SetInt32(Kmif_Object& object, const KMIF_DESIGNKtxt_TextU& design, const kchar* name,
              int32_t value);
void SetFloat64(Kmif_Object& object, const KMIF_DESIGNKtxt_TextU& design, const kchar* name,
                double value);
void SetText(Kmif_Object& object, const KMIF_DESIGNKtxt_TextU& design, const kchar* name,
             const kchar* value);
int32_t GetInt32(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design, const kchar* name);
double GetFloat64(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                  const kchar* name);
/// Null for a null text.
const kchar* GetText(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                     const kchar* name);

std::vector<uint8_t> DesignBytes(const KMIF_DESIGNKtxt_TextU& design);
std::vector<uint8_t> ObjectBytes(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design);
DesignPtr DesignFromBytes(const uint8_t* mif, uint32_t size);
ObjectPtr ObjectFromBytes(const uint8_t* data, uint32_t size, const KMIF_DESIGNKtxt_TextU* design);

/// A host-heap copy of bytes; throws std::bad_alloc.
HeapPtr<uint8_t> BytesToHeap(const std::vector<uint8_t>& bytes);

}  // namespace detail
}  // namespace kprj
