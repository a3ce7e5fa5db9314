// A parcel's bytes as the platform tests compare them: two hex digits a byte, one space between.
#pragma once

#include <cstdio>
#include <string>

#include <binder/Parcel.h>

namespace kq::test {

inline std::string hexOf(const android::Parcel& parcel) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < parcel.dataSize(); ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", parcel.data()[i]);
        text += byte;
    }
    return text;
}

}  // namespace kq::test
