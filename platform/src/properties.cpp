#include <cutils/properties.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <device_root.h>
#include <log/log.h>
#include <root_directories.h>
#include <utf8.h>

namespace {

// The store: one "name=value" line per property, split at the first '='. Replaced whole by
// rename, so a reader sees either the old or the new file, never a half-written one.
constexpr char kStorePath[] = "/run/properties";
// Held with flock around every read-modify-write, so concurrent setters lose no update.
constexpr char kLockPath[] = "/run/properties.lock";
constexpr char kRunDirectory[] = "/run";
constexpr mode_t kRunDirectoryMode = 0755;
constexpr char kLogTag[] = "properties";
constexpr char kReadOnlyPrefix[] = "ro.";
constexpr char kNameCharacters[] = "._-@:";

using Property = std::pair<std::string, std::string>;

// The properties in store order; a name given twice keeps its place and the later value.
std::vector<Property> parseStore(const std::string& text) {
    std::vector<Property> properties;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        Property property(line.substr(0, equals), line.substr(equals + 1));
        bool replaced = false;
        for (Property& known : properties) {
            if (known.first != property.first) continue;
            known.second = property.second;
            replaced = true;
        }
        if (!replaced) properties.push_back(std::move(property));
    }
    return properties;
}

// What a reader refuses to read: the store's directory must be one that no other user can
// change (as the writers require), and the store itself a regular file of at most this size, not
// a link, opened without waiting. Anything else at the path could hang every reader (a FIFO),
// feed it without end (a link to /dev/zero, a device node) or exhaust its memory (a huge file).
constexpr off_t kMaxStoreSize = 1 << 20;

std::string storeProblem(const std::string& path, const std::string& what) { return path + " " + what; }

std::string notRegular(mode_t mode) {
    const char* type = S_ISDIR(mode)    ? "a directory"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : nullptr;
    return type == nullptr ? "is not a regular file" : std::string("is ") + type + ", not a regular file";
}

std::string tooLarge() { return "is larger than " + std::to_string(kMaxStoreSize) + " bytes"; }

std::string errorProblem(const std::string& path, const char* what, int error) {
    return std::string(what) + " " + path + ": " + strerror(error);
}

// Reads the whole store into *text. A store that does not exist yet (nor its directory) reads
// as empty. False, with the reason naming the path in *problem, when the store is not to be
// trusted or cannot be read.
bool readStore(std::string* text, std::string* problem) {
    text->clear();
    const devroot::Problem directory = devroot::checkDirectory(deviceRoot(), kRunDirectory, devroot::Owner::selfOrRoot);
    if (directory.error == ENOENT) return true;
    if (directory) {
        *problem = directory.text;
        return false;
    }
    const std::string path = devicePath(kStorePath);
    // Looked at before it is opened, so that a device node is never opened (which may act on the
    // device), and again through the descriptor, in case it was swapped in between.
    struct stat seen;
    if (lstat(path.c_str(), &seen) != 0) {
        if (errno == ENOENT) return true;
        *problem = errorProblem(path, "cannot inspect", errno);
        return false;
    }
    if (S_ISLNK(seen.st_mode)) {
        *problem = storeProblem(path, "is a symbolic link, not a regular file");
        return false;
    }
    if (!S_ISREG(seen.st_mode)) {
        *problem = storeProblem(path, notRegular(seen.st_mode));
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *problem = errno == ELOOP ? storeProblem(path, "is a symbolic link, not a regular file")
                                  : errorProblem(path, "cannot open", errno);
        return false;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        *problem = errorProblem(path, "cannot inspect", errno);
    } else if (!S_ISREG(status.st_mode)) {
        *problem = storeProblem(path, notRegular(status.st_mode));
    } else if (status.st_size > kMaxStoreSize) {
        *problem = storeProblem(path, tooLarge());
    }
    // A regular file that grows while it is read is cut at the limit and refused the same way.
    char buffer[4096];
    while (problem->empty()) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) *problem = errorProblem(path, "cannot read", errno);
        if (n <= 0) break;
        text->append(buffer, static_cast<size_t>(n));
        if (text->size() > static_cast<size_t>(kMaxStoreSize)) {
            *problem = storeProblem(path, tooLarge());
        }
    }
    close(fd);
    if (problem->empty()) return true;
    text->clear();
    return false;
}

// The properties in store order; false, with a log line that says why, when the store cannot be
// read (`purpose` says what the caller was doing).
bool loadStore(std::vector<Property>* properties, const char* purpose) {
    std::string text;
    std::string problem;
    if (!readStore(&text, &problem)) {
        ALOG(LOG_ERROR, kLogTag, "not %s properties: %s", purpose, problem.c_str());
        properties->clear();
        return false;
    }
    *properties = parseStore(text);
    return true;
}

// The stored value, or false when the property is not set or the store cannot be read.
bool findValue(const char* key, std::string* value) {
    if (key == nullptr) return false;
    std::vector<Property> properties;
    if (!loadStore(&properties, "reading")) return false;
    for (const Property& property : properties) {
        if (property.first != key) continue;
        *value = property.second;
        return true;
    }
    return false;
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// init's rule: not empty, no '.' at either end, no "..", only [A-Za-z0-9._-@:].
bool isLegalName(const char* name) {
    const size_t length = std::strlen(name);
    if (length == 0 || name[0] == '.' || name[length - 1] == '.') return false;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '.' && name[i + 1] == '.') return false;
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric && std::strchr(kNameCharacters, c) == nullptr) return false;
    }
    return true;
}

bool isLegalValue(const char* name, const char* value) {
    if (!startsWith(name, kReadOnlyPrefix) && std::strlen(value) >= PROP_VALUE_MAX) return false;
    if (std::strchr(value, '\n') != nullptr) return false;
    return utf8::isWellFormed(value);
}

std::string formatStore(const std::vector<Property>& properties) {
    std::string text;
    for (const Property& property : properties) text += property.first + "=" + property.second + "\n";
    return text;
}

bool writeFully(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes the store to a temporary file beside it and renames that over the store.
bool replaceStore(const std::string& text) {
    const std::string store = devicePath(kStorePath);
    std::string temporary = store + ".XXXXXX";
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) return false;
    // Services of other users read the store.
    bool ok = fchmod(fd, 0644) == 0 && writeFully(fd, text);
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), store.c_str()) == 0;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

// The store and its lock are only made in a directory that no other user can change: one who
// could would point the lock or the temporary file at a file of their choosing.
int lockStore() {
    const devroot::Problem problem =
            devroot::makeDirectory(deviceRoot(), kRunDirectory, kRunDirectoryMode, devroot::Owner::selfOrRoot);
    if (problem) {
        ALOG(LOG_ERROR, kLogTag, "not setting properties: %s", problem.text.c_str());
        return -1;
    }
    const std::string path = devicePath(kLockPath);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        ALOG(LOG_ERROR, kLogTag, "cannot open %s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        close(fd);
        return -1;
    }
    return fd;
}

// Updates or adds the property under the lock; an ro.* property that exists stays as it is.
bool storeProperty(const char* key, const char* value) {
    const int lock = lockStore();
    if (lock < 0) return false;
    // A store that cannot be read is not replaced: its properties would be lost.
    std::vector<Property> properties;
    bool ok = loadStore(&properties, "setting");
    bool found = false;
    for (Property& property : properties) {
        if (property.first != key) continue;
        found = true;
        if (startsWith(key, kReadOnlyPrefix)) {
            ok = false;
        } else {
            property.second = value;
        }
    }
    if (!found) properties.emplace_back(key, value);
    const std::string text = formatStore(properties);
    if (ok && text.size() > static_cast<size_t>(kMaxStoreSize)) {
        ALOG(LOG_ERROR, kLogTag, "not setting %s: the store would be larger than %lld bytes", key,
             static_cast<long long>(kMaxStoreSize));
        ok = false;
    }
    ok = ok && replaceStore(text);
    close(lock);  // releases the flock
    return ok;
}

// The value as strtoimax reads it (base 0: decimal, 0x hex, 0 octal; trailing text is
// ignored), or the default when there is no number or it does not fit the bounds.
intmax_t getBounded(const char* key, intmax_t lowerBound, intmax_t upperBound, intmax_t defaultValue) {
    char value[PROPERTY_VALUE_MAX];
    if (property_get(key, value, "") <= 0) return defaultValue;
    const int savedErrno = errno;
    errno = 0;
    char* end = nullptr;
    const intmax_t result = strtoimax(value, &end, 0);
    const bool overflow = (result == INTMAX_MIN || result == INTMAX_MAX) && errno == ERANGE;
    errno = savedErrno;
    if (overflow || end == value || result < lowerBound || result > upperBound) return defaultValue;
    return result;
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    std::string stored;
    if (findValue(key, &stored) && !stored.empty()) {
        const size_t length = std::min(stored.size(), static_cast<size_t>(PROPERTY_VALUE_MAX - 1));
        std::memcpy(value, stored.data(), length);
        value[length] = '\0';
        return static_cast<int>(length);
    }
    if (default_value == nullptr) {
        value[0] = '\0';
        return 0;
    }
    const size_t length = strnlen(default_value, PROPERTY_VALUE_MAX - 1);
    std::memcpy(value, default_value, length);
    value[length] = '\0';
    return static_cast<int>(length);
}

extern "C" int property_set(const char* key, const char* value) {
    if (key == nullptr) return -1;
    if (value == nullptr) value = "";
    if (!isLegalName(key) || !isLegalValue(key, value)) return -1;
    return storeProperty(key, value) ? 0 : -1;
}

extern "C" int8_t property_get_bool(const char* key, int8_t default_value) {
    static const char* const kTrue[] = {"1", "y", "yes", "true", "on"};
    static const char* const kFalse[] = {"0", "n", "no", "false", "off"};
    char value[PROPERTY_VALUE_MAX];
    if (property_get(key, value, "") <= 0) return default_value;
    for (const char* word : kTrue) {
        if (std::strcmp(value, word) == 0) return 1;
    }
    for (const char* word : kFalse) {
        if (std::strcmp(value, word) == 0) return 0;
    }
    return default_value;
}

extern "C" int32_t property_get_int32(const char* key, int32_t default_value) {
    return static_cast<int32_t>(getBounded(key, INT32_MIN, INT32_MAX, default_value));
}

extern "C" int64_t property_get_int64(const char* key, int64_t default_value) {
    return static_cast<int64_t>(getBounded(key, INT64_MIN, INT64_MAX, default_value));
}

extern "C" int property_list(void (*fn)(const char* key, const char* value, void* cookie), void* cookie) {
    if (fn == nullptr) return -1;
    std::vector<Property> properties;
    if (!loadStore(&properties, "reading")) return -1;
    for (const Property& property : properties) fn(property.first.c_str(), property.second.c_str(), cookie);
    return 0;
}
