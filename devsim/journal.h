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
    // A value that is already JSON (an object, an array).
    JsonFields& raw(const char* key, std::string_view json);

    const std::string& body() const { return mBody; }
    std::string object() const { return "{" + mBody + "}"; }

private:
    void key(const char* name);

    std::string mBody;
};

class Journal {
public:
    Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal();

    // Creates or empties the journal file; false (errno set) when it cannot be opened.
    bool open(const std::string& path);
    // Appends one event made of the given members, after a fresh "seq".
    void append(const JsonFields& fields);
    // Empties the file; the seq numbers go on rising from where they were.
    void clear();
    // Called with each line as it is appended (without its newline) and with an empty text when
    // the journal is cleared, under the journal's lock, so in seq order.
    void setObserver(std::function<void(const std::string& line)> observer) {
        std::lock_guard<std::mutex> guard(mLock);
        mObserver = std::move(observer);
    }

private:
    std::mutex mLock;
    int mFd = -1;
    uint64_t mSeq = 0;
    std::function<void(const std::string& line)> mObserver;
};

}  // namespace devsim
