#include "device_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "device_root.h"
#include "service_fixture.h"
#include "teardown.h"

namespace kq::test {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> mountPoints() {
    std::vector<std::string> points;
    std::istringstream in(readFile("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, rootField, mountPoint;
        fields >> id >> parent >> device >> rootField >> mountPoint;
        points.push_back(mountPoint);
    }
    return points;
}

bool isMountPoint(const std::string& hostPath) {
    const std::vector<std::string> points = mountPoints();
    return std::find(points.begin(), points.end(), hostPath) != points.end();
}

std::vector<std::string> mountPointsUnder(const std::string& directory) {
    std::vector<std::string> below;
    for (const std::string& point : mountPoints()) {
        if (point.rfind(directory + "/", 0) == 0) below.push_back(point);
    }
    return below;
}

namespace {

void makeDirs(const std::string& path) {
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos) break;
    }
}

int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

bool fuseUsable(std::string* why) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        *why = std::string("/dev/fuse is not usable: ") + strerror(errno);
        return false;
    }
    if (access(binaryPath("devsim").c_str(), X_OK) != 0) {
        *why = "devsim is not built at " + binaryPath("devsim");
        return false;
    }
    return true;
}

std::vector<LogLine> logLines(const std::string& output, const std::string& tag) {
    std::vector<LogLine> result;
    std::istringstream in(output);
    std::string text;
    while (std::getline(in, text)) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        LogLine entry;
        if (logline::parse(text, &entry) && (tag.empty() || entry.tag == tag)) result.push_back(entry);
    }
    return result;
}

std::vector<std::string> logMessages(const std::string& output, const std::string& tag) {
    std::vector<std::string> result;
    for (const LogLine& entry : logLines(output, tag)) result.push_back(entry.message);
    return result;
}

Device::Device() {
    // Under TMPDIR, so that a test run that sets its own (scripts/test.sh) finds every root.
    std::string pattern = temporaryDirectory() + "/kq-device-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        fprintf(stderr, "mkdtemp %s: %s\n", pattern.c_str(), strerror(errno));
        std::abort();
    }
    mRoot = pattern;
    teardown::trackRoot(mRoot);
    chmod(mRoot.c_str(), 0755);  // services may run as other users
    makeDirs(mRoot + "/run");
    mOldDeviceRoot = deviceRootSetting();
    setDeviceRoot(mRoot);
}

Device::~Device() {
    for (auto& service : mServices) {
        if (service->stop(SIGTERM, std::chrono::seconds(3)) == -1) service->stop(SIGKILL);
    }
    mServices.clear();
    stopDevsim();
    unmountAll();
    // FTW_MOUNT: never walk into a mount that could not be removed.
    nftw(mRoot.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    teardown::untrackRoot(mRoot);
    if (mOldDeviceRoot) {
        setDeviceRoot(*mOldDeviceRoot);
    } else {
        clearDeviceRoot();
    }
}

void Device::setProperty(const std::string& name, const std::string& value) {
    clearProperty(name);
    std::ofstream(path("/run/properties"), std::ios::app) << name << '=' << value << '\n';
}

void Device::clearProperty(const std::string& name) {
    std::istringstream in(readFile(path("/run/properties")));
    std::string kept;
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size() + 1, name + "=") != 0) kept += line + '\n';
    }
    const std::string temporary = path("/run/properties.tmp");
    std::ofstream(temporary, std::ios::trunc) << kept;
    rename(temporary.c_str(), path("/run/properties").c_str());
}

void Device::writeFile(const std::string& devicePath, const std::string& content) {
    const std::string host = path(devicePath);
    makeDirs(host.substr(0, host.rfind('/')));
    std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
}

void Device::installVendorSamples() {
    makeDirs(path("/vendor/etc"));
    const std::string command = "cp -r '" + sourceDir() + "/vendor-sample/.' '" + path("/vendor/etc") + "'";
    if (std::system(command.c_str()) != 0) {
        fprintf(stderr, "failed: %s\n", command.c_str());
        std::abort();
    }
}

void Device::installSampleVariant() {
    installVendorSamples();
    setProperty("ro.vendor.hardwareinfo_index", "1");
    setProperty("ro.boot.dtbo_overlay_st", "storageId-0_FindIdOK_overlayId-5-OK");
}

bool Device::startDevsim(std::string* why) {
    if (!fuseUsable(why)) return false;
    const std::string ready = path("/run/devsim/ready");
    unlink(ready.c_str());  // a devsim that died leaves its file behind
    // SIGTERM when the test process goes: devsim unmounts as it stops.
    mDevsim = Process::start({{binaryPath("devsim"), mRoot}, {}, -1, SIGTERM});
    if (mDevsim == nullptr) {
        *why = "devsim could not be started";
        return false;
    }
    // Generous: a sanitizer build on two busy cores takes seconds to mount.
    bool exited = false;
    const bool up = waitUntil([&] {
        exited = access(ready.c_str(), F_OK) != 0 && !mDevsim->running();
        return exited || access(ready.c_str(), F_OK) == 0;
    }, std::chrono::seconds(40));
    if (up && !exited) return true;
    *why = "devsim did not become ready; its output:\n" + mDevsim->output();
    return false;
}

void Device::stopDevsim() {
    if (mDevsim == nullptr) return;
    if (mDevsim->stop(SIGTERM, std::chrono::seconds(5)) == -1) mDevsim->stop(SIGKILL);
    mDevsim.reset();
    unmountAll();
}

void Device::unmountAll() {
    for (const char* mountPoint : {"/sys", "/dev"}) {
        const std::string host = path(mountPoint);
        for (int i = 0; i < 50 && isMountPoint(host); ++i) {
            if (umount2(host.c_str(), MNT_DETACH) != 0) {
                std::system(("fusermount3 -u -z '" + host + "' 2>/dev/null").c_str());
            }
            if (isMountPoint(host)) sleepMs(20);
        }
    }
}

std::string Device::ctl(const std::string& command, bool* ok) {
    const std::string line = "'" + binaryPath("devsim") + "' ctl '" + mRoot + "' " + command + " 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    std::string output;
    if (pipe == nullptr) {
        if (ok != nullptr) *ok = false;
        return std::string("popen: ") + strerror(errno);
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    const bool done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ok != nullptr) *ok = done;
    if (!done && ok != nullptr) {
        output += WIFSIGNALED(status) ? " (killed by signal " + std::to_string(WTERMSIG(status)) + ")"
                                      : " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    }
    return output;
}

std::vector<nlohmann::json> Device::journal() const {
    const std::string text = readFile(path("/run/devsim/journal.jsonl"));
    std::vector<nlohmann::json> events;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        events.push_back(nlohmann::json::parse(text.substr(start, end - start), nullptr, false));
    }
    return events;
}

std::vector<nlohmann::json> Device::journal(const std::string& kind) const {
    std::vector<nlohmann::json> events;
    for (nlohmann::json& event : journal()) {
        if (event.is_object() && event.value("kind", "") == kind) events.push_back(std::move(event));
    }
    return events;
}

void Device::clearJournal() {
    bool ok = false;
    const std::string output = ctl("journal clear", &ok);
    if (!ok) {
        fprintf(stderr, "devsim ctl journal clear failed: %s\n", output.c_str());
        std::abort();
    }
}

Process* Device::startService(const std::string& binary, const std::vector<std::string>& env,
                              int uid, const std::string& outputFile) {
    std::vector<std::string> all = env;
    all.push_back("DEVICE_ROOT=" + mRoot);
    std::string program = binaryPath(binary);
    if (uid >= 0) {
        // Another user may not reach the build tree (a checkout in a folder only its owner can
        // enter): that service runs from a copy in the device's own /system/bin.
        const std::string copy = path("/system/bin/" + binary);
        if (access(copy.c_str(), X_OK) != 0) {
            makeDirs(path("/system/bin"));
            std::ifstream in(program, std::ios::binary);
            std::ofstream(copy, std::ios::binary | std::ios::trunc) << in.rdbuf();
            chmod(copy.c_str(), 0755);
        }
        program = copy;
    }
    mServices.push_back(Process::start({{program}, all, uid}, outputFile));
    return mServices.back().get();
}

bool Device::waitForService(const std::string& name, std::chrono::milliseconds timeout) const {
    const std::string socketPath = path("/run/binder/" + name);
    return waitUntil([&] {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        const bool up = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return up;
    }, timeout);
}

}  // namespace kq::test
