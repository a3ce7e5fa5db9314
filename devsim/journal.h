// The event journal of the simulated device: JSON Lines, one event per line, appended in the
// order the events happened, each with a rising "seq". Tests read the file while devsim runs.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace devsim {

// Appends the JSON string literal of the bytes: valid UTF-8 is kept as it is, and every byte that
// is not part of valid UTF-8 (and every control byte) becomes \u00XX, so \u00XX always stands for
// the single byte XX.
void appendJsonString(std::string& out, std::string_view bytes);

// The comma-separated members of one JSON object, without the braces.
class JsonFields {
public:
    JsonFields& text(const char* key, std::string_view value);
    JsonFields& number(const char* key, long long value);
    JsonFields& boolean(const char* key, bool value);
    JsonFields& texts(const char* key, const std::vector<std::string>& values);
    JsonFields& numbers(const char* key, const std::vector<long long>& values);
    // A value that is already JSON (an object, an array).
    JsonFields& raw(const char* key, std::string_view json);

    const std::string& body() const { return mBody; }
    std::string object() const { return "{" + mBody + "}"; }

private:
    void key(const char* name);

    std::string mBody;
};

// The journal file <path> holds the latest events; once a line would take it past its size limit
// it becomes <path>.1 (replacing an older one) and a new <path> is begun, so the two together
// stay near twice the limit however much happens.
class Journal {
public:
    static constexpr uint64_t kDefaultLimit = 64ull * 1024 * 1024;

    Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal();

    // Begins a new journal file at the path: a file left there and its rotated part are removed,
    // and the new one is created without following a symbolic link. False (errno set) when it
    // cannot be created.
    bool open(const std::string& path, uint64_t limit = kDefaultLimit);
    // Appends one event made of the given members, after a fresh "seq". A line that cannot be
    // written whole is cut off again, so the file always ends with a whole line.
    void append(const JsonFields& fields);
    // Empties the journal (and drops its rotated part); the seq numbers go on rising.
    void clear();
    // Called with each line as it is appended (without its newline) and with an empty text when
    // the journal is cleared, under the journal's lock, so in seq order.
    // The device time (ms) each line gets as "time"; none without a clock.
    void setClock(std::function<int64_t()> clock) {
        std::lock_guard<std::mutex> guard(mLock);
        mClock = std::move(clock);
    }
    void setObserver(std::function<void(const std::string& line)> observer) {
        std::lock_guard<std::mutex> guard(mLock);
        mObserver = std::move(observer);
    }

private:
    void rotateLocked();
    void writeLineLocked(const std::string& line);

    std::mutex mLock;
    int mFd = -1;
    std::string mPath;
    uint64_t mLimit = kDefaultLimit;
    uint64_t mSize = 0;  // bytes in the current file: only this object writes it
    uint64_t mSeq = 0;
    std::function<void(const std::string& line)> mObserver;
    std::function<int64_t()> mClock;
    bool mFailing = false;  // the last line was lost; said once until a line is written again
};

}  // namespace devsim
