/*
 * Gives the process one ProcessState object whose thread pool calls all go to the transport server
 * singleton, which holds the thread limit.
 */
#include <binder/ProcessState.h>

#include "TransportServer.h"

namespace android {

sp<ProcessState> ProcessState::self() {
    // Never released: pool threads use the process state until the process ends.
    static const sp<ProcessState>* const instance = new sp<ProcessState>(new ProcessState());
    return *instance;
}

ProcessState::ProcessState() = default;
ProcessState::~ProcessState() = default;

void ProcessState::startThreadPool() { transport::Server::instance().startThreadPool(); }

// The limit is handed on unchecked and the result is always NO_ERROR, so callers learn nothing
// from it.
status_t ProcessState::setThreadPoolMaxThreadCount(size_t maxThreads) {
    transport::Server::instance().setMaxThreads(maxThreads);
    return NO_ERROR;
}

size_t ProcessState::getThreadPoolMaxThreadCount() const { return transport::Server::instance().maxThreads(); }

void ProcessState::giveThreadPoolName() { transport::Server::instance().nameThread(); }

}  // namespace android
