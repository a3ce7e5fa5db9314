// ProcessState: the process's binder state and its thread pool.
#pragma once

#include <cstddef>

#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

class ProcessState : public virtual RefBase {
public:
    static sp<ProcessState> self();

    // Starts the first pool thread (once; later calls do nothing). More threads start while all
    // are busy, up to the maximum.
    void startThreadPool();
    // The most pool threads started on demand, not counting threads that joined themselves.
    // The default is 15.
    status_t setThreadPoolMaxThreadCount(size_t maxThreads);
    size_t getThreadPoolMaxThreadCount() const;
    void giveThreadPoolName();

private:
    ProcessState();
    ~ProcessState() override;
};

}  // namespace android
