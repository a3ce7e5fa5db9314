#include "device_root.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// One value of DEVICE_ROOT, with the prefix that devicePath puts before a device path. A state
// is never changed or freed once published: a reader may still hold the one a setter replaced.
struct RootState {
    std::optional<std::string> setting;  // DEVICE_ROOT, none when unset
    std::string root;                     // deviceRoot()
    std::string prefix;                   // the root without trailing '/'; empty for "/"
};

std::unique_ptr<RootState> stateOf(const char* setting) {
    auto state = std::make_unique<RootState>();
    if (setting != nullptr) state->setting = setting;
    if (setting == nullptr || setting[0] == '\0') {
        state->root = "/";
        return state;
    }
    state->root = setting;
    std::string prefix(setting);
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (prefix != "/") state->prefix = prefix;
    return state;
}

// Readers take no lock, so that a child forked while another thread reads still finds the root.
std::atomic<const RootState*> gCurrent{nullptr};
// Serialises the setters; the states they replaced, kept for the readers that may hold them.
std::mutex gSetLock;
std::vector<std::unique_ptr<RootState>>* gReplaced = new std::vector<std::unique_ptr<RootState>>();

const RootState& current() {
    const RootState* state = gCurrent.load(std::memory_order_acquire);
    if (state != nullptr) return *state;
    std::unique_ptr<RootState> read = stateOf(std::getenv("DEVICE_ROOT"));
    // Of two threads that read it first, one publishes; the other drops its equal copy.
    if (gCurrent.compare_exchange_strong(state, read.get(), std::memory_order_acq_rel)) return *read.release();
    return *state;
}

void publish(std::unique_ptr<RootState> state) {
    const RootState* old = gCurrent.exchange(state.release(), std::memory_order_acq_rel);
    if (old != nullptr) gReplaced->emplace_back(const_cast<RootState*>(old));
}

}  // namespace

std::string deviceRoot() { return current().root; }

std::string devicePath(const char* path) {
    const std::string& prefix = current().prefix;
    if (prefix.empty()) return path;
    // A relative path is relative to "/", the working directory of a service started by init.
    return path[0] == '/' ? prefix + path : prefix + "/" + path;
}

std::optional<std::string> deviceRootSetting() { return current().setting; }

void setDeviceRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(gSetLock);
    setenv("DEVICE_ROOT", root.c_str(), 1);
    publish(stateOf(root.c_str()));
}

void clearDeviceRoot() {
    std::lock_guard<std::mutex> lock(gSetLock);
    unsetenv("DEVICE_ROOT");
    publish(stateOf(nullptr));
}
