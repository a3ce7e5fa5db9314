// Journals compared as golden files: two journals are the same when their entries are, in order,
// leaving out what differs from run to run (the sequence numbers, the pids and tids, the times).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace devsim {

// The entries of a journal file (JSON Lines); false with the reason when it cannot be read or a
// line is no JSON object.
bool readJournalFile(const std::string& path, std::vector<nlohmann::json>* entries, std::string* why);
// The entry without "seq", "pid" and "time".
nlohmann::json comparableEntry(const nlohmann::json& entry);
// Entries of the given kinds only (all of them for an empty list).
std::vector<nlohmann::json> entriesOfKinds(const std::vector<nlohmann::json>& entries,
                                           const std::vector<std::string>& kinds);
// Empty when the two are the same; else the first difference, with the entries on both sides.
std::string journalDifference(const std::vector<nlohmann::json>& a, const std::vector<nlohmann::json>& b,
                              const std::string& nameA = "A", const std::string& nameB = "B");

// `devsim diff A B [--kind K]...`: 0 same, 1 different (the difference on standard output), 2 when
// a file cannot be read.
int runJournalDiff(const std::string& a, const std::string& b, const std::vector<std::string>& kinds);

}  // namespace devsim
