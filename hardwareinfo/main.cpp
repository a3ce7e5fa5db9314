// hardware_info_service: builds the hardware identity, registers the service and serves it.
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>

#include "hardware_info.h"

using android::IPCThreadState;
using android::IServiceManager;
using android::ProcessState;
using android::sp;
using com::kq::hardwareInfo::HardwareInfoService;
using com::kq::hardwareInfo::IHardwareInfoService;

int main() {
    // The identity is complete before any client can reach the service.
    com::kq::hardwareInfo::initHardwareInfo();

    sp<ProcessState> processState(ProcessState::self());
    {
        sp<IServiceManager> serviceManager = android::defaultServiceManager();
        // The registration status is not examined: the service is served either way.
        serviceManager->addService(IHardwareInfoService::descriptor, new HardwareInfoService(), false,
                                   IServiceManager::DUMP_FLAG_PRIORITY_DEFAULT);
    }

    ProcessState::self()->startThreadPool();
    IPCThreadState::self()->joinThreadPool(true);
    return 0;
}
