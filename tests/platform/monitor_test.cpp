// `service monitor`: a transaction made while it runs shows as one line, with its caller,
// interface, method, duration and status; it turns tracing on while it runs and back off after.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <cutils/properties.h>

#include "binder_test_service.h"
#include "device_fixture.h"
#include "process.h"
#include "service_fixture.h"

namespace {

using android::IBinder;
using android::Parcel;
using android::sp;
using kq::test::kEventTimeout;

// The service has to be registered and the AIDL file written before the monitor starts, and the
// monitor has to be running before the two calls. The failing call goes second, so once its status
// shows up, the echo line is expected in the output as well.
TEST(ServiceMonitor, ShowsACallMadeWhileItRuns) {
    kq::test::Device device;
    kq::test::ForkedService service("monitor.echo");
    ASSERT_TRUE(service.waitReady());
    // checkService looks the name up once and does not wait for it to be registered, so waitReady
    // has to succeed first.
    const sp<IBinder> proxy = android::defaultServiceManager()->checkService(service.name());
    ASSERT_NE(proxy, nullptr);
    // The first method of the interface is named from the AIDL files in the directory given.
    device.writeFile("/aidl/com/kq/test/ITransportTest.aidl",
                     "package com.kq.test;\n// a comment (with parentheses)\ninterface ITransportTest {\n"
                     "    /* echo(it) */ byte[] echo(in byte[] data);\n    void identity();\n}\n");

    kq::test::Process::Options options;
    options.argv = {kq::test::binaryPath("service"), "monitor", "--aidl", device.path("/aidl")};
    auto monitor = kq::test::Process::start(options);
    ASSERT_NE(monitor, nullptr);
    // Waiting for this line keeps the calls below from being made before the monitor is ready to
    // show them.
    ASSERT_TRUE(monitor->waitForOutput("service: monitoring", kEventTimeout)) << monitor->output();

    Parcel data;
    data.writeInt32(7);
    Parcel reply;
    ASSERT_EQ(proxy->transact(kq::test::ECHO, data, &reply), android::NO_ERROR);
    // This code has no name in the AIDL file, so its line is expected to show "code" and the
    // number, with the error as status.
    ASSERT_EQ(proxy->transact(kq::test::FAIL_AFTER_WRITE, data, &reply), android::BAD_TYPE);
    ASSERT_TRUE(monitor->waitForOutput("BAD_TYPE\n", kEventTimeout)) << monitor->output();
    // The test process makes the calls itself, so its own ids are the caller expected in both
    // lines.
    const std::string caller = "uid " + std::to_string(geteuid()) + " pid " + std::to_string(getpid());
    const std::regex echo("\\d\\d:\\d\\d:\\d\\d\\.\\d{6}  " + caller +
                          "  com\\.kq\\.test\\.ITransportTest echo  two-way  \\d+\\.\\d{3} ms  OK\r?\n");
    const std::regex failed(caller + "  com\\.kq\\.test\\.ITransportTest code " +
                            std::to_string(kq::test::FAIL_AFTER_WRITE) + "  two-way  \\d+\\.\\d{3} ms  BAD_TYPE");
    const std::string output = monitor->output();
    EXPECT_TRUE(std::regex_search(output, echo)) << output;
    EXPECT_TRUE(std::regex_search(output, failed)) << output;

    const int status = monitor->stop(SIGINT, kEventTimeout);
    // WIFEXITED is false for a process killed by a signal, so the monitor must handle SIGINT and
    // exit by itself with 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << monitor->output();
    char value[PROPERTY_VALUE_MAX];
    property_get("debug.kq.binder.trace", value, "");
    EXPECT_STREQ(value, "") << "the monitor leaves the property as it found it";
}

}  // namespace
