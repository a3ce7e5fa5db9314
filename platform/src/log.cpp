#include <android/log.h>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ForkGeneration.h"

namespace {

// __android_log_print formats into a buffer of this size, so longer messages are cut.
constexpr size_t kMessageBufferSize = 1024;

// Indexed by android_LogPriority; values outside the table print as '?'.
constexpr char kPriorityLetters[] = {'?', '?', 'V', 'D', 'I', 'W', 'E', 'F', 'S'};

char priorityLetter(int priority) {
    if (priority < 0 || static_cast<size_t>(priority) >= sizeof kPriorityLetters) return '?';
    return kPriorityLetters[priority];
}

// "MM-DD HH:MM:SS.mmm" in local time.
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

// The pid and tid of the calling thread, kept per thread and read again after a fork (the thread
// that forks has another pid and tid in the child): each read is a system call, which on a
// virtual machine costs more than the rest of the line.
struct Ids {
    bool valid = false;
    unsigned generation = 0;
    int pid = 0;
    int tid = 0;
};

const Ids& threadIds() {
    thread_local Ids ids;
    const unsigned generation = android::forkGeneration();
    if (!ids.valid || ids.generation != generation) {
        ids = {true, generation, static_cast<int>(getpid()), static_cast<int>(syscall(SYS_gettid))};
    }
    return ids;
}

// "%s %5d %5d %c %-8s: " of time, pid, tid, priority and tag (a long tag is never cut).
std::string prefix(int priority, const char* tag) {
    char ids[40];
    const Ids& own = threadIds();
    snprintf(ids, sizeof ids, " %5d %5d %c ", own.pid, own.tid, priorityLetter(priority));
    std::string head = timestamp() + ids + (tag == nullptr ? "" : tag);
    const size_t tagLength = tag == nullptr ? 0 : std::strlen(tag);
    if (tagLength < 8) head.append(8 - tagLength, ' ');
    head.append(": ");
    return head;
}

// The lead bytes of well-formed multi-byte UTF-8 sequences, how many continuation bytes follow,
// and the range of the first of them (which excludes overlong forms, surrogates and code points
// above U+10FFFF); later continuation bytes are always 0x80-0xBF.
struct Utf8Form {
    unsigned char leadLow;
    unsigned char leadHigh;
    unsigned char continuations;
    unsigned char secondLow;
    unsigned char secondHigh;
};

constexpr Utf8Form kUtf8Forms[] = {
    {0xC2, 0xDF, 1, 0x80, 0xBF}, {0xE0, 0xE0, 2, 0xA0, 0xBF}, {0xE1, 0xEC, 2, 0x80, 0xBF},
    {0xED, 0xED, 2, 0x80, 0x9F}, {0xEE, 0xEF, 2, 0x80, 0xBF}, {0xF0, 0xF0, 3, 0x90, 0xBF},
    {0xF1, 0xF3, 3, 0x80, 0xBF}, {0xF4, 0xF4, 3, 0x80, 0x8F},
};

// The length of the well-formed multi-byte sequence at bytes[0..available), or 0 if none
// starts there.
size_t multiByteLength(const unsigned char* bytes, size_t available) {
    for (const Utf8Form& form : kUtf8Forms) {
        if (bytes[0] < form.leadLow || bytes[0] > form.leadHigh) continue;
        const size_t length = 1u + form.continuations;
        if (available < length || bytes[1] < form.secondLow || bytes[1] > form.secondHigh) return 0;
        for (size_t i = 2; i < length; ++i) {
            if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
        }
        return length;
    }
    return 0;
}

// The control characters of a message other than tab (and newline, which ends a line) go out as
// \xNN, byte by byte: a message may carry text from anyone, and a raw ESC, BEL, CR or DEL, or a
// C1 control (U+0080-U+009F, such as CSI), would act on the terminal that shows the log, or forge
// a line of its own. C1 controls are escaped both as UTF-8 (C2 80 to C2 9F) and as raw bytes
// 0x80-0x9F outside a well-formed sequence, which terminals with an 8-bit character set obey.
// Other text, and other bytes that are not UTF-8, pass as they are.
void appendLine(std::string* out, const std::string& prefix, const char* piece, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(piece);
    out->append(prefix);
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = bytes[i];
        size_t sequence = 1;
        bool control = false;
        if (lead < 0x80) {
            control = (lead < 0x20 && lead != '\t') || lead == 0x7F;
        } else {
            sequence = multiByteLength(bytes + i, length - i);
            control = sequence == 0 ? lead <= 0x9F : lead == 0xC2 && bytes[i + 1] <= 0x9F;
            if (sequence == 0) sequence = 1;
        }
        if (!control) {
            out->append(piece + i, sequence);
        } else {
            for (size_t k = i; k < i + sequence; ++k) {
                const char escaped[] = {'\\', 'x', kHex[bytes[k] >> 4], kHex[bytes[k] & 0xf]};
                out->append(escaped, sizeof escaped);
            }
        }
        i += sequence;
    }
    out->push_back('\n');
}

// All lines of one message go out in one write so that lines of messages logged at the same
// time by other threads or processes never land inside it.
int writeAll(const std::string& lines) {
    size_t done = 0;
    while (done < lines.size()) {
        const ssize_t written = write(STDERR_FILENO, lines.data() + done, lines.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return -errno;
        done += static_cast<size_t>(written);
    }
    return static_cast<int>(done);
}

}  // namespace

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
    if (text == nullptr) text = "";
    const std::string head = prefix(prio, tag);

    // Each piece between newlines gets its own prefix; a newline at the very end adds no empty
    // line, and an empty message is one empty line.
    std::string lines;
    const char* piece = text;
    for (;;) {
        const char* newline = std::strchr(piece, '\n');
        if (newline == nullptr) {
            if (*piece != '\0' || piece == text) appendLine(&lines, head, piece, std::strlen(piece));
            break;
        }
        appendLine(&lines, head, piece, static_cast<size_t>(newline - piece));
        piece = newline + 1;
    }
    return writeAll(lines);
}

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    char message[kMessageBufferSize];
    vsnprintf(message, sizeof message, fmt, ap);
    return __android_log_write(prio, tag, message);
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int result = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return result;
}
