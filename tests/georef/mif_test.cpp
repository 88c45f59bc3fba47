// The machine-independent format: the byte layout written down in kmif.h, the reader's
// refusal of damaged bytes, the fit of objects to designs, and the test injection.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "georef_test_support.h"
#include "kmif.h"
#include "kprj.h"

using namespace georef_test;

namespace {

/// A design "T" with the fields i (INT32), f (FLOAT64) and s (TEXT).
DesignPtr SmallDesign(Report& report) {
    // The order of these adds is the order of the fields in the design MIF and of the values in an
    // object MIF. The tests that spell out bytes or offsets, and the one that reads fields[2],
    // depend on it.
    DesignPtr design(kmif_DesignCreate(u"T", report.get()));
    kmif_DesignAddField(design.get(), u"i", KMIF_TYPE_INT32, report.get());
    kmif_DesignAddField(design.get(), u"f", KMIF_TYPE_FLOAT64, report.get());
    kmif_DesignAddField(design.get(), u"s", KMIF_TYPE_TEXT, report.get());
    return design;
}

// Deleter that carries the design, because kmif_ObjectFree takes it beside the object. The design
// is borrowed, so it must outlive the object: the tests declare the design first, and locals are
// destroyed in reverse order.
struct ObjectFree {
    const KMIF_DESIGNKtxt_TextU* design;
    void operator()(Kmif_Object* object) const { kmif_ObjectFree(&object, design, nullptr); }
};
using ObjectPtr = std::unique_ptr<Kmif_Object, ObjectFree>;

// The values suit byte and equality checks: -2 has a nonzero sign byte, and 1.5 is exact in
// binary, so EXPECT_EQ works on the double. A null text may be passed and is a value distinct from
// the empty text.
ObjectPtr SmallObject(const KMIF_DESIGNKtxt_TextU* design, Report& report,
                      const kchar* text = u"ab") {
    ObjectPtr object(kmif_ObjectCreate(design, report.get()), ObjectFree{design});
    kmif_ObjectSetInt32(object.get(), design, u"i", -2, report.get());
    kmif_ObjectSetFloat64(object.get(), design, u"f", 1.5, report.get());
    kmif_ObjectSetText(object.get(), design, u"s", text, report.get());
    return object;
}

/// The two MIFs of an object, as the host receives them.
struct Mif {
    std::vector<uint8_t> data;
    std::vector<uint8_t> design;
    std::u16string typeName;
};

// The conversion hands back no lengths, so the object's comes from kmif_ObjectSize and the
// design's from its own header through kmif_MIFSize. The host-heap buffers are copied and then
// freed here, so a Mif owns its bytes. An output left null gives an empty member.
Mif ToMif(const Kmif_Object* object, const KMIF_DESIGNKtxt_TextU* design, Report& report) {
    uint32_t size = kmif_ObjectSize(object, design, report.get());
    uint8_t* data = nullptr;
    uint8_t* designMif = nullptr;
    kchar* typeName = nullptr;
    kmif_MIFableObjectConvertToMIF(object, design, &data, &designMif, &typeName, report.get());
    Mif mif;
    if (data != nullptr) mif.data.assign(data, data + size);
    if (designMif != nullptr) {
        mif.design.assign(designMif, designMif + kmif_MIFSize(designMif));
    }
    if (typeName != nullptr) mif.typeName = typeName;
    kmsc_HeapFree(data);
    kmsc_HeapFree(designMif);
    kmsc_HeapFree(typeName);
    return mif;
}

// 32-bit FNV-1a: the byte is mixed in before the multiplication, and the unsigned product must
// wrap modulo 2^32. Computing it here checks the stored fingerprint without asking the library for
// it.
uint32_t Fnv1a(const std::vector<uint8_t>& bytes) {
    uint32_t h = 2166136261u;
    for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
    return h;
}

}  // namespace

// The expected bytes are written out by hand, because a round trip would still pass if writer and
// reader changed the layout together.
TEST(MifFormat, BytesFollowTheDocumentedLayout) {
    Report report;
    DesignPtr design = SmallDesign(report);
    ObjectPtr object = SmallObject(design.get(), report);
    Mif mif = ToMif(object.get(), design.get(), report);
    ASSERT_EQ(report.Take(), "");

    // The sizes add up to 12 for the header, 4 + 2 for the type name and 3 * (1 + 4 + 2) for the
    // fields, which is 39. Numbers are stored low byte first, and text counts are in UTF-16 code
    // units with no terminator stored.
    const std::vector<uint8_t> expectedDesign = {
        'K', 'M', 'F', 'D', 1,   0,   3, 0, 39, 0, 0, 0,  // magic, version, 3 fields, 39 bytes
        1,   0,   0,   0,   'T', 0,                       // type name "T"
        1,   1,   0,   0,   0,   'i', 0,                  // INT32 "i"
        2,   1,   0,   0,   0,   'f', 0,                  // FLOAT64 "f"
        3,   1,   0,   0,   0,   's', 0,                  // TEXT "s"
    };
    EXPECT_EQ(mif.design, expectedDesign);

    // The hash runs over the whole design MIF, header included, so it depends on the names, types
    // and order of the fields.
    const uint32_t fingerprint = Fnv1a(expectedDesign);
    std::vector<uint8_t> expectedObject = {'K', 'M', 'F', 'O', 1, 0, 3, 0, 36, 0, 0, 0};
    // Shifting puts the low byte first whatever the byte order of the machine running the test.
    for (int k = 0; k < 4; ++k) expectedObject.push_back(uint8_t(fingerprint >> (8 * k)));
    // The values follow in design order without tags or padding: 4 + 8 + (4 + 4) = 20 bytes after
    // the 12-byte header and the 4-byte fingerprint, which gives the 36 stated in the header.
    const std::vector<uint8_t> values = {
        0xFE, 0xFF, 0xFF, 0xFF,                      // -2
        0,    0,    0,    0,    0,   0, 0xF8, 0x3F,  // 1.5
        2,    0,    0,    0,    'a', 0, 'b',  0,     // "ab"
    };
    expectedObject.insert(expectedObject.end(), values.begin(), values.end());
    EXPECT_EQ(mif.data, expectedObject);
    EXPECT_EQ(mif.typeName, u"T");
    EXPECT_EQ(kmif_MIFSize(mif.data.data()), 36u);
}

TEST(MifFormat, ReadsBackWhatItWrote) {
    Report report;
    DesignPtr design = SmallDesign(report);
    // The casts give the list one element type; two arrays of different length and a nullptr would
    // not deduce to one.
    for (const kchar* text : {static_cast<const kchar*>(u"ab"), static_cast<const kchar*>(u""),
                              static_cast<const kchar*>(nullptr)}) {
        ObjectPtr object = SmallObject(design.get(), report, text);
        Mif mif = ToMif(object.get(), design.get(), report);

        // The object is read against the design rebuilt from bytes, not the original. Since the
        // reader compares fingerprints, the rebuilt design must also yield the fingerprint of the
        // one that wrote the object.
        DesignPtr read(kmif_DesignCreateFromMIF(
            mif.design.data(), static_cast<uint32_t>(mif.design.size()), report.get()));
        ASSERT_NE(read, nullptr) << report.Take();
        ASSERT_EQ(read->fieldCount, 3u);
        EXPECT_EQ(std::u16string(read->typeName), u"T");
        EXPECT_EQ(read->fields[2].fieldType, KMIF_TYPE_TEXT);
        ObjectPtr back(
            kmif_ObjectCreateFromMIF(mif.data.data(), static_cast<uint32_t>(mif.data.size()),
                                     read.get(), report.get()),
            ObjectFree{read.get()});
        ASSERT_NE(back, nullptr) << report.Take();
        EXPECT_EQ(kmif_ObjectGetInt32(back.get(), read.get(), u"i", report.get()), -2);
        EXPECT_EQ(kmif_ObjectGetFloat64(back.get(), read.get(), u"f", report.get()), 1.5);
        const kchar* s = kmif_ObjectGetText(back.get(), read.get(), u"s", report.get());
        // Null and empty texts must stay apart through the bytes: null comes back as null, while
        // u"" comes back as a pointer to an empty text.
        if (text == nullptr) {
            EXPECT_EQ(s, nullptr);
        } else {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(std::u16string(s), std::u16string(text));
        }
        EXPECT_EQ(report.Take(), "");
    }
}

TEST(MifFormat, RefusesDamagedBytes) {
    Report report;
    DesignPtr design = SmallDesign(report);
    ObjectPtr object = SmallObject(design.get(), report);
    const Mif good = ToMif(object.get(), design.get(), report);

    // Every truncation of either MIF, and one byte too many, is refused.
    for (size_t n = 0; n <= good.design.size(); ++n) {
        std::vector<uint8_t> bytes(good.design.begin(), good.design.begin() + n);
        // At full length the copy would be intact and accepted, so the last round appends a byte:
        // 40 bytes for the design whose header states 39.
        if (n == good.design.size()) bytes.push_back(0);
        EXPECT_EQ(kmif_DesignCreateFromMIF(bytes.data(), uint32_t(bytes.size()), report.get()),
                  nullptr)
            << n;
        // Take also empties the report, so each round sees the message of its own input.
        EXPECT_NE(report.Take(), "");
    }
    for (size_t n = 0; n <= good.data.size(); ++n) {
        std::vector<uint8_t> bytes(good.data.begin(), good.data.begin() + n);
        if (n == good.data.size()) bytes.push_back(0);
        EXPECT_EQ(kmif_ObjectCreateFromMIF(bytes.data(), uint32_t(bytes.size()), design.get(),
                                           report.get()),
                  nullptr)
            << n;
        EXPECT_NE(report.Take(), "");
    }

    // One changed byte per case. The flip is written as old ^ new, so XOR with the stored byte
    // yields the new one: 39 ^ 40 is 15, and 39 ^ 15 is 40.
    struct Damage {
        const char* what;
        bool inDesign;
        size_t offset;
        uint8_t flip;         // bits changed at offset
        const char* message;  // part of the recorded failure
    };
    // Offsets come from the layout test. In the design, byte 16 is the 'T', 18 the type of field
    // i, 19 the low byte of its name count and 30 the 'f'. In the object, 12 starts the
    // fingerprint and 32 is the 'a' of the text. A layout change must move them.
    const Damage damages[] = {
        {"magic", true, 0, 0xFF, "no design MIF"},
        {"version 2", true, 4, 1 ^ 2, "unknown design MIF version 2"},
        {"stated size 40", true, 8, 39 ^ 40, "states 40 bytes but has 39"},
        {"field type 9", true, 18, 1 ^ 9, "unknown field type 9"},
        {"field f renamed i", true, 30, 'f' ^ 'i', "already has a field i"},
        {"text count 127", true, 19, 1 ^ 127, "runs past the end"},
        {"zero in the type name", true, 16, 'T', "zero code unit"},
        {"object with a design magic", false, 3, 'O' ^ 'D', "no object MIF"},
        {"object field count 2", false, 6, 3 ^ 2, "does not fit its design"},
        {"fingerprint", false, 12, 0xFF, "written with another design"},
        {"zero in a value text", false, 32, 'a', "zero code unit"},
    };
    for (const Damage& d : damages) {
        std::vector<uint8_t> bytes = d.inDesign ? good.design : good.data;
        bytes[d.offset] ^= d.flip;
        if (d.inDesign) {
            EXPECT_EQ(kmif_DesignCreateFromMIF(bytes.data(), uint32_t(bytes.size()), report.get()),
                      nullptr)
                << d.what;
        } else {
            EXPECT_EQ(kmif_ObjectCreateFromMIF(bytes.data(), uint32_t(bytes.size()), design.get(),
                                               report.get()),
                      nullptr)
                << d.what;
        }
        // The message is checked as well as the null result, so that a case cannot pass because
        // some other check refused the bytes.
        EXPECT_NE(report.Take().find(d.message), std::string::npos) << d.what;
    }
    // kmif_MIFSize gets no length, so the literal is longer than the 12-byte header. An unknown
    // magic answers 0.
    EXPECT_EQ(kmif_MIFSize(reinterpret_cast<const uint8_t*>("not a MIF at all")), 0u);
}

TEST(MifFormat, ObjectsMustFitTheirDesign) {
    Report report;
    DesignPtr design = SmallDesign(report);
    // Its only field shares the name i but is a TEXT, so the name alone cannot make the object
    // fit.
    DesignPtr other(kmif_DesignCreate(u"U", report.get()));
    kmif_DesignAddField(other.get(), u"i", KMIF_TYPE_TEXT, report.get());
    ObjectPtr object = SmallObject(design.get(), report);
    ASSERT_EQ(report.Take(), "");

    EXPECT_EQ(kmif_ObjectSize(object.get(), other.get(), report.get()), 0u);
    EXPECT_NE(report.Take().find("not made for the design"), std::string::npos);
    // The 0 returned on failure is also a possible field value; the report is what tells the two
    // apart.
    EXPECT_EQ(kmif_ObjectGetInt32(object.get(), design.get(), u"missing", report.get()), 0);
    EXPECT_NE(report.Take().find("has no field missing"), std::string::npos);
    EXPECT_EQ(kmif_ObjectGetText(object.get(), design.get(), u"i", report.get()), nullptr);
    EXPECT_NE(report.Take().find("another type"), std::string::npos);
    // A name is refused a second time even with a different type, since fields are looked up by
    // name.
    kmif_DesignAddField(design.get(), u"i", KMIF_TYPE_TEXT, report.get());
    EXPECT_NE(report.Take().find("already has a field i"), std::string::npos);

    // Freed all the same when the design does not fit, with the mismatch recorded.
    Kmif_Object* raw = object.release();
    // The object was released from its ObjectPtr first, so the deleter does not free it again.
    kmif_ObjectFree(&raw, other.get(), report.get());
    EXPECT_EQ(raw, nullptr);
    EXPECT_NE(report.Take(), "");
}

TEST(MifFormat, InjectedFailuresComeOnceBeforeOrAfterTheWork) {
    Report report;
    DesignPtr design = SmallDesign(report);
    ObjectPtr object = SmallObject(design.get(), report);

    // With 0 the failure comes in place of the work, hence the size 0. It is used up by that one
    // call, and the next one answers 36.
    kprj_TestInjectFailure("kmif_ObjectSize", 0);
    EXPECT_EQ(kmif_ObjectSize(object.get(), design.get(), report.get()), 0u);
    EXPECT_EQ(report.Take(), "kmif_ObjectSize: injected failure");
    EXPECT_EQ(kmif_ObjectSize(object.get(), design.get(), report.get()), 36u);
    EXPECT_EQ(report.Take(), "");

    // With 1 the work is done first and the failure recorded afterwards, so the outputs are set
    // despite the message and still have to be freed.
    kprj_TestInjectFailure("kmif_MIFableObjectConvertToMIF", 1);
    uint8_t* data = nullptr;
    uint8_t* designMif = nullptr;
    kchar* typeName = nullptr;
    kmif_MIFableObjectConvertToMIF(object.get(), design.get(), &data, &designMif, &typeName,
                                   report.get());
    EXPECT_EQ(report.Take(), "kmif_MIFableObjectConvertToMIF: injected failure");
    EXPECT_NE(data, nullptr);
    EXPECT_NE(designMif, nullptr);
    kmsc_HeapFree(data);
    kmsc_HeapFree(designMif);
    kmsc_HeapFree(typeName);

    // Another thread's calls do not take this thread's injection.
    kprj_TestInjectFailure("kmif_ObjectSize", 0);
    // The starting text tells a thread body that did not run from one that ran and recorded
    // nothing.
    std::string elsewhere = "not run";
    std::thread([&] {
        Report r;
        kmif_ObjectSize(object.get(), design.get(), r.get());
        elsewhere = r.Take();
    }).join();
    EXPECT_EQ(elsewhere, "");
    // A null name disarms the injection, which the other thread left pending; otherwise the next
    // kmif_ObjectSize on this thread would fail.
    kprj_TestInjectFailure(nullptr, 0);
    EXPECT_EQ(kmif_ObjectSize(object.get(), design.get(), report.get()), 36u);
    EXPECT_EQ(report.Take(), "");
}

TEST(MifFormat, HeapExhaustionWritesNothingAndLeaksNothing) {
    Report report;
    DesignPtr design = SmallDesign(report);
    ObjectPtr object = SmallObject(design.get(), report);
    // Fail the n-th host-heap allocation of the conversion, for every n until it succeeds.
    for (int n = 0;; ++n) {
        uint8_t* data = nullptr;
        uint8_t* designMif = nullptr;
        kchar* typeName = nullptr;
        // The argument is the number of allocations that still succeed, so 0 fails the first one.
        // The -1 after the call turns the failing off again before anything else uses the host
        // heap.
        kmsc_HeapFailAfter(n);
        kmif_MIFableObjectConvertToMIF(object.get(), design.get(), &data, &designMif, &typeName,
                                       report.get());
        kmsc_HeapFailAfter(-1);
        std::string failure = report.Take();
        if (failure.empty()) {
            EXPECT_NE(data, nullptr);
            kmsc_HeapFree(data);
            kmsc_HeapFree(designMif);
            kmsc_HeapFree(typeName);
            // Success at n = 0 would mean that no allocation was made to fail and the loop had
            // tested nothing.
            EXPECT_GT(n, 0);
            break;
        }
        EXPECT_EQ(failure, "kmif_MIFableObjectConvertToMIF: out of memory");
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(designMif, nullptr);
        EXPECT_EQ(typeName, nullptr);
        // Ends the otherwise unbounded loop if the conversion keeps failing.
        ASSERT_LT(n, 100);
    }
}
