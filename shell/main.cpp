// shell_service: registers the shell command service and serves it on the binder thread pool.
#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>

#include "ShellService.h"

int main() {
    android::sp<android::ProcessState> processState(android::ProcessState::self());
    com::kq::shell::ShellService::instantiate();
    android::ProcessState::self()->startThreadPool();
    android::IPCThreadState::self()->joinThreadPool(true);
    return 0;
}
