// The register writes the IS31FL3743A operations must send, written out from the chip's
// protocol for the chip tests to compare with what devsim received.
#pragma once

#include <array>
#include <vector>

namespace kq::test {

using Bytes = std::array<int, 2>;  // register, value
using Sequence = std::vector<Bytes>;

const Bytes kUnlock = {0xFE, 0xC5};

// What the chip expects in front of every page selection, and the selection itself.
inline void appendPage(Sequence* sequence, int page) {
    sequence->push_back(kUnlock);
    sequence->push_back({0xFD, page});
}

// The initialisation: configuration off, scaling registers 0x01-0x17 full, configuration on,
// global current 0 and then full; `runConfig` is the configuration the chip runs with.
inline Sequence initSequence(int runConfig) {
    Sequence sequence;
    appendPage(&sequence, 2);
    sequence.push_back({0x00, 0x00});
    appendPage(&sequence, 1);
    for (int reg = 0x01; reg <= 0x17; reg++) sequence.push_back({reg, 0xFF});
    appendPage(&sequence, 2);
    sequence.push_back({0x00, 0x01});
    sequence.push_back({0x01, 0x00});
    appendPage(&sequence, 2);
    sequence.push_back({0x00, runConfig});
    sequence.push_back({0x01, 0xFF});
    return sequence;
}

}  // namespace kq::test
