// Counts the heap allocations of one compare round trip on the binder runtime, client and
// service together: the service runs in this process (its own pool threads, reached through its
// socket as any client reaches it), and malloc, calloc, realloc and operator new are counted.
// After a warm-up, the steady round trip should need no allocation beyond the parcels' buffers.
//
//   call_allocations [calls] [--where N]
// prints the allocations per call on the calling thread and on the service's threads; --where
// prints the call stacks of the first N allocations after the warm-up.
#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <device_root.h>

#include "compare_service.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<long> gClientAllocations{0};
std::atomic<long> gServiceAllocations{0};
std::atomic<bool> gCounting{false};
std::atomic<int> gStacksLeft{0};
thread_local bool tClient = false;
thread_local bool tInside = false;

void countOne() {
    if (!gCounting.load(std::memory_order_relaxed) || tInside) return;
    (tClient ? gClientAllocations : gServiceAllocations).fetch_add(1, std::memory_order_relaxed);
    if (gStacksLeft.load(std::memory_order_relaxed) > 0 && gStacksLeft.fetch_sub(1) > 0) {
        tInside = true;
        void* frames[24];
        const int depth = backtrace(frames, 24);
        dprintf(STDERR_FILENO, "-- allocation on the %s side:\n", tClient ? "client" : "service");
        backtrace_symbols_fd(frames, depth, STDERR_FILENO);
        tInside = false;
    }
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
    countOne();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    countOne();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
    countOne();
    return __libc_realloc(pointer, size);
}
void free(void* pointer) { __libc_free(pointer); }
}

void* operator new(size_t size) {
    countOne();
    void* pointer = __libc_malloc(size == 0 ? 1 : size);
    if (pointer == nullptr) throw std::bad_alloc();
    return pointer;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* pointer) noexcept { __libc_free(pointer); }
void operator delete[](void* pointer) noexcept { __libc_free(pointer); }
void operator delete(void* pointer, size_t) noexcept { __libc_free(pointer); }
void operator delete[](void* pointer, size_t) noexcept { __libc_free(pointer); }

int main(int argc, char** argv) {
    long calls = 10000;
    int stacks = 0;
    for (int index = 1; index < argc; ++index) {
        if (strcmp(argv[index], "--where") == 0 && index + 1 < argc) {
            stacks = atoi(argv[++index]);
        } else {
            calls = atol(argv[index]);
        }
    }
    char root[] = "/tmp/kq-allocations-XXXXXX";
    if (mkdtemp(root) == nullptr) return 1;
    setDeviceRoot(root);
    const android::String16 name("bench.allocations");
    android::sp<android::ProcessState> process = android::ProcessState::self();
    android::defaultServiceManager()->addService(name, new kq::bench::CompareService());
    process->startThreadPool();
    tClient = true;
    android::sp<android::IBinder> proxy = android::defaultServiceManager()->checkService(name);
    if (proxy == nullptr) return 1;
    for (int call = 0; call < 1000; ++call) {
        if (!kq::bench::callCompare(proxy, call % 16)) return 1;
    }
    gStacksLeft = stacks;
    gCounting = true;
    for (long call = 0; call < calls; ++call) {
        if (!kq::bench::callCompare(proxy, static_cast<int32_t>(call % 16))) return 1;
    }
    gCounting = false;
    printf("allocations per call: %.2f on the client's side, %.2f on the service's side (%ld calls)\n",
           static_cast<double>(gClientAllocations) / calls, static_cast<double>(gServiceAllocations) / calls, calls);
    const std::string command = std::string("rm -rf ") + root;
    return system(command.c_str()) == 0 ? 0 : 1;
}
