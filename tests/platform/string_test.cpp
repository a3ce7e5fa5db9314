/*
 * Checks conversion between UTF-8 and UTF-16 in String8 and String16, mostly on malformed input.
 * Two tables, one per direction, feed parameterized tests that convert with an explicit length and
 * compare the whole result, so embedded NULs count. Bad input never fails the conversion: it turns
 * into U+FFFD and reading goes on. Separate tests cover null input, stored lone surrogates,
 * formatting and appending.
 */
#include <utils/String16.h>
#include <utils/String8.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using android::String16;
using android::String8;

namespace {

// Both texts are string objects, not pointers, so they carry their length and "a\0b" keeps its 3
// characters.
struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string units;
};

// Well-formed text and every kind of bad input: each byte that does not start a complete,
// well-formed sequence becomes one U+FFFD and the rest is read on.
const Utf8Case kUtf8Cases[] = {
    {"Empty", "", u""},
    {"Ascii", "led 26", u"led 26"},
    {"TwoByte", "\xc3\xa9", u"\u00e9"},
    {"ThreeByte", "\xe2\x82\xac", u"\u20ac"},
    {"FourByteBecomesPair", "\xf0\x9f\x92\xa1", u"\U0001F4A1"},
    {"LargestCodePoint", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
    {"EmbeddedNul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    {"StrayContinuation", "a\x80z", u"a\uFFFDz"},
    {"BadLeadByte", "\xff\xfe", u"\uFFFD\uFFFD"},
    {"OverlongTwoByte", "\xc0\xaf", u"\uFFFD\uFFFD"},
    {"OverlongThreeByte", "\xe0\x80\xaf", u"\uFFFD\uFFFD\uFFFD"},
    {"EncodedSurrogate", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"AboveUnicode", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"BrokenInMiddle", "\xe2\x82z", u"\uFFFD\uFFFDz"},
    {"TruncatedTwoAtEnd", "a\xc3", u"a\uFFFD"},
    {"TruncatedThreeAtEnd", "a\xe2\x82", u"a\uFFFD\uFFFD"},
    {"TruncatedFourAtEnd", "a\xf0\x9f\x92", u"a\uFFFD\uFFFD\uFFFD"},
};

class Utf8ToUtf16 : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToUtf16, ConvertsWithReplacement) {
    const Utf8Case& c = GetParam();
    // An exactly sized heap copy, so that ASan catches any read past the given length.
    char* heap = static_cast<char*>(std::malloc(c.utf8.size() + 1));
    std::memcpy(heap, c.utf8.data(), c.utf8.size());
    const String16 converted(heap, c.utf8.size());
    // Freed before the comparison, so the String16 must hold its own copy of the text.
    std::free(heap);
    EXPECT_EQ(std::u16string(converted.string(), converted.size()), c.units);
    // The terminator lies just past size() and is not counted in it.
    EXPECT_EQ(converted.string()[converted.size()], u'\0');
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8ToUtf16, testing::ValuesIn(kUtf8Cases),
                         [](const testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

TEST(String16, NulTerminatedAndString8FormsAgree) {
    EXPECT_EQ(String16("h\xc3\xa9llo"), String16(u"h\u00e9llo"));
    EXPECT_EQ(String16(String8("h\xc3\xa9llo")), String16(u"h\u00e9llo"));
    // A null pointer is accepted and gives an empty string; the cast picks the char overload.
    EXPECT_EQ(String16(static_cast<const char*>(nullptr)).size(), 0u);
}

struct Utf16Case {
    const char* name;
    std::u16string units;
    std::string utf8;
};

// A high and a low surrogate in that order form one code point: D83D DCA1 is 0x10000 + 0x3D *
// 0x400 + 0xA1 = 0x1F4A1, four bytes in UTF-8. A surrogate without its partner becomes ef bf bd,
// which is U+FFFD. The unit after a lone high one is still read, so the "x" survives, and a
// reversed pair gives two replacements.
const Utf16Case kUtf16Cases[] = {
    {"Ascii", u"abc", "abc"},
    {"TwoAndThreeByte", u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
    {"Pair", u"\U0001F4A1", "\xf0\x9f\x92\xa1"},
    {"LoneHigh", std::u16string(1, char16_t(0xD83D)) + u"x", "\xef\xbf\xbdx"},
    {"LoneLow", std::u16string(1, char16_t(0xDCA1)), "\xef\xbf\xbd"},
    {"HighAtEnd", u"a" + std::u16string(1, char16_t(0xD83D)), "a\xef\xbf\xbd"},
    {"ReversedPair", std::u16string{char16_t(0xDCA1), char16_t(0xD83D)}, "\xef\xbf\xbd\xef\xbf\xbd"},
};

class Utf16ToUtf8 : public testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16ToUtf8, ConvertsWithReplacement) {
    const Utf16Case& c = GetParam();
    const String8 converted(String16(c.units.data(), c.units.size()));
    EXPECT_EQ(std::string(converted.string(), converted.size()), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf16ToUtf8, testing::ValuesIn(kUtf16Cases),
                         [](const testing::TestParamInfo<Utf16Case>& info) { return info.param.name; });

// Holding UTF-16 does not validate it: the lone unit is stored unchanged, and replacement happens
// on conversion to UTF-8.
TEST(String16, KeepsUnpairedSurrogateUnits) {
    const char16_t lone[] = {0xD800, 0};
    EXPECT_EQ(String16(lone).size(), 1u);
    EXPECT_EQ(String16(lone).string()[0], char16_t(0xD800));
}

TEST(String8, FormatAndAppend) {
    String8 text = String8::format("%s:id=%d,reg=%d", "setRgbColor", 26, 255);
    EXPECT_STREQ(text.string(), "setRgbColor:id=26,reg=255");
    EXPECT_EQ(text.appendFormat(" %s", std::string(3000, 'x').c_str()), 0);
    // The 3001 added characters are the space from the format and 3000 times x.
    EXPECT_EQ(text.size(), std::strlen("setRgbColor:id=26,reg=255") + 3001);
    // The length of 1 limits the append to the "a", although the source goes on.
    text.append("ab", 1);
    EXPECT_EQ(text.string()[text.size() - 1], 'a');
}

}  // namespace
