// The host's machine-independent format (MIF): a record as a flat list of typed, named fields
// (a MIF object), described by a design, and both as bytes that read the same on every
// machine.
//
// In memory a design (KMIF_DESIGNKtxt_TextU) names a type and lists its fields in order; an
// object (Kmif_Object, opaque) holds one value per field of its design. Objects are always
// used together with the design they were made for: every function that takes both checks
// that they fit.
//
// Byte layout. All integers are little-endian, of the stated width, whatever the machine;
// FLOAT64 values are IEEE 754 binary64 stored as their 64-bit pattern, little-endian. A text is
// a u32 count of UTF-16 code units followed by that many u16 code units (no terminator); the
// count 0xFFFFFFFF stands for a null text, with no code units after it. Nothing is padded.
//
//   Design MIF                                   Object MIF
//   off  size  content                           off  size  content
//   0    4     magic "KMFD" (4B 4D 46 44)        0    4     magic "KMFO" (4B 4D 46 4F)
//   4    2     format version, 1                 4    2     format version, 1
//   6    2     field count n (at most 1024)      6    2     field count n, as in the design
//   8    4     total size in bytes, header too   8    4     total size in bytes, header too
//   12   ...   type name: text (not null,        12   4     fingerprint of the design: FNV-1a
//              not empty)                                   (32-bit) of its whole design MIF
//   ...  n fields, each:                         16   ...   n values in the design's order:
//              u8 field type (KMIF_TYPE_...)               INT32: 4 bytes, two's complement
//              field name: text (not null,                 FLOAT64: 8 bytes
//              not empty, unique in the design)            TEXT: a text (null allowed)
//
// The total size ends the bytes exactly: a reader refuses bytes that are shorter than it says
// or carry anything after the last field. A reader also refuses an unknown version or field
// type, an object whose field count or fingerprint differs from its design's, a text count
// beyond the end, and UTF-16 that is not zero-free.
//
// Ownership as in kprj.h: made objects and designs are the caller's (kmif_ObjectFree,
// kmif_DesignDestroy); MIF bytes and texts handed out come from the host heap (kmsc_HeapFree).
// Functions that can fail take a Kerr_ErrorReport* last, record their failure there and then
// write none of their outputs.
#pragma once

#include <stdint.h>

#include "kerrexception.h"
#include "ktxt.h"

extern "C" {

/// Field types of a design.
enum {
    KMIF_TYPE_INT32 = 1,
    KMIF_TYPE_FLOAT64 = 2,
    KMIF_TYPE_TEXT = 3,
};

/// The largest number of fields of one design.
#define KMIF_MAX_FIELDS 1024u
/// The size of the fixed header of a design MIF and of an object MIF.
#define KMIF_DESIGN_HEADER_SIZE 12u
#define KMIF_OBJECT_HEADER_SIZE 16u

/// One field of a design.
typedef struct KMIF_FIELDKtxt_TextU {
    kchar* fieldName;
    int32_t fieldType;  ///< KMIF_TYPE_...
} KMIF_FIELDKtxt_TextU;

/// A design: the type of an object and its fields in order. Read its fields freely; change it
/// only with kmif_DesignAddField.
typedef struct KMIF_DESIGNKtxt_TextU {
    kchar* typeName;
    uint32_t fieldCount;
    KMIF_FIELDKtxt_TextU* fields;
} KMIF_DESIGNKtxt_TextU;

/// An object: one value per field of its design.
typedef struct Kmif_Object Kmif_Object;

// ---- Designs ------------------------------------------------------------------------------

/// A new design of the given type name, with no fields.
KMIF_DESIGNKtxt_TextU* kmif_DesignCreate(const kchar* typeName, Kerr_ErrorReport* report);
/// Appends a field. Records a failure for an empty or repeated name, an unknown type or a
/// design that is full.
void kmif_DesignAddField(KMIF_DESIGNKtxt_TextU* design, const kchar* fieldName, int32_t fieldType,
                         Kerr_ErrorReport* report);
/// The index of the named field, or -1.
int32_t kmif_DesignFieldIndex(const KMIF_DESIGNKtxt_TextU* design, const kchar* fieldName);
/// Destroys a design (null allowed). Objects made for it must be freed first.
void kmif_DesignDestroy(KMIF_DESIGNKtxt_TextU* design);

/// The size of the design's MIF.
uint32_t kmif_DesignSize(const KMIF_DESIGNKtxt_TextU* design, Kerr_ErrorReport* report);
/// The design's MIF, from the host heap.
void kmif_DesignConvertToMIF(const KMIF_DESIGNKtxt_TextU* design, uint8_t** mif,
                             Kerr_ErrorReport* report);
/// The design that the size bytes at mif describe.
KMIF_DESIGNKtxt_TextU* kmif_DesignCreateFromMIF(const uint8_t* mif, uint32_t size,
                                                Kerr_ErrorReport* report);

// ---- Objects ------------------------------------------------------------------------------

/// A new object of the design: INT32 and FLOAT64 fields 0, TEXT fields null.
Kmif_Object* kmif_ObjectCreate(const KMIF_DESIGNKtxt_TextU* design, Kerr_ErrorReport* report);
/// Frees an object (the address of its pointer; null and a null pointer allowed) and sets the
/// pointer to null. Records a failure when the object was not made for this design, and frees
/// it all the same.
void kmif_ObjectFree(Kmif_Object** object, const KMIF_DESIGNKtxt_TextU* design,
                     Kerr_ErrorReport* report);

/// Setting and getting a field by name. A failure is recorded for a field the design lacks, a
/// field of another type, or an object not made for the design; a getter then answers 0 or
/// null. A text is copied in; a text got belongs to the object (null for a null text).
void kmif_ObjectSetInt32(Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                         const kchar* fieldName, int32_t value, Kerr_ErrorReport* report);
void kmif_ObjectSetFloat64(Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                           const kchar* fieldName, double value, Kerr_ErrorReport* report);
void kmif_ObjectSetText(Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                        const kchar* fieldName, const kchar* value, Kerr_ErrorReport* report);
int32_t kmif_ObjectGetInt32(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                            const kchar* fieldName, Kerr_ErrorReport* report);
double kmif_ObjectGetFloat64(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                             const kchar* fieldName, Kerr_ErrorReport* report);
const kchar* kmif_ObjectGetText(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                                const kchar* fieldName, Kerr_ErrorReport* report);

/// The size of the object's MIF (records a failure, and answers 0, beyond 4 GiB).
uint32_t kmif_ObjectSize(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                         Kerr_ErrorReport* report);
/// The object in machine-independent form: its MIF (kmif_ObjectSize bytes), its design's MIF
/// (size in its header) and the design's type name, all from the host heap.
void kmif_MIFableObjectConvertToMIF(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                                    uint8_t** data, uint8_t** designMif, kchar** typeName,
                                    Kerr_ErrorReport* report);
/// The object that the size bytes at data describe, for the design it was written with.
Kmif_Object* kmif_ObjectCreateFromMIF(const uint8_t* data, uint32_t size,
                                      const KMIF_DESIGNKtxt_TextU* design,
                                      Kerr_ErrorReport* report);

/// The total size that the header of a design or object MIF states; 0 when the bytes do not
/// start with one of the two magics. mif must hold at least the 12 bytes of a design header.
uint32_t kmif_MIFSize(const uint8_t* mif);

}  // extern "C"
