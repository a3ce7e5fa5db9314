#include "log_line.h"

#include <time.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "utf8.h"

namespace logline {

namespace {

// Indexed by android_LogPriority.
constexpr char kPriorityLetters[] = {'?', '?', 'V', 'D', 'I', 'W', 'E', 'F', 'S'};

// The timestamp's shape; '0' stands for any digit.
constexpr char kTimeShape[] = "00-00 00:00:00.000";
constexpr size_t kTimeLength = sizeof kTimeShape - 1;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One or more spaces and then a decimal number that fits an int, from *at on.
bool parseId(std::string_view text, size_t* at, int* id) {
    size_t i = *at;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == *at || i == text.size() || !isDigit(text[i])) return false;
    long long value = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) return false;
    }
    *at = i;
    *id = static_cast<int>(value);
    return true;
}

}  // namespace

char priorityLetter(int priority) {
    if (priority < 0 || static_cast<size_t>(priority) >= sizeof kPriorityLetters) return '?';
    return kPriorityLetters[priority];
}

std::string timestamp() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    char text[32];
    const size_t length = strftime(text, sizeof text, "%m-%d %H:%M:%S", &local);
    snprintf(text + length, sizeof text - length, ".%03ld", now.tv_nsec / 1000000);
    return text;
}

std::string prefix(int pid, int tid, char priority, std::string_view tag, size_t tagWidth) {
    char ids[40];
    snprintf(ids, sizeof ids, " %5d %5d %c ", pid, tid, priority);
    std::string head = timestamp();
    head += ids;
    head += tag;
    if (tag.size() < tagWidth) head.append(tagWidth - tag.size(), ' ');
    head += ": ";
    return head;
}

bool parse(std::string_view text, Line* line) {
    if (text.size() < kTimeLength) return false;
    for (size_t i = 0; i < kTimeLength; ++i) {
        if (kTimeShape[i] == '0' ? !isDigit(text[i]) : text[i] != kTimeShape[i]) return false;
    }
    size_t at = kTimeLength;
    int pid = 0;
    int tid = 0;
    if (!parseId(text, &at, &pid) || !parseId(text, &at, &tid)) return false;
    if (at + 2 >= text.size() || text[at] != ' ' || text[at + 2] != ' ') return false;
    const char priority = text[at + 1];
    if (std::memchr(kPriorityLetters, priority, sizeof kPriorityLetters) == nullptr) return false;
    size_t tagBegin = at + 3;
    const size_t separator = text.find(": ", tagBegin);
    if (separator == std::string_view::npos) return false;
    while (tagBegin < separator && text[tagBegin] == ' ') ++tagBegin;
    size_t tagEnd = separator;
    while (tagEnd > tagBegin && text[tagEnd - 1] == ' ') --tagEnd;
    line->pid = pid;
    line->tid = tid;
    line->priority = priority;
    line->tag = std::string(text.substr(tagBegin, tagEnd - tagBegin));
    line->message = std::string(text.substr(separator + 2));
    return true;
}

std::string outputLine(int pid, std::string_view program, std::string_view text) {
    Line parsed;
    if (parse(text, &parsed)) return std::string(text);
    std::string line = prefix(pid, pid, 'I', program);
    utf8::appendLogEscaped(&line, text);
    return line;
}

}  // namespace logline
