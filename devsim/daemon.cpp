#include "daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "control.h"
#include "device_model.h"
#include "effect_player.h"
#include "filesystem.h"
#include "journal.h"
#include "web_view.h"

namespace devsim {

namespace {

namespace fs = std::filesystem;

bool makeDirectory(const std::string& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) {
        fprintf(stderr, "devsim: cannot create %s: %s\n", path.c_str(), error.message().c_str());
        return false;
    }
    return true;
}

// A mount left behind by a devsim that died answers every access with ENOTCONN; it is detached
// so that the directory can be mounted again. statfs always reaches the file system's daemon,
// where stat may be answered from the kernel's cache while a client still uses the mount.
void detachStaleMount(const std::string& path) {
    struct statfs status;
    if (statfs(path.c_str(), &status) == 0 || errno != ENOTCONN) return;
    fprintf(stderr, "devsim: detaching the stale mount at %s\n", path.c_str());
    if (geteuid() == 0 && umount2(path.c_str(), MNT_DETACH) == 0) return;
    const pid_t child = fork();
    if (child == 0) {
        execlp("fusermount3", "fusermount3", "-u", "-z", "--", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int exitStatus = 0;
    if (child > 0) waitpid(child, &exitStatus, 0);
}

// The sample vendor files go to <root>/vendor/etc/ when the root has no /vendor yet. They are
// copied aside and renamed into place, so that an interrupted copy leaves no half /vendor.
void installVendorSamples(const std::string& root) {
    const std::string vendor = root + "/vendor";
    std::error_code error;
    if (fs::exists(vendor, error)) return;
    const std::string staging = root + "/vendor.devsim-" + std::to_string(getpid());
    fs::remove_all(staging, error);
    fs::create_directories(staging + "/etc", error);
    if (fs::is_directory(KQ_VENDOR_SAMPLE_DIR, error)) {
        fs::copy(KQ_VENDOR_SAMPLE_DIR, staging + "/etc", fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        if (error) fprintf(stderr, "devsim: copying %s: %s\n", KQ_VENDOR_SAMPLE_DIR, error.message().c_str());
    } else {
        fprintf(stderr, "devsim: no sample vendor files at %s\n", KQ_VENDOR_SAMPLE_DIR);
    }
    fs::rename(staging, vendor, error);
    if (error) {
        fprintf(stderr, "devsim: cannot create %s: %s\n", vendor.c_str(), error.message().c_str());
        fs::remove_all(staging, error);
    }
}

bool writeReadyFile(const std::string& path) {
    const std::string temporary = path + ".tmp";
    FILE* file = fopen(temporary.c_str(), "w");
    if (file == nullptr) return false;
    const bool written = fprintf(file, "%d\n", static_cast<int>(getpid())) > 0;
    const bool closed = fclose(file) == 0;
    return written && closed && rename(temporary.c_str(), path.c_str()) == 0;
}

int waitForStopSignal(const sigset_t& signals) {
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    return signal;
}

// The web view's address with its token, for the user who runs devsim only (mode 0600).
bool writeUrlFile(const std::string& path, const std::string& url) {
    const std::string temporary = path + ".tmp";
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const std::string line = url + "\n";
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const bool closed = close(fd) == 0;
    return written && closed && rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int runDevsim(const std::string& rootArgument, const DevsimOptions& options) {
    // The stop signals are taken by sigwait once everything is up; one that comes during the
    // start waits for it, so that a stop always unmounts. Every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!makeDirectory(rootArgument)) return 1;
    std::error_code error;
    const std::string root = fs::canonical(rootArgument, error).string();
    if (error) {
        fprintf(stderr, "devsim: %s: %s\n", rootArgument.c_str(), error.message().c_str());
        return 1;
    }
    const std::string state = root + "/run/devsim";
    const std::string socketPath = controlSocketPath(root);
    const std::string readyPath = state + "/ready";
    const std::string urlPath = state + "/web-url";
    if (!makeDirectory(state)) return 1;

    std::string answer;
    bool reached = false;
    askDevsim(socketPath, "state", &answer, &reached);
    if (reached) {
        fprintf(stderr, "devsim: another devsim already runs on %s\n", root.c_str());
        return 1;
    }
    unlink(socketPath.c_str());
    unlink(readyPath.c_str());
    unlink(urlPath.c_str());
    for (const char* mount : {"/sys", "/dev"}) {
        detachStaleMount(root + mount);
        if (!makeDirectory(root + mount)) return 1;
    }
    installVendorSamples(root);

    Journal journal;
    if (!journal.open(state + "/journal.jsonl")) {
        fprintf(stderr, "devsim: cannot open the journal: %s\n", strerror(errno));
        return 1;
    }
    Device device(journal);
    // On the heap: when a serving thread has to be left running at exit, they are not destroyed.
    Filesystem* sysfs = new Filesystem(device, Filesystem::Kind::sysfs);
    Filesystem* dev = new Filesystem(device, Filesystem::Kind::dev);
    ControlServer control(ControlTarget{device, *sysfs, *dev});
    EffectPlayer player(device);
    player.start();
    WebView web(ControlTarget{device, *sysfs, *dev}, root, root + "/run/device.log");
    bool up = sysfs->mount(root + "/sys") && dev->mount(root + "/dev");
    if (up && !control.start(socketPath)) {
        fprintf(stderr, "devsim: cannot listen at %s: %s\n", socketPath.c_str(), strerror(errno));
        up = false;
    }
    if (up && options.webPort >= 0) {
        std::string why;
        if (!web.start(options.webPort, &why)) {
            fprintf(stderr, "devsim: web view: %s\n", why.c_str());
            up = false;
        } else if (!writeUrlFile(urlPath, web.url())) {
            fprintf(stderr, "devsim: cannot write %s: %s\n", urlPath.c_str(), strerror(errno));
            up = false;
        } else {
            // The token is not logged: the address with it is in the file, for this user only.
            const std::string url = web.url();
            fprintf(stderr, "devsim: web view on %s (its address with the access token is in %s)\n",
                    url.substr(0, url.find('?')).c_str(), urlPath.c_str());
        }
    }
    if (up && !writeReadyFile(readyPath)) {
        fprintf(stderr, "devsim: cannot write %s: %s\n", readyPath.c_str(), strerror(errno));
        up = false;
    }
    if (up) {
        fprintf(stderr, "devsim: ready on %s\n", root.c_str());
        const int signal = waitForStopSignal(stopSignals);
        fprintf(stderr, "devsim: %s, stopping\n", strsignal(signal));
    }

    unlink(readyPath.c_str());
    unlink(urlPath.c_str());
    control.stop();
    web.stop();
    player.stop();
    const bool sysfsEnded = sysfs->unmount();
    const bool devEnded = dev->unmount();
    if (!sysfsEnded || !devEnded) _exit(up ? 0 : 1);
    delete dev;
    delete sysfs;
    return up ? 0 : 1;
}

}  // namespace devsim
