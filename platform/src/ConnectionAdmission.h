// Which connections a server admits: a cap on all of them, a cap per uid, and a small reserve
// above the total cap for the uids the system itself calls with (root and system, 0 and 1000),
// so that a process full of others' connections still admits its system clients. Each uid stays
// within its own cap, reserve or not. Plain counting: the server locks around it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>

namespace android {
namespace transport {

class ConnectionAdmission {
public:
    struct Limits {
        size_t total;
        size_t perUid;
        size_t reserve;  // above `total`, for uids 0 and 1000 only
    };
    // connectionLimits() (Settings.h) gives the defaults, or what a test or a small device sets.

    enum class Refusal {
        NONE,
        TOTAL_CAP,        // the total is reached and the uid may not use the reserve
        RESERVE_USED_UP,  // the reserve is full too
        UID_CAP,          // the uid has its most
    };
    static constexpr int kRefusals = 4;
    static const char* nameOf(Refusal refusal);

    explicit ConnectionAdmission(const Limits& limits) : mLimits(limits) {}

    // Counts the connection of the process in, or says why not. The first refusal of each kind
    // since its cap was last reached is logged.
    bool admit(uid_t uid, pid_t pid) { return decide(uid, pid) == Refusal::NONE; }
    Refusal decide(uid_t uid, pid_t pid);
    // Counts an admitted connection out.
    void release(uid_t uid);

    const Limits& limits() const { return mLimits; }
    size_t open() const { return mOpen; }
    const std::map<uid_t, size_t>& perUid() const { return mPerUid; }
    uint64_t refused(Refusal refusal) const { return mRefused[static_cast<int>(refusal)]; }
    // Forgets every connection and count.
    void reset(const Limits& limits);

private:
    static bool mayUseReserve(uid_t uid) { return uid == 0 || uid == 1000; }

    Limits mLimits;
    size_t mOpen = 0;
    std::map<uid_t, size_t> mPerUid;
    uint64_t mRefused[kRefusals] = {};
    bool mTotalCapLogged = false;
    bool mReserveCapLogged = false;
    std::set<uid_t> mUidCapLogged;
};

}  // namespace transport
}  // namespace android
