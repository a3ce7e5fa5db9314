// Directories under a device root that another user may have prepared. The platform and devsim
// create their state (sockets, the property store, the journal, mount points) only in directories
// that no other user can change: a user who can write a directory on the way can swap a symbolic
// link or a directory of their own into it, and so redirect what we create there.
#pragma once

#include <sys/types.h>

#include <string>

namespace devroot {

// Who may own the innermost directory of a check.
enum class Owner {
    self,        // exactly this process's effective user (a mount point)
    selfOrRoot,  // this process's effective user or root
    // Anyone: the directory above it is ours or root's and nobody else may write it, so only we
    // or root can have put it there or handed it over (a socket directory of a service's user).
    anyone,
};

// The outcome of a check: empty text when the directory can be trusted.
struct Problem {
    std::string text;  // one line that names the first path that fails and why
    int error = 0;     // ENOENT when a directory is missing, EPERM when one is not trusted, ...

    explicit operator bool() const { return !text.empty(); }
};

// Checks `relative` (a path below the device root such as "/run/binder", or "" for the root
// itself) as a place to create files in. The device root `root` (a host path; "/" on a device)
// is reached without any directory on the way that others may write, apart from sticky ones such
// as /tmp, where the next entry must still be ours or root's; the root and every directory below
// it down to `relative` are real directories (no symbolic links), owned by this user or root (the
// innermost as `owner` says), writable by neither group nor others.
Problem checkDirectory(const std::string& root, const std::string& relative, Owner owner);

// As checkDirectory, but makes the directories below the root that are missing first, each with
// exactly `mode` (whatever the umask).
Problem makeDirectory(const std::string& root, const std::string& relative, mode_t mode, Owner owner);

}  // namespace devroot
