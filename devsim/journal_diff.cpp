/*
 * Loads two journals into memory, keeps the entries of the wanted kinds and walks both lists in
 * step until a pair differs. runJournalDiff() drives the other functions and turns their results
 * into an exit status. Entries are compared through comparableEntry(), but a difference is printed
 * with the full entries, so seq and time can still be used to find them in the files.
 */
#include "journal_diff.h"

#include <cstdio>
#include <fstream>

namespace devsim {

bool readJournalFile(const std::string& path, std::vector<nlohmann::json>* entries, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = path + ": cannot read it";
        return false;
    }
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.empty()) continue;
        nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        // Parsing without exceptions gives a discarded value for bad syntax, which is no object
        // either, so this test catches both cases. Entries read before the bad line stay in the
        // vector.
        if (!entry.is_object()) {
            *why = path + ":" + std::to_string(number) + ": not a journal entry";
            return false;
        }
        entries->push_back(std::move(entry));
    }
    return true;
}

nlohmann::json comparableEntry(const nlohmann::json& entry) {
    nlohmann::json result = entry;
    // Only top-level keys are dropped, and a missing one is ignored; a "time" inside a nested
    // object is still compared.
    for (const char* key : {"seq", "pid", "tid", "time"}) result.erase(key);
    return result;
}

std::vector<nlohmann::json> entriesOfKinds(const std::vector<nlohmann::json>& entries,
                                           const std::vector<std::string>& kinds) {
    std::vector<nlohmann::json> result;
    for (const nlohmann::json& entry : entries) {
        bool wanted = kinds.empty();
        for (const std::string& kind : kinds) wanted = wanted || entry.value("kind", "") == kind;
        if (wanted) result.push_back(entry);
    }
    return result;
}

std::string journalDifference(const std::vector<nlohmann::json>& a, const std::vector<nlohmann::json>& b,
                              const std::string& nameA, const std::string& nameB) {
    const auto shown = [](const std::vector<nlohmann::json>& entries, size_t i) {
        return i < entries.size() ? entries[i].dump() : std::string("(no more entries)");
    };
    // Runs to the longer length, so a surplus entry is a difference: with 3 entries against 2,
    // entry 3 differs and the short side shows "(no more entries)". The number counts entries
    // after the choice of kinds, not lines of the file.
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i < a.size() && i < b.size() && comparableEntry(a[i]) == comparableEntry(b[i])) continue;
        return "entry " + std::to_string(i + 1) + " differs (seq, pid, tid and time left out):\n  " + nameA + ": " +
               shown(a, i) + "\n  " + nameB + ": " + shown(b, i) + "\n";
    }
    return "";
}

int runJournalDiff(const std::string& a, const std::string& b, const std::vector<std::string>& kinds) {
    std::vector<nlohmann::json> first;
    std::vector<nlohmann::json> second;
    std::string why;
    // The second file is not read when the first fails, so the reason belongs to the first bad
    // file.
    if (!readJournalFile(a, &first, &why) || !readJournalFile(b, &second, &why)) {
        fprintf(stderr, "devsim diff: %s\n", why.c_str());
        return 2;
    }
    const std::string difference = journalDifference(entriesOfKinds(first, kinds), entriesOfKinds(second, kinds), a, b);
    if (difference.empty()) return 0;
    fputs(difference.c_str(), stdout);
    return 1;
}

}  // namespace devsim
