/*
 * Translates between errno values and their names by searching one table in both directions, so
 * the two cannot disagree.
 */
#include "errno_names.h"

#include <cerrno>

namespace devsim {

namespace {

const struct {
    int error;
    const char* name;
} kErrnoNames[] = {
    {EPERM, "EPERM"},     {ENOENT, "ENOENT"},       {ESRCH, "ESRCH"},         {EINTR, "EINTR"},
    {EIO, "EIO"},         {ENXIO, "ENXIO"},         {E2BIG, "E2BIG"},         {EAGAIN, "EAGAIN"},
    {ENOMEM, "ENOMEM"},   {EACCES, "EACCES"},       {EFAULT, "EFAULT"},       {EBUSY, "EBUSY"},
    {EEXIST, "EEXIST"},   {ENODEV, "ENODEV"},       {ENOTDIR, "ENOTDIR"},     {EISDIR, "EISDIR"},
    {EINVAL, "EINVAL"},   {ENFILE, "ENFILE"},       {EMFILE, "EMFILE"},       {ENOTTY, "ENOTTY"},
    {ENOSPC, "ENOSPC"},   {EROFS, "EROFS"},         {ENOSYS, "ENOSYS"},       {ETIMEDOUT, "ETIMEDOUT"},
    {ENOTCONN, "ENOTCONN"}, {EOPNOTSUPP, "EOPNOTSUPP"}, {EREMOTEIO, "EREMOTEIO"},
};

}  // namespace

// A value outside the table comes back as decimal text, which errnoByName does not read back.
std::string errnoName(int error) {
    for (const auto& entry : kErrnoNames) {
        if (entry.error == error) return entry.name;
    }
    return std::to_string(error);
}

// The match is exact and case-sensitive. 0 can stand for an unknown name because no table entry
// has that value.
int errnoByName(std::string_view name) {
    for (const auto& entry : kErrnoNames) {
        if (name == entry.name) return entry.error;
    }
    return 0;
}

}  // namespace devsim
