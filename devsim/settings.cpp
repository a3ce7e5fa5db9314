/*
 * Turns environment variables into checked values through independent functions that share no
 * state and read the environment anew on each call. The parsers for owner, journal limit and shard
 * return false on text they reject, the first two after printing the reason, the last by handing
 * it back in a string. Owner and limit store their defaults before parsing, so an unset variable
 * and a rejected one both leave the default in place.
 */
#include "settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "journal.h"

namespace devsim {

namespace {

constexpr const char* kOwnerVariable = "DEVSIM_OWNER";
constexpr const char* kJournalLimitVariable = "DEVSIM_JOURNAL_LIMIT";

// Succeeds when the whole text is a decimal number: "4x" stops at the x and fails, though *value
// has been written by then.
bool numberFrom(const char* name, long* value) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    *value = strtol(text, &end, 10);
    return *end == '\0';
}

}  // namespace

bool ownerSetting(NodeOwner* owner) {
    owner->uid = getuid();
    owner->gid = getgid();
    const char* text = std::getenv(kOwnerVariable);
    if (text == nullptr || text[0] == '\0') return true;
    // Names are tried before numbers, so a user whose name is all digits wins over the uid.
    if (const struct passwd* user = getpwnam(text)) {
        owner->uid = user->pw_uid;
        owner->gid = user->pw_gid;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = strtoul(text, &end, 10);
    // The top value is excluded because, as (uid_t)-1, it tells chown to leave the owner
    // unchanged.
    bool valid = end != text && errno == 0 && uid < 0xFFFFFFFFul;
    unsigned long gid = uid;
    if (valid && *end == ':') {
        const char* group = end + 1;
        gid = strtoul(group, &end, 10);
        valid = end != group && errno == 0 && gid < 0xFFFFFFFFul;
    }
    // The sign needs its own test since strtoul accepts "-1" and wraps it to a large positive
    // number.
    if (!valid || *end != '\0' || text[0] == '-') {
        fprintf(stderr, "devsim: %s=%s: not a user, a uid or uid:gid\n", kOwnerVariable, text);
        return false;
    }
    owner->uid = static_cast<uid_t>(uid);
    owner->gid = static_cast<gid_t>(gid);
    return true;
}

bool journalLimitSetting(uint64_t* limit) {
    *limit = Journal::kDefaultLimit;
    const char* text = std::getenv(kJournalLimitVariable);
    if (text == nullptr || text[0] == '\0') return true;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    unsigned shift = 0;
    if (end != text && *end != '\0' && end[1] == '\0') {
        const char* unit = strchr("kMG", *end);
        if (unit != nullptr) {
            // The position in "kMG" gives the power of 1024: for "64M", M is at 1, so the shift is
            // 20 and the limit 67108864.
            shift = 10 * static_cast<unsigned>(unit - "kMG" + 1);
            ++end;
        }
    }
    // Shifting by one bit more than the suffix needs keeps the result below 2^63.
    if (end == text || *end != '\0' || errno != 0 || value == 0 || text[0] == '-' || value > (~0ull >> (shift + 1))) {
        fprintf(stderr, "devsim: %s=%s: not a size in bytes (k, M, G allowed)\n", kJournalLimitVariable, text);
        return false;
    }
    *limit = value << shift;
    return true;
}

std::string notifySocketSetting() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    return name != nullptr ? name : "";
}

std::string temporaryDirectory() {
    const char* tmp = getenv("TMPDIR");
    return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}

bool shardSetting(long* k, long* n, std::string* why) {
    long index = 0;
    long total = 0;
    const auto fits = [&](const std::string& from, long shard, long shards) {
        *k = shard;
        *n = shards;
        if (shards >= 1 && shard >= 1 && shard <= shards) return true;
        *why = from + " give no shard of " + std::to_string(shards);
        return false;
    };
    if (numberFrom("JOB_COMPLETION_INDEX", &index)) {
        if (!numberFrom("FLEET_SHARDS", &total)) {
            *why = "JOB_COMPLETION_INDEX is set but FLEET_SHARDS (the Job's completions) is not";
            return false;
        }
        // Completion indexes count from 0 and shards from 1: index 3 of 8 becomes shard 4/8.
        return fits("JOB_COMPLETION_INDEX and FLEET_SHARDS", index + 1, total);
    }
    // Unlike the other pairs, half of this one is no error; the search goes on to FLEET_SHARD.
    if (numberFrom("CI_NODE_INDEX", &index) && numberFrom("CI_NODE_TOTAL", &total)) {
        return fits("CI_NODE_INDEX and CI_NODE_TOTAL", index, total);
    }
    if (numberFrom("FLEET_SHARD", &index)) {
        if (!numberFrom("FLEET_SHARDS", &total)) {
            *why = "FLEET_SHARD is set but FLEET_SHARDS is not";
            return false;
        }
        return fits("FLEET_SHARD and FLEET_SHARDS", index, total);
    }
    *k = 1;
    *n = 1;
    return true;
}

}  // namespace devsim
