#include <android/log.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ForkGeneration.h"
#include <log_line.h>
#include <utf8.h>

namespace {

// __android_log_print formats into a buffer of this size, so longer messages are cut.
constexpr size_t kMessageBufferSize = 1024;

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

// The prefix of this thread's lines (log_line.h shows it).
std::string prefix(int priority, const char* tag) {
    const Ids& own = threadIds();
    return logline::prefix(own.pid, own.tid, logline::priorityLetter(priority), tag == nullptr ? "" : tag);
}

// One line: the prefix, the piece with its control characters escaped (utf8.h says which and
// why), and a newline.
void appendLine(std::string* out, const std::string& prefix, const char* piece, size_t length) {
    out->append(prefix);
    utf8::appendLogEscaped(out, std::string_view(piece, length));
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
