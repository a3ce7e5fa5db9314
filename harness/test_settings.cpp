#include "test_settings.h"

#include <cstdlib>
#include <random>

namespace kq::test {

namespace {

std::string envOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

}  // namespace

std::string buildDir() { return envOr("KQ_BUILD_DIR", KQ_BUILD_DIR); }
std::string sourceDir() { return envOr("KQ_SOURCE_DIR", KQ_SOURCE_DIR); }
std::string binaryPath(const std::string& name) { return buildDir() + "/bin/" + name; }
bool inCi() { return envOr("CI", "") == "true"; }
std::string temporaryDirectory() { return envOr("TMPDIR", "/tmp"); }

unsigned abuseSeed() {
    const char* fixed = std::getenv("KQ_ABUSE_SEED");
    if (fixed != nullptr && fixed[0] != '\0') return static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
    return std::random_device()();
}

}  // namespace kq::test
