#define LOG_TAG "rgbLedsService"

#include <pthread.h>

#include <cstring>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <cutils/properties.h>
#include <log/log.h>
#include <utils/String16.h>

#include "RgbLedsService.h"
#include "led_chip.h"

using namespace android;
using com::kq::rgbleds::parseXmlFile;
using com::kq::rgbleds::rgbLedsService;

int main() {
    ALOGI("RgbLedsSevice begin\n");
    char bootEffectPath[PROPERTY_VALUE_MAX];
    memset(bootEffectPath, 0, sizeof bootEffectPath);
    property_get("vendor.boot.led_effect", bootEffectPath, "/vendor/etc/leds/wave_fast.xml");
    ALOGI("startBootXml:%s", bootEffectPath);
    // Alone on the main thread: no client can call before the boot effect has been handed over.
    parseXmlFile(bootEffectPath);

    pthread_t chipWatch;
    if (pthread_create(&chipWatch, nullptr, ledTest, nullptr) != 0) {
        ALOGE(" led test pthread_create error.\n");
    } else {
        pthread_detach(chipWatch);
    }

    sp<ProcessState> processState = ProcessState::self();
    {
        // The service manager's references keep the one service object alive from here on.
        sp<IServiceManager> serviceManager = defaultServiceManager();
        sp<rgbLedsService> service = new rgbLedsService();
        serviceManager->addService(String16("com.kq.rgbleds.IRgbLedsService"), service, false,
                                   IServiceManager::DUMP_FLAG_PRIORITY_DEFAULT);
    }
    ProcessState::self()->startThreadPool();
    IPCThreadState::self()->joinThreadPool(true);
    processState.clear();
    return 0;
}
