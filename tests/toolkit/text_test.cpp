// Wide texts: wildcard comparison, comparison, UTF-8 and UTF-16 conversion.

#include <gtest/gtest.h>

#include <string>

#include "ktxt.h"

namespace {

// The whole text must match: * takes any run of units, also an empty one, and ? takes exactly one.
TEST(Text, WildCompare) {
    struct Case {
        const kchar* pattern;
        const kchar* text;
        int match;
    };
    // For "*aab" against "aaab" the star first takes nothing, the b meets an a, and the match
    // succeeds once the star takes one unit. The row of many stars against a long run of a ends in
    // a b that never comes; trying every way to split the run would take far too long. A null on
    // either side matches nothing, not even with "*".
    const Case cases[] = {
        {u"*:Elevation_Info", u"zts:Elevation_Info", 1},
        {u"*:Elevation_Info", u":Elevation_Info", 1},
        {u"*:Elevation_Info", u"zts:Elevation_Info2", 0},
        {u"*:Elevation_Info", u"zts:elevation_info", 0},  // case counts
        {u"", u"", 1},
        {u"", u"a", 0},
        {u"*", u"", 1},
        {u"**", u"abc", 1},
        {u"?", u"", 0},
        {u"?", u"a", 1},
        {u"a?c", u"abc", 1},
        {u"a?c", u"ac", 0},
        {u"a*", u"a", 1},
        {u"*a", u"bba", 1},
        {u"a*a", u"a", 0},
        {u"*aab", u"aaab", 1},  // the match has to back up after a partial one
        {u"a*b*c", u"aXbYbZc", 1},
        {u"a*b*c", u"aXbYbZ", 0},
        {u"*?", u"", 0},
        {u"*x*", u"abxcd", 1},
        {u"\u00e9*", u"\u00e9t\u00e9", 1},
        {u"*a*a*a*a*a*a*a*a*b", u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0},
        {nullptr, u"a", 0},
        {u"*", nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kstr_WildCompare(c.pattern, c.text), c.match)
            << ktxt::tnarrow(c.pattern) << " / " << ktxt::tnarrow(c.text);
    }
}

TEST(Text, StrcmpOrdersByCodeUnitAndNullFirst) {
    EXPECT_EQ(ktxt_Text_strcmp(u"Mask", u"Mask"), 0);
    EXPECT_NE(ktxt_Text_strcmp(u"Mask", u"mask"), 0);
    EXPECT_LT(ktxt_Text_strcmp(u"Mas", u"Mask"), 0);
    // Code units compare as unsigned: as a signed 16-bit value U+FFFF would be -1 and sort before
    // a.
    EXPECT_GT(ktxt_Text_strcmp(u"\uffff", u"a"), 0);
    EXPECT_EQ(ktxt_Text_strcmp(nullptr, nullptr), 0);
    // Null and the empty text are different here, null being the smaller; twiden and tnarrow turn
    // null into an empty text instead.
    EXPECT_LT(ktxt_Text_strcmp(nullptr, u""), 0);
    EXPECT_GT(ktxt_Text_strcmp(u"", nullptr), 0);
}

TEST(Text, WidenUtf8) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string wide;
    };
    // A malformed sequence gives one U+FFFD as a whole, for example one for the three bytes ED A0
    // 80, and the valid byte after a cut sequence is kept. Some literals are split because a hex
    // escape would swallow a following A or b as another digit. U+1F5FA becomes the two units D83D
    // DDFA.
    const Case cases[] = {
        {"empty", "", u""},
        {"ascii", "Elevation", u"Elevation"},
        {"two bytes", "\xC3\xA9l\xC3\xA9vation", u"\u00e9l\u00e9vation"},
        {"three bytes", "\xE2\x82\xAC", u"\u20ac"},
        {"four bytes: a surrogate pair", "\xF0\x9F\x97\xBA", u"\U0001F5FA"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"truncated at the end", "a\xE2\x82", u"a\ufffd"},
        {"truncated before ascii",
         "\xE2"
         "A",
         u"\ufffdA"},
        {"truncated four-byte before ascii",
         "\xF0\x9F"
         "xy",
         u"\ufffdxy"},
        {"stray continuation",
         "a\x80"
         "b",
         u"a\ufffdb"},
        {"overlong", "\xC0\xAF", u"\ufffd"},
        {"encoded surrogate", "\xED\xA0\x80", u"\ufffd"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\ufffd"},
        {"invalid lead",
         "\xFF"
         "z",
         u"\ufffdz"},
        {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ktxt::twiden(c.utf8), c.wide) << c.name;
    }
    // The casts pick the overload; a bare nullptr would fit both pointer types.
    EXPECT_EQ(ktxt::twiden(static_cast<const char*>(nullptr)), u"");
    EXPECT_EQ(ktxt::twiden(static_cast<const kchar*>(nullptr)), u"");
}

TEST(Text, PrintableForMessages) {
    struct Case {
        std::string text;
        std::string printable;
    };
    const Case cases[] = {
        {"/data/Z\xC3\xBCrich \\ {z}.zts", "/data/Z\xC3\xBCrich \\ {z}.zts"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"line\nbreak\ttab\rreturn", "line\\nbreak\\ttab\\rreturn"},
        {"bell\x07 del\x7F c1\xC2\x85", "bell\\u0007 del\\u007F c1\\u0085"},
        {"latin-1 Z\xFCrich", "latin-1 Z\\xFCrich"},
        {"cut \xE2\x82", "cut \\xE2\\x82"},
        {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
        {"\xEF\xBB\xBF\xF0\x9F\x97\xBA", "\xEF\xBB\xBF\xF0\x9F\x97\xBA"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ktxt::tprintable(c.text), c.printable) << c.printable;
        // This holds because backslashes are not escaped; otherwise each pass would lengthen the
        // escapes of the one before.
        EXPECT_EQ(ktxt::tprintable(c.printable), c.printable) << "printable text stays the same";
        EXPECT_EQ(ktxt::tinvalidutf8(ktxt::tprintable(c.text)), std::string::npos);
    }
    // The result is the offset of the first invalid byte, here after two valid ones, or npos when
    // there is none.
    EXPECT_EQ(ktxt::tinvalidutf8("ab\xFF"), 2u);
    EXPECT_EQ(ktxt::tinvalidutf8("\xC3\xBC"), std::string::npos);
}

TEST(Text, NarrowUtf16) {
    struct Case {
        const char* name;
        std::u16string wide;
        std::string utf8;
    };
    const Case cases[] = {
        {"ascii", u"C:\\data\\world (1).zts", "C:\\data\\world (1).zts"},
        {"two and three bytes", u"\u00e9\u65e5", "\xC3\xA9\xE6\x97\xA5"},
        {"surrogate pair", u"\U0001F5FA", "\xF0\x9F\x97\xBA"},
        {"lone high surrogate", std::u16string(u"\xD800") + u"a",
         "\xEF\xBF\xBD"
         "a"},
        {"lone low surrogate", std::u16string(u"a") + u"\xDC00", "a\xEF\xBF\xBD"},
        {"reversed pair", std::u16string(u"\xDC00") + u"\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ktxt::tnarrow(c.wide), c.utf8) << c.name;
    }
    EXPECT_EQ(ktxt::tnarrow(static_cast<const kchar*>(nullptr)), "");
}

TEST(Text, DuplicateAndHolder) {
    // The holder takes ownership of the block that kstr_Duplicate allocates and frees it.
    KtxtTextU held(kstr_Duplicate(u"Elevation"));
    ASSERT_NE(held.c_str(), nullptr);
    EXPECT_EQ(held.str(), u"Elevation");
    held = kstr_Duplicate(u"_ss_4_");  // frees the old text
    EXPECT_EQ(held.str(), u"_ss_4_");
    KtxtTextU moved(std::move(held));
    EXPECT_EQ(moved.str(), u"_ss_4_");
    // The source of a move must hold null; otherwise both holders would free the same block.
    EXPECT_EQ(held.c_str(), nullptr);
    EXPECT_EQ(kstr_Duplicate(nullptr), nullptr);
    KtxtTextU empty;
    EXPECT_TRUE(empty.empty());
    // A holder without a text reads as empty, although its pointer is null.
    EXPECT_EQ(empty.str(), u"");
}

}  // namespace
