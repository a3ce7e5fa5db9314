// The platform runtime's settings from the environment, all read here (the README's settings
// table lists them). Tests and small devices set them; a device runs with the defaults.
#pragma once

#include <chrono>

#include "ConnectionAdmission.h"

namespace android {
namespace transport {

// How long the records after the first of one message may take to arrive, and how long a
// server's reply may wait for the client to take it: 2 s, or the milliseconds that
// KQ_BINDER_MESSAGE_TIME_LIMIT_MS gives, at most a day. Read once, at the first use in the
// process; tests that hold slow peers on purpose set it beyond their own length before that.
std::chrono::milliseconds messageTimeLimit();

// The connection caps of a server: 4096 in all, 256 per uid and a reserve of 64, or what
// KQ_BINDER_CONNECTION_LIMITS ("total,perUid,reserve") gives. Read each time it is asked: when
// the server starts, and again in a forked child, which serves afresh.
ConnectionAdmission::Limits connectionLimits();

}  // namespace transport
}  // namespace android
