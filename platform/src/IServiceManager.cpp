#include <binder/IServiceManager.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include <binder/BpBinder.h>

#include "Transport.h"
#include "TransportServer.h"
#include "UniqueFd.h"

namespace android {

namespace {

constexpr auto kGetServiceWait = std::chrono::seconds(5);
constexpr auto kGetServicePoll = std::chrono::milliseconds(100);

// The registry is the socket directory itself: there is no service manager process to reach,
// so this works whether or not any service runs.
class HostServiceManager : public IServiceManager {
public:
    sp<IBinder> getService(const String16& name) const override {
        const auto deadline = std::chrono::steady_clock::now() + kGetServiceWait;
        for (;;) {
            sp<IBinder> service = checkService(name);
            // The lookup comes before the deadline test, so there is at least one try, and a
            // service that appears during the last sleep is still found. Null means that about
            // five seconds passed without a connection.
            if (service != nullptr || std::chrono::steady_clock::now() >= deadline) return service;
            std::this_thread::sleep_for(kGetServicePoll);
        }
    }

    sp<IBinder> checkService(const String16& name) const override {
        if (!UniqueFd(transport::connectToService(name)).valid()) return nullptr;
        return new BpBinder(name);
    }

    status_t addService(const String16& name, const sp<IBinder>& service, bool /*allowIsolated*/,
                        int /*dumpsysFlags*/) override {
        return transport::Server::instance().addService(name, service);
    }

    std::vector<String16> listServices(int /*dumpsysFlags*/) override { return transport::listServiceNames(); }
};

}  // namespace

sp<IServiceManager> defaultServiceManager() {
    // Never deleted, so it can still be used while other statics are destroyed at exit.
    static const sp<IServiceManager>* const manager = new sp<IServiceManager>(new HostServiceManager());
    return *manager;
}

}  // namespace android
