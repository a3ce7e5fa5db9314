// Transaction events of the runtime, for `devsim trace` and `service monitor`.
//
// While the property debug.kq.binder.trace is true, every transaction this process serves or
// sends is written, when it ends, as one JSON line to <root>/run/trace/<pid>.jsonl:
//   {"ts":1767405604123456,"dur":180,"side":"server","pid":4242,"tid":4250,
//    "interface":"kq.hardware.rgbleds.IRgbLedsService","code":2,"oneway":false,
//    "uid":1000,"callerPid":4300,"status":0}
// ts is the wall time (microseconds since the Unix epoch) the transaction began, dur its length
// in microseconds; pid/tid the thread that served or sent it; uid/callerPid the calling process
// (on the client side: itself). A client line has "service" (the name it was looked up by) and
// "interface" only when the proxy has learnt its descriptor. Each line is one write() with
// O_APPEND, so readers see whole lines; a file that reaches kFileLimit bytes is renamed to
// <pid>.jsonl.1 (replacing an older one) and begun anew, so a process keeps at most twice that.
//
// The property is read at most once every kRecheckMillis (on the coarse monotonic clock), so
// a transaction with tracing off costs one clock read and a compare; a change takes effect
// within that time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <binder/IBinder.h>
#include <utils/Errors.h>
#include <utils/String16.h>

namespace android {
namespace trace {

constexpr char kProperty[] = "debug.kq.binder.trace";
constexpr int64_t kRecheckMillis = 200;
constexpr size_t kFileLimit = 4 << 20;

// Whether transactions are traced now (the property as last read).
bool enabled();
// Wall time in microseconds since the Unix epoch.
int64_t nowMicros();

// A transaction this process served for (uid, callerPid), begun at `start`.
void served(const sp<IBinder>& binder, uint32_t code, uint32_t flags, uid_t uid, pid_t callerPid, int64_t start,
            status_t status);
// A transaction this process sent to the service, begun at `start`; `descriptor` may be null.
void sent(const String16& service, const String16* descriptor, uint32_t code, uint32_t flags, int64_t start,
          status_t status);

}  // namespace trace
}  // namespace android
