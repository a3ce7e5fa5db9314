// devsim's settings from the environment, all read here; the command line stays the one of a
// device's daemon (the README's settings table lists every variable).
#pragma once

#include <cstdint>
#include <string>

#include "filesystem.h"

namespace devsim {

// DEVSIM_OWNER, who owns the attributes and bus nodes: "<user>", "<uid>" or "<uid>:<gid>" (a
// name or a lone uid takes that user's group, or the uid as gid); unset or empty, the user who
// started devsim. False, with the reason on standard error, for anything else.
bool ownerSetting(NodeOwner* owner);

// DEVSIM_JOURNAL_LIMIT, the size at which the journal rotates: bytes, or with a k, M or G suffix
// (1024-based); unset or empty, 64 MiB. False, with the reason on standard error, for anything
// else.
bool journalLimitSetting(uint64_t* limit);

// NOTIFY_SOCKET, where the service manager waits for devsim's readiness; empty when unset.
std::string notifySocketSetting();

// TMPDIR, else /tmp: where `devsim run` makes the device roots of its own.
std::string temporaryDirectory();

// The shard K of N of a fleet that this machine runs, from the variables that CI matrices and
// Indexed Jobs set: JOB_COMPLETION_INDEX (from 0) with FLEET_SHARDS, CI_NODE_INDEX (from 1)
// with CI_NODE_TOTAL, FLEET_SHARD (from 1) with FLEET_SHARDS. Neither: the whole matrix, 1/1.
// False, with the reason in *why, when they give no shard.
bool shardSetting(long* k, long* n, std::string* why);

}  // namespace devsim
