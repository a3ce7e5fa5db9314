#include "ForkGeneration.h"

#include <pthread.h>

#include <atomic>

namespace android {

namespace {

std::atomic<unsigned> gForkGeneration{0};

}  // namespace

// The fork handler is registered at the first call: a fork before it changes nothing that was
// kept, since nothing was kept against the count yet.
unsigned forkGeneration() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { gForkGeneration.fetch_add(1); });
        return true;
    }();
    (void)registered;
    return gForkGeneration.load(std::memory_order_relaxed);
}

}  // namespace android
