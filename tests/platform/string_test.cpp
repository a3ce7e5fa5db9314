// String16 and String8 convert between UTF-8 and UTF-16 exactly as Android's libutils does, so that
// a service answers the same bytes on this host as on a device. Every case is held both to the
// expected units and to Debian's build of libutils, asked through the libutils_oracle program.
#include <utils/String16.h>
#include <utils/String8.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "libutils_oracle_client.h"

using android::String16;
using android::String8;
using kq::test::LibutilsOracle;

namespace {

LibutilsOracle& oracle() {
    static LibutilsOracle* const instance = new LibutilsOracle();
    return *instance;
}

std::u16string unitsOf(const String16& text) { return std::u16string(text.string(), text.size()); }
std::string bytesOf(const String8& text) { return std::string(text.string(), text.size()); }

std::string hex(const std::string& bytes) {
    std::string text;
    char item[8];
    for (unsigned char byte : bytes) {
        std::snprintf(item, sizeof item, "%s%02x", text.empty() ? "" : " ", byte);
        text += item;
    }
    return text.empty() ? "(empty)" : text;
}

std::string hex(const std::u16string& units) {
    std::string text;
    char item[8];
    for (char16_t unit : units) {
        std::snprintf(item, sizeof item, "%s%04x", text.empty() ? "" : " ", static_cast<unsigned>(unit));
        text += item;
    }
    return text.empty() ? "(empty)" : text;
}

// The platform's String16 of exactly these bytes: an exactly sized heap copy, so that ASan
// catches any read past the given length.
std::u16string ourUtf16(const std::string& utf8) {
    char* heap = static_cast<char*>(std::malloc(utf8.size() + 1));
    std::memcpy(heap, utf8.data(), utf8.size());
    const String16 converted(heap, utf8.size());
    std::free(heap);
    EXPECT_EQ(converted.string()[converted.size()], u'\0');
    return unitsOf(converted);
}

std::string ourUtf8(const std::u16string& units) { return bytesOf(String8(String16(units.data(), units.size()))); }

// Both texts are string objects, not pointers, so they carry their length and "a\0b" keeps its 3
// characters.
struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string units;
};

std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }

const Utf8Case kUtf8Cases[] = {
    // Well-formed text.
    {"Empty", "", u""},
    {"Ascii", "led 26", u"led 26"},
    {"TwoByte", "\xc3\xa9", u"\u00e9"},
    {"ThreeByte", "\xe2\x82\xac", u"\u20ac"},
    {"FourByteBecomesPair", "\xf0\x9f\x98\x80", units({0xd83d, 0xde00})},
    {"LargestCodePoint", "\xf4\x8f\xbf\xbf", units({0xdbff, 0xdfff})},
    {"NonCharacterKept", "\xef\xbf\xbf", units({0xffff})},
    {"EmbeddedNul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    // A sequence that runs past the end empties the whole string.
    {"LeadClaimsMoreThanIsLeft", "a\xff" "z", u""},
    {"LoneTwoByteLead", "\xc3", u""},
    {"TruncatedThreeByte", "\xe2\x82", u""},
    {"TruncatedFourByteAfterText", "a\xf0\x9f\x92", u""},
    {"LongTextCutInsideItsLastCharacter", std::string(1022, '0') + "\xc3", u""},
    // The bytes after the lead are not checked; every sequence becomes the code point its bits say.
    {"ContinuationNotChecked", "a\xc3(z", units({0x0061, 0x00e8, 0x007a})},
    {"BrokenThreeByteInMiddle", "\xe2\x82z", units({0x20ba})},
    {"EncodedSurrogateKept", "\xed\xa0\x80", units({0xd800})},
    {"AboveUnicode", "\xf4\x90\x80\x80", units({0xdc00, 0xdc00})},
    {"HighestLeadByte", "\xff\xbf\xbf\xbf", units({0xdfbf, 0xdfff})},
    {"Overlong", "\xc0\xaf", u"/"},
    {"OverlongNul", "\xc0\x80", std::u16string(1, u'\0')},
    {"FiveByteLeadReadAsFour", "\xf8\x88\x80\x80\x80", units({0x8000, 0x0080})},
    {"StrayContinuation", "x\x80y", units({0x0078, 0x0080, 0x0079})},
    {"StrayContinuationsOnly", "\x80\xbf", units({0x0080, 0x00bf})},
};

void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.name << " (" << hex(c.utf8) << ")"; }

class Utf8ToUtf16 : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToUtf16, AsLibutils) {
    const Utf8Case& c = GetParam();
    const std::string input = hex(c.utf8);
    EXPECT_EQ(hex(ourUtf16(c.utf8)), hex(c.units)) << "ours, String16(const char*, size_t) of " << input;
    EXPECT_EQ(hex(oracle().utf16(c.utf8)), hex(c.units)) << "libutils of " << input;
    EXPECT_EQ(hex(unitsOf(String16(String8(c.utf8.data(), c.utf8.size())))), hex(c.units))
            << "ours, String16(const String8&) of " << input;
    // The NUL-terminated form reads up to the first NUL.
    EXPECT_EQ(hex(unitsOf(String16(c.utf8.c_str()))), hex(oracle().utf16Terminated(c.utf8)))
            << "String16(const char*) of " << input;
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8ToUtf16, testing::ValuesIn(kUtf8Cases),
                         [](const testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

// The inputs on which ours and libutils differ: none, or the first few with both answers.
std::string utf8Differences(const std::vector<std::string>& inputs) {
    const std::vector<std::u16string> expected = oracle().utf16(inputs);
    size_t differences = 0;
    std::string shown;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::u16string ours = ourUtf16(inputs[i]);
        if (ours == expected[i]) continue;
        if (++differences <= 5) shown += "\n  " + hex(inputs[i]) + ": ours " + hex(ours) + ", libutils " + hex(expected[i]);
    }
    return differences == 0 ? "" : std::to_string(differences) + " of " + std::to_string(inputs.size()) + " differ:" + shown;
}

// Every lead byte with every following byte, and every lead byte alone: the length and value
// rules for all 256 leads, and every way a sequence can be cut.
TEST(Utf8ToUtf16Sweep, EveryInputOfOneOrTwoBytesAsLibutils) {
    std::vector<std::string> inputs;
    for (int first = 0; first < 256; ++first) {
        inputs.push_back(std::string(1, static_cast<char>(first)));
        for (int second = 0; second < 256; ++second) inputs.push_back({static_cast<char>(first), static_cast<char>(second)});
    }
    EXPECT_EQ(utf8Differences(inputs), "");
}

// Every lead byte with three following bytes of each kind: the code points the 3- and 4-byte
// rules make, surrogate pairs past U+10FFFF included, and text after a sequence.
TEST(Utf8ToUtf16Sweep, EveryLeadWithThreeFollowingBytesAsLibutils) {
    const unsigned char kFollowing[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0xa0, 0xbf, 0xc0, 0xff};
    std::vector<std::string> inputs;
    for (int lead = 0x80; lead < 256; ++lead) {
        for (unsigned char a : kFollowing) {
            for (unsigned char b : kFollowing) {
                for (unsigned char c : kFollowing) {
                    inputs.push_back({static_cast<char>(lead), static_cast<char>(a), static_cast<char>(b),
                                      static_cast<char>(c)});
                }
            }
        }
    }
    EXPECT_EQ(utf8Differences(inputs), "");
}

TEST(String16, NullGivesEmpty) {
    EXPECT_EQ(String16(static_cast<const char*>(nullptr)).size(), 0u);
    EXPECT_EQ(String16(static_cast<const char*>(nullptr), 3).size(), 0u);
}

struct Utf16Case {
    const char* name;
    std::u16string units;
    std::string utf8;
};

const Utf16Case kUtf16Cases[] = {
    {"Empty", u"", ""},
    {"Ascii", u"abc", "abc"},
    {"TwoAndThreeByte", u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
    {"Pair", units({0xd83d, 0xde00}), "\xf0\x9f\x98\x80"},
    {"LargestPair", units({0xdbff, 0xdfff}), "\xf4\x8f\xbf\xbf"},
    {"NonCharacter", units({0xfffe}), "\xef\xbf\xbe"},
    {"EmbeddedNul", std::u16string(u"\0a", 2), std::string("\0a", 2)},
    // An unpaired surrogate is dropped.
    {"LoneHighBetweenText", units({0x0061, 0xd800, 0x0062}), "ab"},
    {"LoneLowAlone", units({0xdc00}), ""},
    {"ReversedPairBetweenText", units({0x0061, 0xde00, 0xd83d, 0x0062}), "ab"},
    {"HighAtEnd", units({0x0061, 0xd83d}), "a"},
    {"HighBeforeAPair", units({0xd83d, 0xd83d, 0xde00}), "\xf0\x9f\x98\x80"},
    {"LowAfterAPair", units({0xd800, 0xdc00, 0xdc00}), "\xf0\x90\x80\x80"},
    {"TwoHighs", units({0xd800, 0xd800}), ""},
};

void PrintTo(const Utf16Case& c, std::ostream* out) { *out << c.name << " (" << hex(c.units) << ")"; }

class Utf16ToUtf8 : public testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16ToUtf8, AsLibutils) {
    const Utf16Case& c = GetParam();
    EXPECT_EQ(hex(ourUtf8(c.units)), hex(c.utf8)) << "ours, String8(const String16&) of " << hex(c.units);
    EXPECT_EQ(hex(oracle().utf8(c.units)), hex(c.utf8)) << "libutils of " << hex(c.units);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf16ToUtf8, testing::ValuesIn(kUtf16Cases),
                         [](const testing::TestParamInfo<Utf16Case>& info) { return info.param.name; });

// Every unit alone, and every string of up to three units drawn from the edges of the ranges.
TEST(Utf16ToUtf8Sweep, EveryUnitAndEveryShortMixOfEdgesAsLibutils) {
    std::vector<std::u16string> inputs;
    for (char32_t unit = 0; unit < 0x10000; ++unit) inputs.push_back(std::u16string(1, static_cast<char16_t>(unit)));
    const char16_t kEdges[] = {0x0000, 0x0061, 0x007f, 0x0080, 0x07ff, 0x0800, 0xd7ff, 0xd800,
                               0xdbff, 0xdc00, 0xdfff, 0xe000, 0xfffe, 0xffff};
    for (char16_t a : kEdges) {
        for (char16_t b : kEdges) {
            inputs.push_back({a, b});
            for (char16_t c : kEdges) inputs.push_back({a, b, c});
        }
    }
    const std::vector<std::string> expected = oracle().utf8(inputs);
    size_t differences = 0;
    std::string shown;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string ours = ourUtf8(inputs[i]);
        if (ours == expected[i]) continue;
        if (++differences <= 5) shown += "\n  " + hex(inputs[i]) + ": ours " + hex(ours) + ", libutils " + hex(expected[i]);
    }
    EXPECT_EQ(differences, 0u) << shown;
}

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
