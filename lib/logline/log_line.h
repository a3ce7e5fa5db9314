// The log line of the host programs: "MM-DD HH:MM:SS.mmm  PID  TID P TAG     : message", logcat's
// threadtime format. The platform log writes it, host_init and devsim's scenario runner write the
// services' plain output in it, and they and the tests read it back; all of them use this one
// definition, so that a line one of them writes is a line the others read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace logline {

// The tag is padded with spaces to this width; a longer tag is never cut.
constexpr size_t kTagWidth = 8;

// The letter of an android_LogPriority: V, D, I, W, E, F and S for 2 (verbose) to 8 (silent), '?'
// for any other value.
char priorityLetter(int priority);

// "MM-DD HH:MM:SS.mmm" of the current time, in local time.
std::string timestamp();

// What comes before the message: "MM-DD HH:MM:SS.mmm %5d %5d P TAG     : " of the current time,
// the ids, the priority letter and the tag padded to tagWidth.
std::string prefix(int pid, int tid, char priority, std::string_view tag, size_t tagWidth = kTagWidth);

struct Line {
    int pid = 0;
    int tid = 0;
    char priority = '?';
    std::string tag;
    std::string message;
};

// Reads one line (without its newline): the timestamp, one or more spaces before each id, one
// space, a priority letter that priorityLetter gives, one space, the tag (spaces around it left
// out) up to the first ": ", and the message after it. False, with *line untouched, for any other
// text.
bool parse(std::string_view text, Line* line);

// A line of a program's plain output (without its newline) as the device's log takes it: a log
// line stays as it is; any other text becomes an I line of the program, its control characters
// escaped as the platform log escapes them, so that output cannot act on the terminal that shows
// the log or forge a line of its own.
std::string outputLine(int pid, std::string_view program, std::string_view text);

}  // namespace logline
