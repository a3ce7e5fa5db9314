/*
 * Checks the text that the Android log calls write to standard error, and that logline reads it
 * back. Standard error belongs to the whole process, so captureStderr runs the logging in a forked
 * child and returns the lines with the child's pid, from which the tests build the prefix they
 * expect. messageOf strips that prefix or returns a marker that makes the comparison fail. One
 * table of priorities serves both the writing and the parsing tests, and the last test has several
 * processes and threads log at once.
 */
#include <android/log.h>
#include <log/log.h>

#include <gtest/gtest.h>
#include <log_line.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// When no pipe could be made, pid stays -1 and lines stays empty, which the tests notice by their
// line counts or contents.
struct Captured {
    pid_t pid = -1;
    std::vector<std::string> lines;
};

// Runs body in a child process whose standard error is a pipe and returns what it wrote.
Captured captureStderr(const std::function<void()>& body) {
    Captured captured;
    int fds[2];
    if (pipe(fds) != 0) return captured;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Done after the fork, so the parent's own standard error stays where it was.
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        body();
        // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
        // whose contents would otherwise come out twice.
        _exit(0);
    }
    // The read loop below ends when no write end is left open, so the parent has to give up its
    // own first.
    close(fds[1]);
    std::string output;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Comes after the pipe is drained: a child that fills the pipe blocks until someone reads, and
    // waiting for it first would hang both.
    waitpid(pid, &status, 0);
    captured.pid = pid;
    // getline takes a newline as the end of a line, so the last one adds no empty entry, while an
    // empty line in between is kept.
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) captured.lines.push_back(line);
    return captured;
}

// The fixed-width part after the time: " %5d %5d %c %-8s: ".
std::string middle(pid_t pid, pid_t tid, char priority, const char* tag) {
    // The widths are minimums: pid 123 becomes two blanks and 123, tag T gets seven blanks after
    // it, and a longer number or tag is printed whole.
    char text[256];
    std::snprintf(text, sizeof text, " %5d %5d %c %-8s: ", static_cast<int>(pid), static_cast<int>(tid), priority, tag);
    return text;
}

// "MM-DD HH:MM:SS.mmm" at the start of the line ('0' stands for any digit).
bool startsWithTimestamp(const std::string& line) {
    // The shape is 18 characters long, which is the offset 18 where the tests cut a line to get at
    // what follows the time.
    static const std::string shape = "00-00 00:00:00.000";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        // A character other than '0' in the shape must match exactly, so position 2 has to be a
        // dash.
        if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

// A number right-aligned in five columns, built without printf.
std::string rightAligned5(int value) {
    const std::string digits = std::to_string(value);
    // 77 gets three blanks in front. The size check also keeps 5 - digits.size() from wrapping
    // around, as it is unsigned.
    return digits.size() >= 5 ? digits : std::string(5 - digits.size(), ' ') + digits;
}

// The message of a line whose prefix is exactly the one expected, or "<bad prefix>".
std::string messageOf(const std::string& line, const std::string& expectedMiddle) {
    // This check comes first because it guarantees the 18 characters that compare needs; a start
    // position past the end would throw.
    if (!startsWithTimestamp(line)) return "<bad prefix>";
    if (line.compare(18, expectedMiddle.size(), expectedMiddle) != 0) return "<bad prefix>";
    return line.substr(18 + expectedMiddle.size());
}

// The name becomes part of the test's name, so it has to be unique and made of letters and digits.
// lines holds what is expected after the prefix is removed.
struct SplitCase {
    const char* name;
    const char* message;
    std::vector<std::string> lines;
};

// A newline ends a piece: "abc\n" gives one line, "abc\n\n" a second, empty one, and an empty
// message still gives a line. A doubled backslash in the expected text stands for the visible
// characters of an escape, so byte 0x1b is shown as the four characters \x1b. Literals such as
// "\x9b" "2J" are written in two parts because a hex escape would otherwise take in the digit 2.
const SplitCase kSplitCases[] = {
    {"Plain", "service started", {"service started"}},
    {"Embedded", "a\nb", {"a", "b"}},
    {"OneTrailingNewline", "abc\n", {"abc"}},
    {"TwoTrailingNewlines", "abc\n\n", {"abc", ""}},
    {"Empty", "", {""}},
    {"OnlyNewline", "\n", {""}},
    {"LeadingNewline", "\nx", {"", "x"}},
    // Control bytes from a caller's text never reach the terminal raw; tab and UTF-8 pass.
    {"TitleSequence", "path \x1b]0;owned\x07 end", {"path \\x1b]0;owned\\x07 end"}},
    {"ClearScreen", "\x1b[2J", {"\\x1b[2J"}},
    {"CarriageReturnForgesNoLine", "ok\r01-01 00:00:00.000  1  1 E ShellService: fake",
     {"ok\\x0d01-01 00:00:00.000  1  1 E ShellService: fake"}},
    {"EveryOtherC0Byte", "\x01\x08\x0b\x0c\x1f", {"\\x01\\x08\\x0b\\x0c\\x1f"}},
    {"TabAndUtf8Kept", "a\tb \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", {"a\tb \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}},
    {"Delete", "rm\x7f\x7f -rf", {"rm\\x7f\\x7f -rf"}},
    // C1 controls: as UTF-8 (CSI is U+009B) and as the raw bytes that 8-bit terminals obey.
    {"C1ControlsAsUtf8", "\xc2\x80 \xc2\x9b" "2J \xc2\x9f", {"\\xc2\\x80 \\xc2\\x9b" "2J \\xc2\\x9f"}},
    {"RawC1Bytes", "\x9b" "2J \x80\x9f", {"\\x9b" "2J \\x80\\x9f"}},
    // Bytes 0x80-0x9F inside other characters, the characters around U+0080-U+009F, and other
    // bytes that are not UTF-8 pass as they are.
    {"ContinuationBytesOfOtherCharactersKept", "\xc2\xa0 \xc3\x80 \xe2\x80\x9c \xf0\x9f\x92\x9b",
     {"\xc2\xa0 \xc3\x80 \xe2\x80\x9c \xf0\x9f\x92\x9b"}},
    {"OtherInvalidBytesKept", "\xff \xc3 \xc2", {"\xff \xc3 \xc2"}},
    {"LoneC2BeforeAControl", "\xc2\x1b", {"\xc2\\x1b"}},
    {"EscapeBeforeNewline", "a\x1b\nb", {"a\\x1b", "b"}},
};

class LogSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(LogSplit, EachPieceHasTheFullPrefix) {
    const SplitCase& c = GetParam();
    const Captured captured = captureStderr([&] { __android_log_print(ANDROID_LOG_INFO, "rgbLedsService", "%s", c.message); });
    // The child logs from its main thread, whose tid equals its pid, so the same number fills both
    // columns.
    const std::string expected = middle(captured.pid, captured.pid, 'I', "rgbLedsService");
    std::vector<std::string> messages;
    for (const std::string& line : captured.lines) messages.push_back(messageOf(line, expected));
    // Comparing the whole vectors checks the number and order of the pieces too, and a wrong
    // prefix on any of them shows up as the marker.
    EXPECT_EQ(messages, c.lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogSplit, testing::ValuesIn(kSplitCases),
                         [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// Each priority with the letter the log shows for it, and tags short, long and absent.
struct PriorityCase {
    int priority;
    // nullptr logs without a tag, and the tag column is then expected to be eight blanks.
    const char* tag;
    char letter;
    const char* shownTag;
};
// Values outside the enumeration, 42 and -1, share the '?' of UNKNOWN and DEFAULT.
// HardwareInfoService is longer than the eight columns and has to appear uncut.
const std::vector<PriorityCase> kPriorityCases = {
    {ANDROID_LOG_UNKNOWN, "T", '?', "T"},     {ANDROID_LOG_DEFAULT, "T", '?', "T"},
    {ANDROID_LOG_VERBOSE, "T", 'V', "T"},     {ANDROID_LOG_DEBUG, "T", 'D', "T"},
    {ANDROID_LOG_INFO, "Shell", 'I', "Shell"}, {ANDROID_LOG_WARN, "T", 'W', "T"},
    {ANDROID_LOG_ERROR, "HardwareInfoService", 'E', "HardwareInfoService"},
    {ANDROID_LOG_FATAL, "T", 'F', "T"},       {ANDROID_LOG_SILENT, "T", 'S', "T"},
    {42, "T", '?', "T"},                       {-1, "T", '?', "T"},
    {ANDROID_LOG_INFO, nullptr, 'I', ""},
};

// Logs the table from top to bottom in one child, so line i belongs to case i. The message repeats
// the priority, such as m42 or m-1, which ties a line to its case.
Captured logEachPriorityCase() {
    return captureStderr([] {
        for (const PriorityCase& c : kPriorityCases) __android_log_print(c.priority, c.tag, "m%d", c.priority);
    });
}

TEST(LogFormat, PriorityLettersAndTagPadding) {
    const std::vector<PriorityCase>& cases = kPriorityCases;
    const Captured captured = logEachPriorityCase();
    // An ASSERT, because the loop below indexes the captured lines by the table's positions.
    ASSERT_EQ(captured.lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string expected = middle(captured.pid, captured.pid, cases[i].letter, cases[i].shownTag);
        EXPECT_EQ(messageOf(captured.lines[i], expected), "m" + std::to_string(cases[i].priority)) << captured.lines[i];
    }
}

// Spells the prefix out instead of using middle, so a mistake in that helper's format string
// cannot hide one in the log. MyTag has five letters and gets three blanks before the colon.
TEST(LogFormat, ExactPrefixShape) {
    const Captured captured = captureStderr([] { __android_log_print(ANDROID_LOG_INFO, "MyTag", "service started"); });
    ASSERT_EQ(captured.lines.size(), 1u);
    const std::string& line = captured.lines[0];
    EXPECT_TRUE(startsWithTimestamp(line)) << line;
    const std::string pid = rightAligned5(captured.pid);
    EXPECT_EQ(line.substr(18), " " + pid + " " + pid + " I MyTag   : service started");
}

// The ids of a line are kept per thread: a child forked after its parent has logged shows its
// own, and another thread of the child its own tid.
TEST(LogFormat, AChildForkedAfterItsParentLoggedAndItsThreadsShowTheirOwnIds) {
    // Keeps the real standard error while the parent's line goes to /dev/null, so that the test's
    // own output stays free of it.
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(saved, 0);
    ASSERT_GE(null, 0);
    dup2(null, STDERR_FILENO);
    // Has to run before the fork: it gives this thread ids to remember, and a child that went on
    // using them would print its parent's pid.
    __android_log_print(ANDROID_LOG_INFO, "MyTag", "the parent first");
    // Restored before the capture, so that failure messages from here on are visible again.
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(null);
    const Captured captured = captureStderr([] {
        __android_log_print(ANDROID_LOG_INFO, "MyTag", "then the child");
        // The thread starts after the child's own line and is joined before the child exits, which
        // fixes the order of the two lines and keeps the second from being lost.
        std::thread([] {
            // Asks the kernel for the tid and logs it as the message, so the line carries the
            // value that its own tid column is checked against.
            __android_log_print(ANDROID_LOG_INFO, "MyTag", "%d", static_cast<int>(syscall(SYS_gettid)));
        }).join();
    });
    ASSERT_EQ(captured.lines.size(), 2u);
    const std::string pid = rightAligned5(captured.pid);
    EXPECT_EQ(captured.lines[0].substr(18), " " + pid + " " + pid + " I MyTag   : then the child");
    const std::string threadLine = captured.lines[1].substr(18);
    // The message is a bare number, so whatever follows the last blank is the tid.
    const std::string tid = threadLine.substr(threadLine.rfind(' ') + 1);
    // A thread other than the main one has a tid different from the pid; equal numbers would mean
    // that the column check below proves nothing.
    EXPECT_NE(tid, std::to_string(captured.pid));
    EXPECT_EQ(threadLine, " " + pid + " " + rightAligned5(std::stoi(tid)) + " I MyTag   : " + tid);
}

TEST(LogFormat, MacrosUseTheTagAndLongMessagesAreCut) {
    // Of 3000 characters, 1023 are expected to come out, behind a prefix that is still complete.
    const std::string longText(3000, 'x');
    const Captured captured = captureStderr([&] {
        __android_log_print(ANDROID_LOG_ERROR, "Cut", "%s", longText.c_str());
        __android_log_write(ANDROID_LOG_WARN, "Raw", "written as is");
        // No LOG_TAG is defined in this file, so the macro's line is expected with a blank tag
        // column.
        ALOGE("no tag %d", 6);
    });
    ASSERT_EQ(captured.lines.size(), 3u);
    EXPECT_EQ(messageOf(captured.lines[0], middle(captured.pid, captured.pid, 'E', "Cut")), std::string(1023, 'x'));
    EXPECT_EQ(messageOf(captured.lines[1], middle(captured.pid, captured.pid, 'W', "Raw")), "written as is");
    EXPECT_EQ(messageOf(captured.lines[2], middle(captured.pid, captured.pid, 'E', "")), "no tag 6");
}

// What the platform log writes reads back as it was logged, whatever the priority and tag.
TEST(LogLineParse, LinesOfThePlatformLogReadBack) {
    const Captured captured = logEachPriorityCase();
    ASSERT_EQ(captured.lines.size(), kPriorityCases.size());
    for (size_t i = 0; i < kPriorityCases.size(); ++i) {
        logline::Line line;
        ASSERT_TRUE(logline::parse(captured.lines[i], &line)) << captured.lines[i];
        EXPECT_EQ(line.pid, captured.pid);
        EXPECT_EQ(line.tid, captured.pid);
        EXPECT_EQ(line.priority, kPriorityCases[i].letter);
        // The padding must not come back as part of the tag: T is written with seven blanks after
        // it and has to read back as one letter.
        EXPECT_EQ(line.tag, kPriorityCases[i].shownTag);
        EXPECT_EQ(line.message, "m" + std::to_string(kPriorityCases[i].priority));
    }
}

TEST(LogLineParse, OnlyTheLogsOwnShapeIsALine) {
    struct Case {
        const char* text;
        bool isLine;
        // The tag and message are compared just for the rows where isLine is true; the others
        // leave them empty.
        const char* tag;
        const char* message;
    };
    // The accepted rows show where the tag ends: at the first colon, so "a: b" stays whole in the
    // message, and without its trailing blanks, while blanks inside it are kept. Most rejected
    // rows spoil one part of the prefix; 99999999999, for instance, is all digits but larger than
    // the 2147483647 that a 32-bit int holds.
    const Case cases[] = {
        {"01-03 01:02:03.456  1234  1234 E someTag : already a log line", true, "someTag", "already a log line"},
        {"01-03 01:02:03.456  1234  1234 W someTag : a: b", true, "someTag", "a: b"},
        // A prefix without the tag's padding.
        {"01-03 01:02:03.456  1234  1234 I led_ctl: ", true, "led_ctl", ""},
        {"01-03 01:02:03.456 1234567 7654321 F tag with spaces  : x", true, "tag with spaces", "x"},
        {"01-03 01:02:03.456  1234  1234 I         : ", true, "", ""},
        {"01-03 01:02:03.45  1234  1234 I tag     : short time", false, "", ""},
        {"01/03 01:02:03.456  1234  1234 I tag     : other separator", false, "", ""},
        {"01-03 01:02:03.4561234  1234 I tag     : no space before the pid", false, "", ""},
        {"01-03 01:02:03.456  1234 I tag     : one id", false, "", ""},
        {"01-03 01:02:03.456  -1  1234 I tag     : signed id", false, "", ""},
        {"01-03 01:02:03.456  99999999999  1234 I tag     : id past an int", false, "", ""},
        {"01-03 01:02:03.456  1234  1234 X tag     : letter the log never writes", false, "", ""},
        {"01-03 01:02:03.456  1234  1234 I: tag no space after the letter", false, "", ""},
        {"01-03 01:02:03.456  1234  1234 I tag without a separator", false, "", ""},
        {"plain output of a program", false, "", ""},
    };
    for (const Case& c : cases) {
        logline::Line line;
        // A marker that shows whether a rejected line left the caller's tag alone.
        line.tag = "untouched";
        EXPECT_EQ(logline::parse(c.text, &line), c.isLine) << c.text;
        EXPECT_EQ(line.tag, c.isLine ? c.tag : "untouched") << c.text;
        if (c.isLine) {
            EXPECT_EQ(line.message, c.message) << c.text;
        }
    }
}

// A program's plain output as host_init and the scenario runner put it into the device's log: an
// I line of the program with the log's escapes; a line that is a log line already stays as it is.
TEST(LogLineParse, PlainOutputBecomesAnEscapedLineOfTheProgram) {
    // The raw escape byte in the message has to survive, since a line that already has the log's
    // shape is passed on without escaping, and neither 77 nor prog is put into it.
    const std::string logLine = "01-03 01:02:03.456  1234  1234 E someTag : \x1b[2J kept as it came";
    EXPECT_EQ(logline::outputLine(77, "prog", logLine), logLine);
    // An empty text is included because it still has to yield a full line with an empty message.
    const struct {
        const char* text;
        const char* after;  // what follows the prefix
    } cases[] = {
        {"need init !!", "need init !!"},
        {"", ""},
        {"\x1b[2Jclear", "\\x1b[2Jclear"},
        {"a\rb\x7f", "a\\x0db\\x7f"},
        {"tab\tstays", "tab\tstays"},
        {"csi \xc2\x9b and raw \x9b", "csi \\xc2\\x9b and raw \\x9b"},
    };
    for (const auto& c : cases) {
        const std::string line = logline::outputLine(77, "prog", c.text);
        logline::Line parsed;
        ASSERT_TRUE(logline::parse(line, &parsed)) << line;
        EXPECT_EQ(parsed.pid, 77);
        EXPECT_EQ(parsed.tid, 77);
        EXPECT_EQ(parsed.priority, 'I');
        EXPECT_EQ(parsed.tag, "prog");
        // Looks at the line itself and not at parsed.message, so the check of the escapes does not
        // depend on parse. The 10 skips prog padded to eight columns plus the colon and blank.
        EXPECT_EQ(line.substr(line.find("prog    : ") + 10), c.after) << c.text;
    }
}

// Several processes with several threads each log three-line messages at once; the lines of
// every message must stay together and in order.
TEST(LogConcurrency, MessagesNeverInterleave) {
    // 4 processes with 4 threads and 200 messages each make 3200 messages, or 9600 lines.
    constexpr int kProcesses = 4;
    constexpr int kThreads = 4;
    constexpr int kMessages = 200;
    const Captured captured = captureStderr([] {
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            // These processes inherit the capture pipe as their standard error, so all of them
            // write into one stream, and the reader sees its end after the last has exited.
            const pid_t child = fork();
            if (child == 0) {
                std::vector<std::thread> threads;
                for (int t = 0; t < kThreads; ++t) {
                    // p and t are captured by value because the loops change them while the
                    // threads are already running.
                    threads.emplace_back([p, t] {
                        for (int m = 0; m < kMessages; ++m) {
                            // The id stands on all three lines, as in "2.1.57 first", so that a
                            // line from another message can be told apart.
                            __android_log_print(ANDROID_LOG_INFO, "Stress", "%d.%d.%d first\n%d.%d.%d second\n%d.%d.%d third",
                                                p, t, m, p, t, m, p, t, m);
                        }
                    });
                }
                for (std::thread& thread : threads) thread.join();
                // Keeps the child from going on with the loop and forking processes of its own.
                _exit(0);
            }
            children.push_back(child);
        }
        for (pid_t child : children) waitpid(child, nullptr, 0);
    });
    // Has to hold before the loop below, which reads i + 1 and i + 2 without a check; 9600 divides
    // by three, so the last group is complete.
    ASSERT_EQ(captured.lines.size(), static_cast<size_t>(kProcesses * kThreads * kMessages * 3));
    // Each line: time, pid and tid, "I Stress  : ", then "<process>.<thread>.<message> <word>".
    const auto parse = [](const std::string& line, std::string* id, std::string* word) {
        // Searched for instead of compared at a fixed offset, because the pids and tids differ
        // from line to line. Stress is followed by two blanks to fill eight columns.
        const std::string marker = " I Stress  : ";
        const size_t at = line.find(marker);
        if (!startsWithTimestamp(line) || at == std::string::npos) return false;
        const std::string text = line.substr(at + marker.size());
        const size_t blank = text.find(' ');
        if (blank == std::string::npos) return false;
        *id = text.substr(0, blank);
        *word = text.substr(blank + 1);
        return true;
    };
    std::map<std::string, int> seen;
    for (size_t i = 0; i < captured.lines.size(); i += 3) {
        std::string ids[3];
        std::string words[3];
        for (size_t k = 0; k < 3; ++k) {
            // Stops the test at a damaged line, whose id and word would be left empty or
            // incomplete.
            ASSERT_TRUE(parse(captured.lines[i + k], &ids[k], &words[k])) << captured.lines[i + k];
        }
        EXPECT_EQ(words[0], "first");
        EXPECT_EQ(words[1], "second");
        EXPECT_EQ(words[2], "third");
        EXPECT_EQ(ids[0], ids[1]);
        EXPECT_EQ(ids[0], ids[2]);
        ++seen[ids[0]];
    }
    // The 9600 lines form 3200 groups, so finding 3200 different ids means that no message was
    // lost or written twice.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kThreads * kMessages));
}

}  // namespace
