// RefBase: the reference-counted base of platform objects. An object is deleted when its last
// strong reference goes (the default, strong lifetime). Weak references are not provided.
#pragma once

#include <atomic>
#include <cstdint>

#include <utils/StrongPointer.h>

namespace android {

class RefBase {
public:
    void incStrong(const void* id) const;
    void decStrong(const void* id) const;
    // The current strong count; INITIAL_STRONG_VALUE before the first strong reference.
    int32_t getStrongCount() const;

    static constexpr int32_t INITIAL_STRONG_VALUE = 1 << 28;

protected:
    RefBase();
    virtual ~RefBase();

    // Called once, when the first strong reference is taken.
    virtual void onFirstRef();
    // Called when the last strong reference goes, just before the object is deleted.
    virtual void onLastStrongRef(const void* id);

private:
    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

    mutable std::atomic<int32_t> mStrong;
};

}  // namespace android
