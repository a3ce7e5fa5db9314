/*
 * Builds JSON text by hand and appends it to a file, one line per event. JsonFields gathers the
 * members in a string; append() puts the seq number and the clock's time before them, rotates the
 * file when the line would pass the limit, writes the line and hands it to the observer. append()
 * and clear() guard the descriptor, the size and the seq number with mLock, while open() takes no
 * lock and has to come first. Both the limit and the cutting off of a partial line work from
 * mSize, so it has to follow the length of the current file.
 */
#include "journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <utf8.h>

namespace devsim {

namespace {

void appendEscapedByte(std::string& out, unsigned char byte) {
    char escape[8];
    snprintf(escape, sizeof escape, "\\u%04x", byte);
    out += escape;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view bytes) {
    out += '"';
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            default: break;
        }
        if (c < 0x20) {
            appendEscapedByte(out, c);
            ++i;
            continue;
        }
        const size_t length = utf8::sequenceLength(data + i, bytes.size() - i);
        // Length 0 means that no valid sequence starts here. One byte is escaped and the scan
        // tries again at the next, so a stray byte does not take the valid text after it along.
        if (length == 0) {
            appendEscapedByte(out, c);
            ++i;
            continue;
        }
        out.append(bytes.substr(i, length));
        i += length;
    }
    out += '"';
}

// The comma depends on whether mBody is empty, so a value has to follow directly after its key.
// Names are not checked for duplicates.
void JsonFields::key(const char* name) {
    if (!mBody.empty()) mBody += ',';
    appendJsonString(mBody, name);
    mBody += ':';
}

JsonFields& JsonFields::text(const char* name, std::string_view value) {
    key(name);
    appendJsonString(mBody, value);
    return *this;
}

JsonFields& JsonFields::number(const char* name, long long value) {
    key(name);
    mBody += std::to_string(value);
    return *this;
}

JsonFields& JsonFields::boolean(const char* name, bool value) {
    key(name);
    mBody += value ? "true" : "false";
    return *this;
}

JsonFields& JsonFields::texts(const char* name, const std::vector<std::string>& values) {
    key(name);
    mBody += '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) mBody += ',';
        appendJsonString(mBody, values[i]);
    }
    mBody += ']';
    return *this;
}

JsonFields& JsonFields::numbers(const char* name, const std::vector<long long>& values) {
    key(name);
    mBody += '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) mBody += ',';
        mBody += std::to_string(values[i]);
    }
    mBody += ']';
    return *this;
}

// The text goes in unchecked. It must be one complete JSON value without a newline, or the event
// would no longer be one line.
JsonFields& JsonFields::raw(const char* name, std::string_view json) {
    key(name);
    mBody += json;
    return *this;
}

Journal::~Journal() {
    if (mFd >= 0) close(mFd);
}

namespace {

constexpr const char* kRotatedSuffix = ".1";

// O_EXCL makes this fail when the name is taken, so callers first unlink or rename the old file.
// O_APPEND places a write at the current end, so after clear() has cut the file to 0 the next line
// starts at offset 0 and leaves no gap.
int createJournalFile(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

bool Journal::open(const std::string& path, uint64_t limit) {
    mPath = path;
    mLimit = limit;
    // A name that is taken is freed rather than opened: a link planted there is never followed.
    unlink(path.c_str());
    unlink((path + kRotatedSuffix).c_str());
    mFd = createJournalFile(path);
    mSize = 0;
    return mFd >= 0;
}

// The caller holds mLock. The old descriptor is closed after the new file exists, so on either
// failure mFd still refers to the full file, which then grows past the limit until a later
// append() manages to rotate.
void Journal::rotateLocked() {
    const std::string rotated = mPath + kRotatedSuffix;
    if (rename(mPath.c_str(), rotated.c_str()) != 0) {
        fprintf(stderr, "devsim: journal: cannot rotate %s: %s\n", mPath.c_str(), strerror(errno));
        return;
    }
    const int fd = createJournalFile(mPath);
    if (fd < 0) {
        // Go on in the full file under its own name rather than lose events.
        fprintf(stderr, "devsim: journal: cannot begin a new %s: %s\n", mPath.c_str(), strerror(errno));
        rename(rotated.c_str(), mPath.c_str());
        return;
    }
    close(mFd);
    mFd = fd;
    mSize = 0;
}

// One write() per line, with O_APPEND, so that a reader sees only whole lines. Should the file
// take only part of it (no space, a file size limit), the part is cut off again; the errno of the
// write that failed says why.
void Journal::writeLineLocked(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = write(mFd, line.data() + done, line.size() - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so EIO is reported for it.
        const int error = written < 0 ? errno : EIO;
        // mSize grows only after a whole line, so here it is still the length before this one.
        // With mSize 1000 and 120 of 200 bytes written, the file is cut back to 1000.
        const bool cut = done > 0 && ftruncate(mFd, static_cast<off_t>(mSize)) == 0;
        if (!mFailing) {
            fprintf(stderr, "devsim: journal: a line of %zu bytes (seq %llu) was not written: %s%s\n", line.size(),
                    static_cast<unsigned long long>(mSeq), strerror(error),
                    cut ? "; the part written was cut off again, so the journal ends with a whole line" : "");
        }
        mFailing = true;
        return;
    }
    mSize += line.size();
    mFailing = false;
}

// The clock and the observer run while mLock is held, so neither may call back into this journal:
// the mutex is not recursive. With a limit of 100, a line of 20 bytes still fits at size 80 but
// rotates at 90; a line longer than the limit goes whole into an empty file.
void Journal::append(const JsonFields& fields) {
    std::lock_guard<std::mutex> guard(mLock);
    // The number is used up even if the write fails, so a lost line shows as a gap in seq.
    std::string line = "{\"seq\":" + std::to_string(++mSeq);
    if (mClock) line += ",\"time\":" + std::to_string(mClock());
    if (!fields.body().empty()) line += "," + fields.body();
    line += "}\n";
    // Under the lock: lines stay whole and in seq order. No fsync: the readers are tests on this
    // machine, which read the page cache.
    if (mSize > 0 && mSize + line.size() > mLimit) rotateLocked();
    writeLineLocked(line);
    // The observer gets the line even when the file did not take it.
    if (mObserver) mObserver(line.substr(0, line.size() - 1));
}

void Journal::clear() {
    std::lock_guard<std::mutex> guard(mLock);
    if (ftruncate(mFd, 0) != 0) perror("devsim: journal clear");
    mSize = 0;
    unlink((mPath + kRotatedSuffix).c_str());
    // No event yields an empty text, since a line holds at least its seq, so the observer can tell
    // a clear from an event.
    if (mObserver) mObserver("");
}

}  // namespace devsim
