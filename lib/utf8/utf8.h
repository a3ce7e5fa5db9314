// UTF-8 as the host programs check and escape it: which byte sequences are well-formed, and the
// log's escape of control characters. Host only; the platform log, properties, the host's init,
// devsim's journal and the fuzzers share it, so that all of them draw the same line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// The length of the well-formed sequence at bytes[0..available): 1 for an ASCII byte, 2 to 4 for
// a multi-byte sequence (no overlong forms, no surrogates, nothing above U+10FFFF), 0 when none
// starts there or it runs past `available`. `available` is at least 1.
size_t sequenceLength(const unsigned char* bytes, size_t available);

// Whether all of the text is well-formed UTF-8.
bool isWellFormed(std::string_view text);

// Appends the text as the log writes it: control characters other than tab go out as \xNN, byte
// by byte, and everything else as it is. A message may carry text from anyone, and a raw ESC, BEL,
// CR, LF or DEL, or a C1 control (U+0080-U+009F, such as CSI), would act on the terminal that
// shows the log, or forge a line of its own. C1 controls are escaped both as UTF-8 (C2 80 to
// C2 9F) and as raw bytes 0x80-0x9F outside a well-formed sequence, which terminals with an 8-bit
// character set obey. Other bytes that are not UTF-8 pass as they are.
void appendLogEscaped(std::string* out, std::string_view text);

}  // namespace utf8
