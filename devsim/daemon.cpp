#include "daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "build_tree.h"
#include "control.h"
#include "device_model.h"
#include "effect_player.h"
#include "filesystem.h"
#include "journal.h"
#include "root_directories.h"
#include "settings.h"
#include "systemd_notify.h"
#include "web_view.h"

namespace devsim {

namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;

// Makes the directory and its missing parents, each new one with exactly kDirectoryMode.
bool makeRootDirectory(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), kDirectoryMode) == 0) {
            // Not chmod by name: someone may have put a link in its place by now.
            const int fd = open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                if (fchmod(fd, kDirectoryMode) != 0) perror(("devsim: " + prefix).c_str());
                close(fd);
            }
        } else if (errno != EEXIST) {
            fprintf(stderr, "devsim: cannot create %s: %s\n", prefix.c_str(), strerror(errno));
            return false;
        }
        if (slash == std::string::npos) return true;
    }
}

bool refused(const devroot::Problem& problem) {
    if (problem) fprintf(stderr, "devsim: refusing the device root: %s\n", problem.text.c_str());
    return static_cast<bool>(problem);
}

// A mount left behind by a devsim that died answers every access with ENOTCONN; it is detached
// so that the directory can be mounted again. statfs always reaches the file system's daemon,
// where stat may be answered from the kernel's cache while a client still uses the mount.
void detachStaleMount(const std::string& path) {
    struct statfs status;
    if (statfs(path.c_str(), &status) == 0 || errno != ENOTCONN) return;
    fprintf(stderr, "devsim: detaching the stale mount at %s\n", path.c_str());
    detachMount(path);
}

// The sample vendor files go to <root>/vendor/etc/ when the root has no /vendor yet. They are
// copied aside and renamed into place, so that an interrupted copy leaves no half /vendor.
void installVendorSamples(const std::string& root) {
    const std::string vendor = root + "/vendor";
    std::error_code error;
    if (fs::exists(vendor, error)) return;
    const std::string staging = root + "/vendor.devsim-" + std::to_string(getpid());
    // share/vendor-sample beside devsim's bin/, where the build copies them.
    const std::string samples = buildtree::shareDirectory("vendor-sample");
    fs::remove_all(staging, error);
    fs::create_directories(staging + "/etc", error);
    if (fs::is_directory(samples, error)) {
        fs::copy(samples, staging + "/etc", fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        if (error) fprintf(stderr, "devsim: copying %s: %s\n", samples.c_str(), error.message().c_str());
    } else {
        fprintf(stderr, "devsim: no sample vendor files at %s\n", samples.c_str());
    }
    fs::rename(staging, vendor, error);
    if (error) {
        fprintf(stderr, "devsim: cannot create %s: %s\n", vendor.c_str(), error.message().c_str());
        fs::remove_all(staging, error);
    }
}

// Through a new temporary file (never one left there: a link planted in its place would be
// followed) and a rename, so that a reader finds the whole file or none.
bool writeReadyFile(const std::string& path) {
    const std::string temporary = path + ".tmp";
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) return false;
    const std::string text = std::to_string(getpid()) + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = close(fd) == 0;
    if (written && closed && rename(temporary.c_str(), path.c_str()) == 0) return true;
    unlink(temporary.c_str());
    return false;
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
    // A journal that reaches a file size limit gets EFBIG instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);

    NodeOwner owner;
    uint64_t limit = 0;
    if (!ownerSetting(&owner) || !journalLimitSetting(&limit)) return 1;
    if (!makeRootDirectory(rootArgument)) return 1;
    std::error_code error;
    const std::string root = fs::canonical(rootArgument, error).string();
    if (error) {
        fprintf(stderr, "devsim: %s: %s\n", rootArgument.c_str(), error.message().c_str());
        return 1;
    }
    // Everything devsim creates lies in directories that no other user can change.
    const std::string state = root + "/run/devsim";
    const std::string socketPath = controlSocketPath(root);
    const std::string readyPath = state + "/ready";
    const std::string urlPath = state + "/web-url";
    const std::string tokenPath = state + "/web-token";
    if (refused(devroot::makeDirectory(root, "/run/devsim", kDirectoryMode, devroot::Owner::selfOrRoot))) return 1;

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
    // A run on the same port keeps the token of the last one, so that its open pages reconnect.
    const std::string keptToken = WebView::tokenToKeep(tokenPath, options.webPort);
    // A mount point is a plain directory of ours: a link there would mount over its target.
    for (const char* mount : {"/sys", "/dev"}) {
        detachStaleMount(root + mount);
        if (refused(devroot::makeDirectory(root, mount, kDirectoryMode, devroot::Owner::self))) return 1;
    }
    installVendorSamples(root);

    Journal journal;
    const std::string journalPath = state + "/journal.jsonl";
    if (!journal.open(journalPath, limit)) {
        fprintf(stderr, "devsim: cannot create the journal %s: %s\n", journalPath.c_str(), strerror(errno));
        return 1;
    }
    Device device(journal);
    // On the heap: when a serving thread has to be left running at exit, they are not destroyed.
    Filesystem* sysfs = new Filesystem(device, Filesystem::Kind::sysfs, owner);
    Filesystem* dev = new Filesystem(device, Filesystem::Kind::dev, owner);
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
        if (!web.start(options.webPort, &why, keptToken)) {
            fprintf(stderr, "devsim: web view: %s\n", why.c_str());
            up = false;
        } else if (!writeUrlFile(urlPath, web.url())) {
            fprintf(stderr, "devsim: cannot write %s: %s\n", urlPath.c_str(), strerror(errno));
            up = false;
        } else if (!writeUrlFile(tokenPath, web.url())) {
            fprintf(stderr, "devsim: cannot write %s: %s\n", tokenPath.c_str(), strerror(errno));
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
        // For a unit of Type=notify (see devsim/README.md).
        if (!notifyServiceManager("READY=1\nMAINPID=" + std::to_string(getpid()))) {
            fprintf(stderr, "devsim: cannot tell the service manager at NOTIFY_SOCKET that it is ready\n");
        }
        const int signal = waitForStopSignal(stopSignals);
        notifyServiceManager("STOPPING=1");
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
