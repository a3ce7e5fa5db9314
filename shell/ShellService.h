// ShellService: runs one shell command line at a time for privileged callers.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "IShellService.h"

namespace com {
namespace kq {
namespace shell {

class ShellService : public BnShellService {
public:
    ShellService();
    ~ShellService() override;

    // Creates the one service object and registers it with the service manager.
    static void instantiate();

    // Runs cmd with /bin/sh -c for a caller with uid 0 or 1000 and appends the first 1023 bytes
    // of its standard output (read until every writer has closed it, descendants of the shell
    // included) to *out as well-formed UTF-8 text; *result is the shell's termination status,
    // as pclose gives it. A call whose client has gone stops reading.
    android::binder::Status executeCommand(const android::String16& cmd,
                                           std::vector<android::String16>* out,
                                           int32_t* result) override;

private:
    // Held from after the caller check until the shell has ended, so commands run one after
    // another; descendants that keep the output open hold only their own call.
    std::mutex commandLock;
};

}  // namespace shell
}  // namespace kq
}  // namespace com
