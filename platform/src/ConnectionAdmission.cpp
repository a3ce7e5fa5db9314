#define LOG_TAG "binder"

#include "ConnectionAdmission.h"

#include <log/log.h>

namespace android {
namespace transport {

const char* ConnectionAdmission::nameOf(Refusal refusal) {
    switch (refusal) {
        case Refusal::NONE: return "none";
        case Refusal::TOTAL_CAP: return "total_cap";
        case Refusal::RESERVE_USED_UP: return "reserve_used_up";
        case Refusal::UID_CAP: return "uid_cap";
    }
    return "?";
}

ConnectionAdmission::Refusal ConnectionAdmission::decide(uid_t uid, pid_t pid) {
    Refusal refusal = Refusal::NONE;
    if (mOpen >= mLimits.total && !mayUseReserve(uid)) {
        if (!mTotalCapLogged) {
            ALOGW("refusing connections: %zu open, the most this process serves; %zu more for uids 0 and 1000",
                  mOpen, mLimits.reserve);
        }
        mTotalCapLogged = true;
        refusal = Refusal::TOTAL_CAP;
    } else if (mOpen >= mLimits.total + mLimits.reserve) {
        if (!mReserveCapLogged) {
            ALOGW("refusing connections of system uids too: %zu open, the reserve is used up", mOpen);
        }
        mReserveCapLogged = true;
        refusal = Refusal::RESERVE_USED_UP;
    } else {
        const auto entry = mPerUid.find(uid);
        if (entry != mPerUid.end() && entry->second >= mLimits.perUid) {
            if (mUidCapLogged.insert(uid).second) {
                ALOGW("refusing connections of uid %d (pid %d): %zu open, the most per uid", static_cast<int>(uid),
                      static_cast<int>(pid), entry->second);
            }
            refusal = Refusal::UID_CAP;
        }
    }
    if (refusal != Refusal::NONE) {
        ++mRefused[static_cast<int>(refusal)];
        return refusal;
    }
    ++mPerUid[uid];
    ++mOpen;
    return refusal;
}

void ConnectionAdmission::release(uid_t uid) {
    const auto entry = mPerUid.find(uid);
    if (entry != mPerUid.end()) {
        if (--entry->second < mLimits.perUid) mUidCapLogged.erase(uid);
        if (entry->second == 0) mPerUid.erase(entry);
    }
    --mOpen;
    if (mOpen < mLimits.total) mTotalCapLogged = false;
    if (mOpen < mLimits.total + mLimits.reserve) mReserveCapLogged = false;
}

void ConnectionAdmission::reset(const Limits& limits) {
    mLimits = limits;
    mOpen = 0;
    mPerUid.clear();
    for (uint64_t& count : mRefused) count = 0;
    mTotalCapLogged = false;
    mReserveCapLogged = false;
    mUidCapLogged.clear();
}

}  // namespace transport
}  // namespace android
