// The generated client proxies on the host platform, against a local stub: how a reply's status
// and out values reach the caller, and the default implementation that a proxy falls back to
// when the other side does not know the transaction.
#include <memory>
#include <string>
#include <vector>

#include <binder/Binder.h>
#include <binder/Status.h>
#include <com/kq/shell/BnShellService.h>
#include <com/kq/shell/BpShellService.h>
#include <gtest/gtest.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "fake_services.h"

namespace kq::test {
namespace {

using android::sp;
using android::String16;
using android::binder::Status;
using com::kq::shell::BnShellService;
using com::kq::shell::BpShellService;
using com::kq::shell::IShellService;

TEST(GeneratedProxy, HandsBackResultOutputAndStatus) {
    CallLog calls;
    const sp<BpShellService> proxy = new BpShellService(new FakeShell<BnShellService>(&calls));
    std::vector<String16> output;
    int32_t result = 0;

    ASSERT_TRUE(proxy->executeCommand(String16("abc"), &output, &result).isOk());
    EXPECT_EQ(result, 3 * 256);
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(narrow(output[0]), "cba");

    // A failed transaction comes back as its status code; an exception with its message.
    const Status failed = proxy->executeCommand(String16("status:3"), &output, &result);
    EXPECT_EQ(failed.exceptionCode(), Status::EX_TRANSACTION_FAILED);
    EXPECT_EQ(failed.transactionError(), -1);
    const Status exception = proxy->executeCommand(String16("status:1"), &output, &result);
    EXPECT_EQ(exception.exceptionCode(), Status::EX_ILLEGAL_STATE);
    EXPECT_EQ(std::string(exception.exceptionMessage().string()), "no chip");
    EXPECT_EQ(calls.size(), 3u);
}

// Answers every code with UNKNOWN_TRANSACTION, as a service of an older interface would.
class Unknowing : public android::BBinder {};

TEST(GeneratedProxy, FallsBackToTheDefaultImplementationOnAnUnknownTransaction) {
    const sp<BpShellService> proxy = new BpShellService(new Unknowing());
    std::vector<String16> output;
    int32_t result = 0;
    EXPECT_EQ(proxy->executeCommand(String16("abc"), &output, &result).transactionError(),
              android::UNKNOWN_TRANSACTION);

    CallLog calls;
    EXPECT_FALSE(IShellService::setDefaultImpl(nullptr));
    ASSERT_TRUE(IShellService::setDefaultImpl(std::make_unique<FakeShell<BnShellService>>(&calls)));
    EXPECT_FALSE(IShellService::setDefaultImpl(std::make_unique<FakeShell<BnShellService>>(&calls)))
            << "set once per process";
    ASSERT_TRUE(proxy->executeCommand(String16("abc"), &output, &result).isOk());
    EXPECT_EQ(calls, CallLog{"executeCommand abc"});
    EXPECT_EQ(result, 3 * 256);
}

}  // namespace
}  // namespace kq::test
