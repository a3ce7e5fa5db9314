/*
 * Scans bytes from front to back, one UTF-8 sequence at a time, with a single table deciding what
 * is well-formed. The check and the log escape both step by the length sequenceLength returns, so
 * they agree on where each sequence ends. They differ on a 0: the check stops there, while the
 * escape takes one byte and goes on.
 */
#include "utf8.h"

namespace utf8 {

namespace {

// The lead bytes of well-formed multi-byte sequences, how many continuation bytes follow, and the
// range of the first of them (which excludes overlong forms, surrogates and code points above
// U+10FFFF); later continuation bytes are always 0x80-0xBF.
struct Form {
    unsigned char leadLow;
    unsigned char leadHigh;
    unsigned char continuations;
    unsigned char secondLow;
    unsigned char secondHigh;
};

constexpr Form kForms[] = {
    {0xC2, 0xDF, 1, 0x80, 0xBF}, {0xE0, 0xE0, 2, 0xA0, 0xBF}, {0xE1, 0xEC, 2, 0x80, 0xBF},
    {0xED, 0xED, 2, 0x80, 0x9F}, {0xEE, 0xEF, 2, 0x80, 0xBF}, {0xF0, 0xF0, 3, 0x90, 0xBF},
    {0xF1, 0xF3, 3, 0x80, 0xBF}, {0xF4, 0xF4, 3, 0x80, 0x8F},
};

}  // namespace

size_t sequenceLength(const unsigned char* bytes, size_t available) {
    if (bytes[0] < 0x80) return 1;
    for (const Form& form : kForms) {
        if (bytes[0] < form.leadLow || bytes[0] > form.leadHigh) continue;
        const size_t length = 1u + form.continuations;
        // The length test must come first: it keeps bytes[1] and the loop below from reading past
        // the end. E0 80 80 fails here, as 80 is below A0.
        if (available < length || bytes[1] < form.secondLow || bytes[1] > form.secondHigh) return 0;
        for (size_t i = 2; i < length; ++i) {
            if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
        }
        return length;
    }
    // Reached for leads in no row: 0x80-0xC1 and 0xF5-0xFF.
    return 0;
}

bool isWellFormed(std::string_view text) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        const size_t length = sequenceLength(bytes + i, text.size() - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

void appendLogEscaped(std::string* out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t length = text.size();
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = bytes[i];
        size_t sequence = 1;
        bool control = false;
        if (lead < 0x80) {
            control = (lead < 0x20 && lead != '\t') || lead == 0x7F;
        } else {
            sequence = sequenceLength(bytes + i, length - i);
            // A nonzero sequence guarantees that bytes[i + 1] exists.
            control = sequence == 0 ? lead <= 0x9F : lead == 0xC2 && bytes[i + 1] <= 0x9F;
            // Stepping one byte keeps the loop moving and has the next byte judged afresh: in a
            // cut E2 9B, E2 passes and 9B becomes \x9b.
            if (sequence == 0) sequence = 1;
        }
        if (!control) {
            out->append(text.data() + i, sequence);
        } else {
            for (size_t k = i; k < i + sequence; ++k) {
                const char escaped[] = {'\\', 'x', kHex[bytes[k] >> 4], kHex[bytes[k] & 0xf]};
                out->append(escaped, sizeof escaped);
            }
        }
        i += sequence;
    }
}

}  // namespace utf8
