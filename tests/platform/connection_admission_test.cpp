// Connection admission over tables of arrivals and departures: the total cap, the cap per uid,
// and the reserve above the total that only uids 0 and 1000 may use, each within its own cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConnectionAdmission.h"

namespace {

using android::transport::ConnectionAdmission;
using Refusal = ConnectionAdmission::Refusal;

struct Arrival {
    bool leaves;  // a connection of the uid closes instead
    uid_t uid;
    Refusal expect;
};

struct AdmissionCase {
    const char* name;
    ConnectionAdmission::Limits limits;
    std::vector<Arrival> arrivals;
};

constexpr bool COMES = false;
constexpr bool LEAVES = true;

const AdmissionCase kCases[] = {
    {"AUidStopsAtItsCap", {8, 2, 2},
     {{COMES, 10001, Refusal::NONE}, {COMES, 10001, Refusal::NONE}, {COMES, 10001, Refusal::UID_CAP},
      {LEAVES, 10001, Refusal::NONE}, {COMES, 10001, Refusal::NONE}}},
    // The total is full of application uids: uid 2000 and others are refused, root and system
    // get the reserve, and no more once it is used up.
    {"TheReserveIsForRootAndSystemOnly", {4, 2, 2},
     {{COMES, 10001, Refusal::NONE}, {COMES, 10001, Refusal::NONE}, {COMES, 10002, Refusal::NONE},
      {COMES, 10002, Refusal::NONE}, {COMES, 10003, Refusal::TOTAL_CAP}, {COMES, 2000, Refusal::TOTAL_CAP},
      {COMES, 1000, Refusal::NONE}, {COMES, 0, Refusal::NONE}, {COMES, 0, Refusal::RESERVE_USED_UP},
      {LEAVES, 10001, Refusal::NONE}, {COMES, 2000, Refusal::TOTAL_CAP}, {COMES, 1000, Refusal::NONE}}},
    {"TheReserveKeepsEachUidWithinItsCap", {2, 1, 4},
     {{COMES, 10001, Refusal::NONE}, {COMES, 10002, Refusal::NONE}, {COMES, 1000, Refusal::NONE},
      {COMES, 1000, Refusal::UID_CAP}, {COMES, 0, Refusal::NONE}, {COMES, 0, Refusal::UID_CAP}}},
};

class Admission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(Admission, FollowsTheTable) {
    const AdmissionCase& test = GetParam();
    ConnectionAdmission admission(test.limits);
    size_t open = 0;
    uint64_t refused[ConnectionAdmission::kRefusals] = {};
    for (size_t i = 0; i < test.arrivals.size(); ++i) {
        const Arrival& arrival = test.arrivals[i];
        SCOPED_TRACE("arrival " + std::to_string(i) + " of uid " + std::to_string(arrival.uid));
        if (arrival.leaves) {
            admission.release(arrival.uid);
            --open;
        } else {
            const Refusal refusal = admission.decide(arrival.uid, 1);
            EXPECT_EQ(refusal, arrival.expect) << ConnectionAdmission::nameOf(refusal);
            open += refusal == Refusal::NONE;
            ++refused[static_cast<int>(refusal)];
        }
        EXPECT_EQ(admission.open(), open);
    }
    for (int kind = 1; kind < ConnectionAdmission::kRefusals; ++kind) {
        EXPECT_EQ(admission.refused(static_cast<Refusal>(kind)), refused[kind]);
    }
    size_t perUid = 0;
    for (const auto& entry : admission.perUid()) perUid += entry.second;
    EXPECT_EQ(perUid, open);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, Admission, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AdmissionCase>& info) { return std::string(info.param.name); });

}  // namespace
