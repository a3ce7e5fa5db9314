// The settings of the tests and benchmarks from the environment, all read here (the README's
// settings table lists them); each has a default that a plain `ctest` in the build tree needs.
#pragma once

#include <string>

namespace kq::test {

// KQ_BUILD_DIR, else the tree this harness was built in: whose programs the tests run.
std::string buildDir();
// KQ_SOURCE_DIR, else the checkout this harness was built from: its vendor samples and docs.
std::string sourceDir();
// <build>/bin/<name>
std::string binaryPath(const std::string& name);
// True under CI=true, where a missing facility is a failure rather than a skip.
bool inCi();
// TMPDIR, else /tmp: where the device roots of the tests go (scripts/test.sh sets one per run).
std::string temporaryDirectory();
// KQ_ABUSE_SEED, which repeats one run of the transport abuse test; else a new seed.
unsigned abuseSeed();

}  // namespace kq::test
