#include "journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace devsim {

namespace {

// Length of the valid UTF-8 sequence at the start of the bytes, or 0 if there is none.
size_t utf8SequenceLength(std::string_view bytes) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const auto continuation = [&](size_t i) { return i < bytes.size() && (byte(i) & 0xC0) == 0x80; };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (bytes.size() < 2) return 0;
        // E0 needs A0..BF next (no overlong forms), ED needs 80..9F (no surrogates).
        if (lead == 0xE0 && byte(1) < 0xA0) return 0;
        if (lead == 0xED && byte(1) > 0x9F) return 0;
        return continuation(1) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (bytes.size() < 2) return 0;
        if (lead == 0xF0 && byte(1) < 0x90) return 0;
        if (lead == 0xF4 && byte(1) > 0x8F) return 0;
        return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

void appendEscapedByte(std::string& out, unsigned char byte) {
    char escape[8];
    snprintf(escape, sizeof escape, "\\u%04x", byte);
    out += escape;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view bytes) {
    out += '"';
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
        const size_t length = utf8SequenceLength(bytes.substr(i));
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

JsonFields& JsonFields::raw(const char* name, std::string_view json) {
    key(name);
    mBody += json;
    return *this;
}

Journal::~Journal() {
    if (mFd >= 0) close(mFd);
}

bool Journal::open(const std::string& path) {
    mFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    return mFd >= 0;
}

void Journal::append(const JsonFields& fields) {
    std::lock_guard<std::mutex> guard(mLock);
    std::string line = "{\"seq\":" + std::to_string(++mSeq);
    if (!fields.body().empty()) line += "," + fields.body();
    line += "}\n";
    // One write() per line, under the lock, with O_APPEND: lines stay whole and in seq order. No
    // fsync: the readers are tests on this machine, which read the page cache.
    const ssize_t written = write(mFd, line.data(), line.size());
    if (written != static_cast<ssize_t>(line.size())) perror("devsim: journal write");
    if (mObserver) mObserver(line.substr(0, line.size() - 1));
}

void Journal::clear() {
    std::lock_guard<std::mutex> guard(mLock);
    if (ftruncate(mFd, 0) != 0) perror("devsim: journal clear");
    if (mObserver) mObserver("");
}

}  // namespace devsim
