// The machine-independent format: designs, objects and their bytes (layout in kmif.h).
#include "kmif.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kmif_inner.h"
#include "kprj_frame.h"

using kprj::detail::DesignPtr;
using kprj::detail::Failure;
using kprj::detail::Guarded;
using kprj::detail::GuardedVoid;
using kprj::detail::HeapPtr;
using kprj::detail::ObjectPtr;

/// One value of an object. A text is held with its own flag for null.
struct KmifValue {
    // A value has a member for every type; the entry at the same index in the object's types says
    // which one counts, and the others keep their defaults.
    int32_t i = 0;
    double f = 0.0;
    // Keeps a null text apart from an empty one: null is written as kNullText, empty as a length
    // of 0.
    bool hasText = false;
    std::u16string text;
};

struct Kmif_Object {
    // A copy rather than a pointer to the design, so RequireFit notices when a design has gained a
    // field since the object was made. It runs parallel to values, index for index.
    std::vector<int32_t> types;  // the field types of the design it was made for
    std::vector<KmifValue> values;
};

namespace {

constexpr uint8_t kDesignMagic[4] = {'K', 'M', 'F', 'D'};
constexpr uint8_t kObjectMagic[4] = {'K', 'M', 'F', 'O'};
constexpr uint16_t kVersion = 1;
// Stands where a text's length would be, so no real text may have this length.
constexpr uint32_t kNullText = 0xFFFFFFFFu;

bool KnownType(int32_t type) {
    return type == KMIF_TYPE_INT32 || type == KMIF_TYPE_FLOAT64 || type == KMIF_TYPE_TEXT;
}

const KMIF_DESIGNKtxt_TextU& RequireDesign(const KMIF_DESIGNKtxt_TextU* design) {
    if (design == nullptr) throw Failure("no design");
    return *design;
}

/// Throws unless the object was made for (a design with the fields of) this design.
void RequireFit(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU& design) {
    if (object == nullptr) throw Failure("no object");
    // Only the number, types and order of the fields are compared, not their names. The count must
    // be checked first, because the loop below indexes both arrays by it.
    if (object->types.size() != design.fieldCount) {
        throw Failure("the object was not made for the design");
    }
    for (uint32_t k = 0; k < design.fieldCount; ++k) {
        if (object->types[k] != design.fields[k].fieldType) {
            throw Failure("the object was not made for the design");
        }
    }
}

uint32_t FieldIndex(const KMIF_DESIGNKtxt_TextU& design, const kchar* name, int32_t type) {
    // The index found here serves design.fields and, once RequireFit has passed, the object's
    // values too. The type test below lets a caller use the matching member of KmifValue without
    // looking at the type again.
    int32_t index = kmif_DesignFieldIndex(&design, name);
    if (index < 0) {
        throw Failure("the design " + kprj::detail::Narrow(design.typeName) + " has no field " +
                      kprj::detail::Narrow(name));
    }
    if (design.fields[index].fieldType != type) {
        throw Failure("the field " + kprj::detail::Narrow(name) + " has another type");
    }
    return static_cast<uint32_t>(index);
}

// ---- Bytes --------------------------------------------------------------------------------

class Writer {
  public:
    void U8(uint8_t v) { bytes_.push_back(v); }
    void U16(uint16_t v) {
        // Low byte first, whatever the byte order of the machine: 0x1234 is written as 34 12. The
        // Reader puts numbers together in the same order.
        for (int k = 0; k < 2; ++k) bytes_.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    void U32(uint32_t v) {
        for (int k = 0; k < 4; ++k) bytes_.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    void U64(uint64_t v) {
        for (int k = 0; k < 8; ++k) bytes_.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    void F64(double v) {
        uint64_t bits;
        // Copies the bit pattern instead of converting the number, so fractions and negative zero
        // come back exactly as they were.
        std::memcpy(&bits, &v, sizeof bits);
        U64(bits);
    }
    void Magic(const uint8_t (&magic)[4]) { bytes_.insert(bytes_.end(), magic, magic + 4); }
    void Text(const kchar* text, size_t length) {
        // A null text is the marker alone, and length is then ignored. Otherwise the length counts
        // code units, not bytes: "ab" takes 8 bytes, 02 00 00 00 61 00 62 00.
        if (text == nullptr) {
            U32(kNullText);
            return;
        }
        U32(static_cast<uint32_t>(length));
        for (size_t k = 0; k < length; ++k) U16(static_cast<uint16_t>(text[k]));
    }
    /// Writes the total size into the header (offset 8) once everything is written.
    void FinishSize() {
        if (bytes_.size() > std::numeric_limits<uint32_t>::max()) throw Failure("too large");
        uint32_t size = static_cast<uint32_t>(bytes_.size());
        // Offset 8 follows the magic (4 bytes), the version (2) and the field count (2). The
        // caller must already have written a four-byte placeholder there, or this would overwrite
        // other data.
        for (int k = 0; k < 4; ++k) bytes_[8 + k] = static_cast<uint8_t>(size >> (8 * k));
    }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

class Reader {
  public:
    // The bytes are borrowed and must outlive the Reader. Each read checks what is left before it
    // moves at_, so at_ never passes size_.
    Reader(const uint8_t* data, uint32_t size) : data_(data), size_(size) {}
    uint8_t U8() {
        Need(1);
        return data_[at_++];
    }
    uint16_t U16() {
        Need(2);
        uint16_t v = static_cast<uint16_t>(data_[at_] | (data_[at_ + 1] << 8));
        at_ += 2;
        return v;
    }
    uint32_t U32() {
        Need(4);
        uint32_t v = 0;
        // The cast comes before the shift because a byte is promoted to a signed int, where a high
        // byte of 0x80 or more shifted by 24 would not fit.
        for (int k = 0; k < 4; ++k) v |= static_cast<uint32_t>(data_[at_ + k]) << (8 * k);
        at_ += 4;
        return v;
    }
    uint64_t U64() {
        Need(8);
        uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v |= static_cast<uint64_t>(data_[at_ + k]) << (8 * k);
        at_ += 8;
        return v;
    }
    double F64() {
        uint64_t bits = U64();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    void Magic(const uint8_t (&magic)[4], const char* what) {
        Need(4);
        if (std::memcmp(data_ + at_, magic, 4) != 0) {
            throw Failure(std::string("no ") + what + " MIF (wrong magic)");
        }
        at_ += 4;
    }
    /// A text; false for a null one.
    bool Text(std::u16string& text) {
        uint32_t count = U32();
        if (count == kNullText) return false;
        // Halving what is left avoids computing count * 2, which could wrap. With 9 bytes left, 4
        // code units pass and 5 do not. Testing before the resize also keeps a wrong count from
        // asking for a huge allocation.
        if (count > (size_ - at_) / 2) throw Failure("a text runs past the end");
        text.resize(count);
        for (uint32_t k = 0; k < count; ++k) {
            text[k] = static_cast<char16_t>(data_[at_] | (data_[at_ + 1] << 8));
            // Texts are passed on as zero-terminated strings, so a zero inside one would silently
            // cut it short.
            if (text[k] == 0) throw Failure("a text holds a zero code unit");
            at_ += 2;
        }
        return true;
    }
    bool AtEnd() const { return at_ == size_; }

  private:
    void Need(uint32_t n) const {
        // Written as a subtraction because at_ + n could wrap, while size_ - at_ cannot as long as
        // at_ stays within size_.
        if (n > size_ - at_) throw Failure("the bytes end early");
    }
    const uint8_t* data_;
    uint32_t size_;
    uint32_t at_ = 0;
};

/// Checks the common header: magic, version; answers the field count. The stated total size
/// must be the size given.
uint16_t ReadHeader(Reader& in, const uint8_t (&magic)[4], const char* what, uint32_t size) {
    // Reads 12 bytes in the order the Writer puts them: magic, version, field count, total size.
    // Afterwards the Reader stands at the first byte that differs between designs and objects.
    in.Magic(magic, what);
    uint16_t version = in.U16();
    if (version != kVersion) {
        throw Failure(std::string("unknown ") + what + " MIF version " + std::to_string(version));
    }
    uint16_t count = in.U16();
    if (count > KMIF_MAX_FIELDS) throw Failure("too many fields");
    uint32_t stated = in.U32();
    // A buffer that was cut short or has extra bytes is refused here, before any field is read.
    if (stated != size) {
        throw Failure(std::string("the ") + what + " MIF states " + std::to_string(stated) +
                      " bytes but has " + std::to_string(size));
    }
    return count;
}

uint32_t Fingerprint(const std::vector<uint8_t>& bytes) {
    // The 32-bit FNV-1a hash: xor a byte in, then multiply modulo 2^32. The result is stored in
    // every object's bytes, so a change here would make objects written earlier unreadable.
    uint32_t hash = 2166136261u;
    for (uint8_t b : bytes) {
        hash ^= b;
        hash *= 16777619u;
    }
    return hash;
}

uint64_t ObjectByteCount(const Kmif_Object& object) {
    // Must add up to exactly what ObjectBytes writes. The sum has 64 bits so that long texts
    // cannot wrap it before callers compare it with the 32-bit limit.
    uint64_t size = KMIF_OBJECT_HEADER_SIZE;
    for (size_t k = 0; k < object.types.size(); ++k) {
        switch (object.types[k]) {
            case KMIF_TYPE_INT32:
                size += 4;
                break;
            case KMIF_TYPE_FLOAT64:
                size += 8;
                break;
            default:
                // Four bytes of length and two per code unit, so "ab" adds 8. A null text keeps an
                // empty string here and adds just the 4 bytes of its marker.
                size += 4 + 2 * static_cast<uint64_t>(object.values[k].text.size());
        }
    }
    return size;
}

void DestroyDesign(KMIF_DESIGNKtxt_TextU* design) {
    if (design == nullptr) return;
    // The names go first, since their pointers are stored in the array that is freed next.
    for (uint32_t k = 0; k < design->fieldCount; ++k) ktxt_TextFree(design->fields[k].fieldName);
    kmsc_HeapFree(design->fields);
    ktxt_TextFree(design->typeName);
    kmsc_HeapFree(design);
}

}  // namespace

namespace kprj {
namespace detail {

void ObjectDeleter::operator()(Kmif_Object* object) const {
    // An object comes from new and holds C++ containers, so it needs delete; a design is made of
    // host-heap blocks and is taken apart by DestroyDesign instead.
    delete object;
}

DesignPtr NewDesign(const kchar* typeName) {
    if (typeName == nullptr || *typeName == 0) throw Failure("a design needs a type name");
    auto design = HeapAllocate<KMIF_DESIGNKtxt_TextU>();
    // The name is attached while the block is still in its first holder; the design moves into a
    // DesignPtr only once it is complete.
    design->typeName = DuplicateText(typeName).release();
    return DesignPtr(design.release());
}

void AddField(KMIF_DESIGNKtxt_TextU& design, const kchar* name, int32_t type) {
    if (name == nullptr || *name == 0) throw Failure("a field needs a name");
    if (!KnownType(type)) throw Failure("unknown field type " + std::to_string(type));
    if (design.fieldCount >= KMIF_MAX_FIELDS) throw Failure("the design is full");
    // Names must be unique because kmif_DesignFieldIndex answers the first match, which would
    // leave a second field of that name out of reach.
    if (kmif_DesignFieldIndex(&design, name) >= 0) {
        throw Failure("the design already has a field " + Narrow(name));
    }
    // The array grows by one entry per call. Both allocations are made before the design is
    // touched, so if either throws, the design is still as it was.
    auto fields = HeapAllocate<KMIF_FIELDKtxt_TextU>(design.fieldCount + 1);
    HeapPtr<kchar> fieldName = DuplicateText(name);
    if (design.fieldCount != 0) {
        // This copies the name pointers, not the texts. The new array takes them over, which is
        // why the old array is freed below without freeing its names.
        std::memcpy(fields.get(), design.fields, design.fieldCount * sizeof(KMIF_FIELDKtxt_TextU));
    }
    fields.get()[design.fieldCount].fieldName = fieldName.release();
    fields.get()[design.fieldCount].fieldType = type;
    kmsc_HeapFree(design.fields);
    design.fields = fields.release();
    // Raised last, when the new entry is filled in and the new array is in place.
    ++design.fieldCount;
}

ObjectPtr NewObject(const KMIF_DESIGNKtxt_TextU& design) {
    ObjectPtr object(new Kmif_Object);
    for (uint32_t k = 0; k < design.fieldCount; ++k)
        object->types.push_back(design.fields[k].fieldType);
    // Every field starts with defaults: 0, 0.0 or a null text.
    object->values.resize(design.fieldCount);
    return object;
}

void SetInt32(Kmif_Object& object, const KMIF_DESIGNKtxt_TextU& design, const kchar* name,
              int32_t value) {
    // Must come before the lookup: the index is found in the design, and only the fit guarantees
    // that it lies within the object's values.
    RequireFit(&object, design);
    object.values[FieldIndex(design, name, KMIF_TYPE_INT32)].i = value;
}

void SetFloat64(Kmif_Object& object, const KMIF_DESIGNKtxt_TextU& design, const kchar* name,
                double value) {
    RequireFit(&object, design);
    object.values[FieldIndex(design, name, KMIF_TYPE_FLOAT64)].f = value;
}

void SetText(Kmif_Object& object, const KMIF_DESIGNKtxt_TextU& design, const kchar* name,
             const kchar* value) {
    RequireFit(&object, design);
    KmifValue& slot = object.values[FieldIndex(design, name, KMIF_TYPE_TEXT)];
    slot.hasText = value != nullptr;
    // The text is copied, so the caller keeps its own. Setting a field again invalidates a pointer
    // that GetText gave for it earlier.
    slot.text = value != nullptr ? std::u16string(value) : std::u16string();
}

int32_t GetInt32(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                 const kchar* name) {
    RequireFit(object, RequireDesign(design));
    return object->values[FieldIndex(*design, name, KMIF_TYPE_INT32)].i;
}

double GetFloat64(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                  const kchar* name) {
    RequireFit(object, RequireDesign(design));
    return object->values[FieldIndex(*design, name, KMIF_TYPE_FLOAT64)].f;
}

const kchar* GetText(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                     const kchar* name) {
    RequireFit(object, RequireDesign(design));
    const KmifValue& slot = object->values[FieldIndex(*design, name, KMIF_TYPE_TEXT)];
    // The pointer leads into the object itself. The caller must not free it, and it holds only
    // until this field is set again or the object is freed.
    return slot.hasText ? slot.text.c_str() : nullptr;
}

std::vector<uint8_t> DesignBytes(const KMIF_DESIGNKtxt_TextU& design) {
    // A design is a plain record a caller can reach into; write only one that reads back.
    if (design.fieldCount > KMIF_MAX_FIELDS) throw Failure("too many fields");
    if (design.typeName == nullptr || *design.typeName == 0) {
        throw Failure("a design needs a type name");
    }
    // Checked before writing starts, because the lengths of these names are measured below and
    // DesignFromBytes refuses a field without a name or with an unknown type.
    for (uint32_t k = 0; k < design.fieldCount; ++k) {
        if (design.fields[k].fieldName == nullptr || *design.fields[k].fieldName == 0 ||
            !KnownType(design.fields[k].fieldType)) {
            throw Failure("field " + std::to_string(k) + " has no name or an unknown type");
        }
    }
    Writer out;
    out.Magic(kDesignMagic);
    out.U16(kVersion);
    out.U16(static_cast<uint16_t>(design.fieldCount));
    // Placeholder for the total size, which FinishSize fills in.
    out.U32(0);
    out.Text(design.typeName, ktxt_Text_strlen(design.typeName));
    for (uint32_t k = 0; k < design.fieldCount; ++k) {
        // The type takes a single byte, so every field type constant has to fit in one.
        out.U8(static_cast<uint8_t>(design.fields[k].fieldType));
        out.Text(design.fields[k].fieldName, ktxt_Text_strlen(design.fields[k].fieldName));
    }
    // As an example, a design named "A" with one field "x" has 12 bytes of header, 6 for the type
    // name, 1 for the field type and 6 for the field name, 25 in all.
    out.FinishSize();
    return out.Bytes();
}

std::vector<uint8_t> ObjectBytes(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design) {
    RequireFit(object, RequireDesign(design));
    // Tested up front, so an object that could not be stored fails before its bytes are built up
    // in memory.
    if (ObjectByteCount(*object) > std::numeric_limits<uint32_t>::max()) {
        throw Failure("the object is too large");
    }
    Writer out;
    out.Magic(kObjectMagic);
    out.U16(kVersion);
    out.U16(static_cast<uint16_t>(design->fieldCount));
    out.U32(0);
    // Covers the type name and every field's name, type and position, so it catches differences
    // that RequireFit does not, such as a renamed field.
    out.U32(Fingerprint(DesignBytes(*design)));
    // Values are written in design order with no names or type tags. ObjectFromBytes can read them
    // only by walking the same fields in the same order.
    for (uint32_t k = 0; k < design->fieldCount; ++k) {
        const KmifValue& value = object->values[k];
        switch (object->types[k]) {
            case KMIF_TYPE_INT32:
                out.U32(static_cast<uint32_t>(value.i));
                break;
            case KMIF_TYPE_FLOAT64:
                out.F64(value.f);
                break;
            default:
                out.Text(value.hasText ? value.text.c_str() : nullptr, value.text.size());
        }
    }
    out.FinishSize();
    return out.Bytes();
}

DesignPtr DesignFromBytes(const uint8_t* mif, uint32_t size) {
    if (mif == nullptr) throw Failure("no bytes");
    Reader in(mif, size);
    uint16_t count = ReadHeader(in, kDesignMagic, "design", size);
    std::u16string text;
    if (!in.Text(text) || text.empty()) throw Failure("the design has no type name");
    // Building through NewDesign and AddField applies their rules to the bytes as well: an unknown
    // type, an empty name or a repeated name throws, and the DesignPtr then frees the partly built
    // design.
    DesignPtr design = NewDesign(text.c_str());
    for (uint16_t k = 0; k < count; ++k) {
        int32_t type = in.U8();
        // Only a null name stops here; an empty one is refused by AddField.
        if (!in.Text(text)) throw Failure("a field has no name");
        AddField(*design, text.c_str(), type);
    }
    // The stated size matched the buffer, but the fields may still use less of it, and such a
    // remainder is refused.
    if (!in.AtEnd()) throw Failure("bytes after the last field");
    return design;
}

ObjectPtr ObjectFromBytes(const uint8_t* data, uint32_t size, const KMIF_DESIGNKtxt_TextU* design) {
    const KMIF_DESIGNKtxt_TextU& d = RequireDesign(design);
    if (data == nullptr) throw Failure("no bytes");
    Reader in(data, size);
    uint16_t count = ReadHeader(in, kObjectMagic, "object", size);
    if (count != d.fieldCount) throw Failure("the object does not fit its design");
    // The hash is computed afresh from the given design. The values carry no description of
    // themselves, so under another design they could be read as the wrong fields.
    if (in.U32() != Fingerprint(DesignBytes(d))) {
        throw Failure("the object was written with another design");
    }
    ObjectPtr object = NewObject(d);
    for (uint32_t k = 0; k < d.fieldCount; ++k) {
        KmifValue& value = object->values[k];
        switch (object->types[k]) {
            case KMIF_TYPE_INT32:
                value.i = static_cast<int32_t>(in.U32());
                break;
            case KMIF_TYPE_FLOAT64:
                value.f = in.F64();
                break;
            default:
                // For a null text the string is left untouched, and as the object is new it is
                // still empty, which ObjectByteCount relies on.
                value.hasText = in.Text(value.text);
        }
    }
    if (!in.AtEnd()) throw Failure("bytes after the last field");
    return object;
}

HeapPtr<uint8_t> BytesToHeap(const std::vector<uint8_t>& bytes) {
    HeapPtr<uint8_t> block(static_cast<uint8_t*>(kmsc_MemDup(bytes.data(), bytes.size())));
    // The callers pass bytes that begin with a header and so are never empty; null here means that
    // the heap gave nothing.
    if (!block) throw std::bad_alloc();
    return block;
}

}  // namespace detail
}  // namespace kprj

using namespace kprj::detail;

extern "C" {

KMIF_DESIGNKtxt_TextU* kmif_DesignCreate(const kchar* typeName, Kerr_ErrorReport* report) {
    // The release inside the lambda hands the finished design to the caller, who frees it with
    // kmif_DesignDestroy.
    return Guarded("kmif_DesignCreate", report, static_cast<KMIF_DESIGNKtxt_TextU*>(nullptr),
                   [&] { return NewDesign(typeName).release(); });
}

void kmif_DesignAddField(KMIF_DESIGNKtxt_TextU* design, const kchar* fieldName, int32_t fieldType,
                         Kerr_ErrorReport* report) {
    GuardedVoid("kmif_DesignAddField", report, [&] {
        if (design == nullptr) throw Failure("no design");
        AddField(*design, fieldName, fieldType);
    });
}

int32_t kmif_DesignFieldIndex(const KMIF_DESIGNKtxt_TextU* design, const kchar* fieldName) {
    if (design == nullptr || fieldName == nullptr) return -1;
    // A linear search for an exact match. AddField and FieldIndex call it too, and each gives -1
    // its own meaning: a free name for the one, a missing field for the other.
    for (uint32_t k = 0; k < design->fieldCount; ++k) {
        if (ktxt_Text_strcmp(design->fields[k].fieldName, fieldName) == 0) {
            return static_cast<int32_t>(k);
        }
    }
    return -1;
}

void kmif_DesignDestroy(KMIF_DESIGNKtxt_TextU* design) {
    // Noted while the design still exists, and for a null pointer as well.
    kprj::detail::NoteFree("kmif_DesignDestroy", design);
    DestroyDesign(design);
}

uint32_t kmif_DesignSize(const KMIF_DESIGNKtxt_TextU* design, Kerr_ErrorReport* report) {
    return Guarded("kmif_DesignSize", report, 0u, [&] {
        // Builds the full bytes just to count them, so the size equals what
        // kmif_DesignConvertToMIF produces, and a design that cannot be written fails here too.
        return static_cast<uint32_t>(DesignBytes(RequireDesign(design)).size());
    });
}

void kmif_DesignConvertToMIF(const KMIF_DESIGNKtxt_TextU* design, uint8_t** mif,
                             Kerr_ErrorReport* report) {
    GuardedVoid("kmif_DesignConvertToMIF", report, [&] {
        if (mif == nullptr) throw Failure("no output");
        *mif = BytesToHeap(DesignBytes(RequireDesign(design))).release();
    });
}

KMIF_DESIGNKtxt_TextU* kmif_DesignCreateFromMIF(const uint8_t* mif, uint32_t size,
                                                Kerr_ErrorReport* report) {
    return Guarded("kmif_DesignCreateFromMIF", report, static_cast<KMIF_DESIGNKtxt_TextU*>(nullptr),
                   [&] { return DesignFromBytes(mif, size).release(); });
}

Kmif_Object* kmif_ObjectCreate(const KMIF_DESIGNKtxt_TextU* design, Kerr_ErrorReport* report) {
    return Guarded("kmif_ObjectCreate", report, static_cast<Kmif_Object*>(nullptr),
                   [&] { return NewObject(RequireDesign(design)).release(); });
}

void kmif_ObjectFree(Kmif_Object** object, const KMIF_DESIGNKtxt_TextU* design,
                     Kerr_ErrorReport* report) {
    kprj::detail::NoteFree("kmif_ObjectFree", object != nullptr ? *object : nullptr);
    if (object == nullptr || *object == nullptr) return;
    // The object is taken over and the caller's pointer cleared before the design is checked. A
    // wrong or null design is therefore reported, but the object is freed all the same, and a
    // second call with the same variable finds null and returns.
    ObjectPtr owned(*object);
    *object = nullptr;
    GuardedVoid("kmif_ObjectFree", report, [&] { RequireFit(owned.get(), RequireDesign(design)); });
}

void kmif_ObjectSetInt32(Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                         const kchar* fieldName, int32_t value, Kerr_ErrorReport* report) {
    GuardedVoid("kmif_ObjectSetInt32", report, [&] {
        // Checked here because SetInt32 takes a reference; the getters take a pointer and leave
        // this test to RequireFit.
        if (object == nullptr) throw Failure("no object");
        SetInt32(*object, RequireDesign(design), fieldName, value);
    });
}

void kmif_ObjectSetFloat64(Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                           const kchar* fieldName, double value, Kerr_ErrorReport* report) {
    GuardedVoid("kmif_ObjectSetFloat64", report, [&] {
        if (object == nullptr) throw Failure("no object");
        SetFloat64(*object, RequireDesign(design), fieldName, value);
    });
}

void kmif_ObjectSetText(Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                        const kchar* fieldName, const kchar* value, Kerr_ErrorReport* report) {
    GuardedVoid("kmif_ObjectSetText", report, [&] {
        if (object == nullptr) throw Failure("no object");
        SetText(*object, RequireDesign(design), fieldName, value);
    });
}

int32_t kmif_ObjectGetInt32(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                            const kchar* fieldName, Kerr_ErrorReport* report) {
    // A field may really hold 0, so the value alone does not show a failure; the caller has to
    // look at the report.
    return Guarded("kmif_ObjectGetInt32", report, 0,
                   [&] { return GetInt32(object, design, fieldName); });
}

double kmif_ObjectGetFloat64(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                             const kchar* fieldName, Kerr_ErrorReport* report) {
    return Guarded("kmif_ObjectGetFloat64", report, 0.0,
                   [&] { return GetFloat64(object, design, fieldName); });
}

const kchar* kmif_ObjectGetText(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                                const kchar* fieldName, Kerr_ErrorReport* report) {
    // Null is also the proper answer for a field whose text is null, so here too only the report
    // tells the two apart.
    return Guarded("kmif_ObjectGetText", report, static_cast<const kchar*>(nullptr),
                   [&] { return GetText(object, design, fieldName); });
}

uint32_t kmif_ObjectSize(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                         Kerr_ErrorReport* report) {
    return Guarded("kmif_ObjectSize", report, 0u, [&] {
        RequireFit(object, RequireDesign(design));
        // Counted without building the bytes, and held to the same limit as in ObjectBytes,
        // 4294967295 bytes.
        uint64_t size = ObjectByteCount(*object);
        if (size > std::numeric_limits<uint32_t>::max()) throw Failure("the object is too large");
        return static_cast<uint32_t>(size);
    });
}

void kmif_MIFableObjectConvertToMIF(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design,
                                    uint8_t** data, uint8_t** designMif, kchar** typeName,
                                    Kerr_ErrorReport* report) {
    GuardedVoid("kmif_MIFableObjectConvertToMIF", report, [&] {
        if (data == nullptr || designMif == nullptr || typeName == nullptr) {
            throw Failure("no output");
        }
        // Every block is made before any output is written, so a failure writes nothing.
        HeapPtr<uint8_t> dataBlock = BytesToHeap(ObjectBytes(object, design));
        // Dereferencing design is fine at this point because ObjectBytes, called just before,
        // throws when it is null. Keep that order.
        HeapPtr<uint8_t> designBlock = BytesToHeap(DesignBytes(*design));
        HeapPtr<kchar> type = DuplicateText(design->typeName);
        *data = dataBlock.release();
        *designMif = designBlock.release();
        *typeName = type.release();
    });
}

Kmif_Object* kmif_ObjectCreateFromMIF(const uint8_t* data, uint32_t size,
                                      const KMIF_DESIGNKtxt_TextU* design,
                                      Kerr_ErrorReport* report) {
    return Guarded("kmif_ObjectCreateFromMIF", report, static_cast<Kmif_Object*>(nullptr),
                   [&] { return ObjectFromBytes(data, size, design).release(); });
}

uint32_t kmif_MIFSize(const uint8_t* mif) {
    // No length is passed in, so the caller must vouch for the bytes: 4 are read for the magic
    // and, if it matches, those up to offset 11. A result of 0 means null or an unknown magic.
    if (mif == nullptr) return 0;
    if (std::memcmp(mif, kDesignMagic, 4) != 0 && std::memcmp(mif, kObjectMagic, 4) != 0) return 0;
    uint32_t size = 0;
    // Low byte first, as FinishSize wrote it: 2C 01 00 00 gives 300. This is the size the header
    // states; whether the buffer really has that many bytes is tested only when it is read.
    for (int k = 0; k < 4; ++k) size |= static_cast<uint32_t>(mif[8 + k]) << (8 * k);
    return size;
}

}  // extern "C"
