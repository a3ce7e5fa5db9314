#include "root_directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace devroot {

namespace {

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

bool oursOrRoot(uid_t uid) { return uid == 0 || uid == geteuid(); }

std::string modeText(mode_t mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string ownerText(uid_t uid) { return "uid " + std::to_string(uid); }

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

std::string join(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

Problem failure(const std::string& path, const char* what) {
    const int error = errno;
    return {std::string(what) + " " + path + ": " + strerror(error), error};
}

Problem untrusted(const std::string& text) { return {text, EPERM}; }

// An entry of a directory that other users may write can be replaced by them, unless the
// directory is sticky and the entry is ours or root's (then only we, root or the directory's
// owner can remove or rename it).
Problem entryProblem(const std::string& directory, const struct stat& above, const std::string& entry,
                         const struct stat& status) {
    if ((above.st_mode & kWritableByOthers) == 0) return {};
    if ((above.st_mode & S_ISVTX) == 0) {
        return untrusted(directory + " may be written by other users (mode " + modeText(above.st_mode) + ")");
    }
    if (!oursOrRoot(status.st_uid)) {
        return untrusted(entry + " belongs to " + ownerText(status.st_uid) + " in the shared directory " + directory);
    }
    return {};
}

// Walks the path from "/", each entry as it is (lstat) in the directory it is reached through
// (stat, which follows a symbolic link met on the way).
Problem checkWay(const std::string& path) {
    struct stat above;
    if (stat("/", &above) != 0) return failure("/", "cannot inspect");
    std::string current = "/";
    for (const std::string& part : components(path)) {
        const std::string next = join(current, part);
        struct stat status;
        if (lstat(next.c_str(), &status) != 0) return failure(next, "cannot inspect");
        const Problem problem = entryProblem(current, above, next, status);
        if (problem) return problem;
        if (stat(next.c_str(), &above) != 0) return failure(next, "cannot inspect");
        current = next;
    }
    return {};
}

// A directory that we create files in, below the device root.
Problem directoryProblem(const std::string& path, const struct stat& status, Owner owner) {
    if (S_ISLNK(status.st_mode)) return untrusted(path + " is a symbolic link, not a directory");
    if (!S_ISDIR(status.st_mode)) return untrusted(path + " is not a directory");
    const bool owned = owner == Owner::anyone || (owner == Owner::self ? status.st_uid == geteuid()
                                                                       : oursOrRoot(status.st_uid));
    if (!owned) {
        return untrusted(path + " belongs to " + ownerText(status.st_uid) + ", not to this user (" +
                         ownerText(geteuid()) + ")" + (owner == Owner::self ? "" : " or root"));
    }
    if ((status.st_mode & kWritableByOthers) != 0) {
        return untrusted(path + " may be written by other users (mode " + modeText(status.st_mode) + ")");
    }
    return {};
}

// Checks the way to the root and the root; *canonical is the root without symbolic links.
Problem checkRoot(const std::string& root, Owner owner, std::string* canonical) {
    std::string absolute = root.empty() ? "/" : root;
    if (absolute[0] != '/') {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) == nullptr) return failure(root, "cannot resolve");
        absolute = join(here, absolute);
    }
    // The way as given (its symbolic links included), then the way to where it leads.
    Problem problem = checkWay(absolute);
    if (problem) return problem;
    char* resolved = realpath(absolute.c_str(), nullptr);
    if (resolved == nullptr) return failure(root, "cannot resolve");
    *canonical = resolved;
    free(resolved);
    // The same path again only when links led elsewhere (every reader of a property comes here).
    if (*canonical != absolute) {
        problem = checkWay(*canonical);
        if (problem) return problem;
    }
    struct stat status;
    if (lstat(canonical->c_str(), &status) != 0) return failure(*canonical, "cannot inspect");
    return directoryProblem(*canonical, status, owner);
}

Problem walkBelow(const std::string& root, const std::string& relative, Owner owner, bool make, mode_t mode) {
    std::string canonical;
    const std::vector<std::string> parts = components(relative);
    Problem problem = checkRoot(root, parts.empty() ? owner : Owner::selfOrRoot, &canonical);
    if (problem) return problem;
    std::string path = canonical;
    for (size_t i = 0; i < parts.size(); ++i) {
        path = join(path, parts[i]);
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) {
            if (!make || errno != ENOENT) return failure(path, "cannot inspect");
            // Made here with the mode exactly; one made by someone else at the same moment is
            // checked like any existing one.
            if (mkdir(path.c_str(), mode) == 0) {
                const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                const bool moded = fd >= 0 && fchmod(fd, mode) == 0;
                if (fd >= 0) close(fd);
                if (!moded) return failure(path, "cannot set the mode of");
            } else if (errno != EEXIST) {
                return failure(path, "cannot create");
            }
            if (lstat(path.c_str(), &status) != 0) return failure(path, "cannot inspect");
        }
        problem = directoryProblem(path, status, i + 1 == parts.size() ? owner : Owner::selfOrRoot);
        if (problem) return problem;
    }
    return {};
}

}  // namespace

Problem checkDirectory(const std::string& root, const std::string& relative, Owner owner) {
    return walkBelow(root, relative, owner, false, 0);
}

Problem makeDirectory(const std::string& root, const std::string& relative, mode_t mode, Owner owner) {
    return walkBelow(root, relative, owner, true, mode);
}

}  // namespace devroot
