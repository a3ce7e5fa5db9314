#include <utils/RefBase.h>

#include <cstdio>
#include <cstdlib>

namespace android {

RefBase::RefBase() : mStrong(INITIAL_STRONG_VALUE) {}

RefBase::~RefBase() {}

void RefBase::onFirstRef() {}

void RefBase::onLastStrongRef(const void* /*id*/) {}

void RefBase::incStrong(const void* /*id*/) const {
    const int32_t previous = mStrong.fetch_add(1, std::memory_order_relaxed);
    if (previous != INITIAL_STRONG_VALUE) return;
    // The first strong reference: drop the sentinel so that the count is the real count.
    mStrong.fetch_sub(INITIAL_STRONG_VALUE, std::memory_order_relaxed);
    const_cast<RefBase*>(this)->onFirstRef();
}

void RefBase::decStrong(const void* id) const {
    // acq_rel: the thread that drops the last reference sees every write made through the others
    // before it deletes the object (a separate acquire fence would do, but ThreadSanitizer cannot
    // follow fences).
    const int32_t previous = mStrong.fetch_sub(1, std::memory_order_acq_rel);
    if (previous <= 0 || previous == INITIAL_STRONG_VALUE) {
        // A count that was never taken or is already gone: the object's memory is not ours to
        // touch any more, so stop before it is freed twice.
        std::fprintf(stderr, "decStrong() called on %p too many times\n", static_cast<const void*>(this));
        std::abort();
    }
    if (previous != 1) return;
    RefBase* self = const_cast<RefBase*>(this);
    self->onLastStrongRef(id);
    delete self;
}

int32_t RefBase::getStrongCount() const {
    return mStrong.load(std::memory_order_relaxed);
}

}  // namespace android
