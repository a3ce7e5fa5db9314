// service: lists, checks and calls binder services, with the syntax, messages and exit codes
// of the device's tool. Host only, and so not in its usage: `service stats SERVICE` and
// `service monitor [--aidl DIR]`.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <cutils/properties.h>
#include <transport/wire.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "build_tree.h"
#include "device_root.h"

using namespace android;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 10;
constexpr int kExitNoServiceManager = 20;

constexpr const char* kUsageLines[] = {
    "Usage: service [-h|-?]",
    "       service list",
    "       service check SERVICE",
    "       service call SERVICE CODE [i32 N | i64 N | f N | d N | s16 STR ] ...",
    "Options:",
    "   i32: Write the 32-bit integer N into the send parcel.",
    "   i64: Write the 64-bit integer N into the send parcel.",
    "   f:   Write the 32-bit single-precision number N into the send parcel.",
    "   d:   Write the 64-bit double-precision number N into the send parcel.",
    "   s16: Write the UTF-16 string STR into the send parcel.",
};

enum class ArgumentKind { Int32, Int64, Float, Double, String16, NullBinder, Intent };

// The argument tokens of `call`; `missing` is the complaint when a token's value is absent
// (null for a token that takes none).
struct CallArgument {
    const char* token;
    ArgumentKind kind;
    const char* missing;
};

constexpr CallArgument kCallArguments[] = {
    {"i32", ArgumentKind::Int32, "no integer supplied for 'i32'"},
    {"i64", ArgumentKind::Int64, "no integer supplied for 'i64'"},
    {"f", ArgumentKind::Float, "no number supplied for 'f'"},
    {"d", ArgumentKind::Double, "no number supplied for 'd'"},
    {"s16", ArgumentKind::String16, "no string supplied for 's16'"},
    {"null", ArgumentKind::NullBinder, nullptr},
    {"intent", ArgumentKind::Intent, nullptr},
};

enum class IntentKey { Action, Data, Type, LaunchFlags, Component, Categories };

// The `key=value` arguments that follow `intent`; other keys are taken and ignored.
struct IntentKeyName {
    const char* name;
    IntentKey key;
};

constexpr IntentKeyName kIntentKeys[] = {
    {"action", IntentKey::Action},
    {"data", IntentKey::Data},
    {"type", IntentKey::Type},
    {"launchFlags", IntentKey::LaunchFlags},
    {"component", IntentKey::Component},
    {"categories", IntentKey::Categories},
};

// An intent as the call writes it; an absent string is written as null.
struct Intent {
    const char* action = nullptr;
    const char* data = nullptr;
    const char* type = nullptr;
    int32_t launchFlags = 0;
    const char* component = nullptr;
    std::vector<std::string> categories;
};

void printUsage() {
    for (const char* line : kUsageLines) std::printf("%s\n", line);
}

void complain(const char* message) { std::fprintf(stderr, "service: %s\n", message); }

// Whether any service of this device root answers a connection.
bool anyServiceAnswers(const sp<IServiceManager>& manager) {
    for (const String16& name : manager->listServices()) {
        if (manager->checkService(name) != nullptr) return true;
    }
    return false;
}

// When no service at all answers, one line on standard error that says which device root was
// looked at and why nothing answers there: the output and exit codes stay the device tool's, and
// this line is the host's own.
void explainSilence(const sp<IServiceManager>& manager) {
    if (anyServiceAnswers(manager)) return;
    const std::string root = deviceRoot();
    const std::optional<std::string> rootSetting = deviceRootSetting();
    const std::string where = "device root " + root + (!rootSetting || rootSetting->empty() ? " (DEVICE_ROOT is not set)" : "");
    const std::string binder = devicePath("/run/binder");
    struct stat status {};
    std::string why;
    if (stat(root.c_str(), &status) != 0) {
        why = errno == ENOENT ? "there is no such directory" : root + ": " + std::strerror(errno);
    } else if (!S_ISDIR(status.st_mode)) {
        why = root + " is not a directory";
    } else if (stat(binder.c_str(), &status) != 0) {
        why = "there is no " + binder + " (no service has run there; scripts/run.sh starts a device)";
    } else {
        why = "nothing listens in " + binder + " (no service runs there now)";
    }
    std::fprintf(stderr, "service: no service answers on the %s: %s\n", where.c_str(), why.c_str());
}

// Only ASCII is shown: a unit outside it repeats the character before it (nothing when there
// is none yet), and a NUL unit shows nothing.
String8 asciiOnly(const String16& text) {
    String8 shown;
    char last = '\0';
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text.string()[i];
        if (unit < 128) last = static_cast<char>(unit);
        if (last != '\0') shown.append(&last, 1);
    }
    return shown;
}

// The service's descriptor from an INTERFACE_TRANSACTION; empty when there is no service or
// the call fails.
String16 interfaceName(const sp<IBinder>& service) {
    if (service == nullptr) return String16();
    Parcel data;
    Parcel reply;
    const status_t status = service->transact(IBinder::INTERFACE_TRANSACTION, data, &reply);
    if (status != NO_ERROR) return String16();
    return reply.readString16();
}

const CallArgument* findArgument(const char* token) {
    for (const CallArgument& argument : kCallArguments) {
        if (std::strcmp(argument.token, token) == 0) return &argument;
    }
    return nullptr;
}

status_t writeNullableString16(Parcel* data, const char* text) {
    if (text == nullptr) return data->writeInt32(-1);
    return data->writeString16(String16(text));
}

// The comma-separated categories, empty pieces left out.
std::vector<std::string> splitCategories(const char* list) {
    std::vector<std::string> categories;
    const char* start = list;
    for (;;) {
        const char* comma = std::strchr(start, ',');
        const size_t length = comma == nullptr ? std::strlen(start) : static_cast<size_t>(comma - start);
        if (length > 0) categories.emplace_back(start, length);
        if (comma == nullptr) return categories;
        start = comma + 1;
    }
}

void setIntentField(Intent* intent, const std::string& key, const char* value) {
    for (const IntentKeyName& known : kIntentKeys) {
        if (key != known.name) continue;
        switch (known.key) {
            case IntentKey::Action: intent->action = value; break;
            case IntentKey::Data: intent->data = value; break;
            case IntentKey::Type: intent->type = value; break;
            case IntentKey::LaunchFlags: intent->launchFlags = std::atoi(value); break;
            case IntentKey::Component: intent->component = value; break;
            case IntentKey::Categories: intent->categories = splitCategories(value); break;
        }
        return;
    }
}

// Reads the `key=value` arguments from argv[index] up to the first one without '=', writes the
// intent and returns the index of the first argument it did not take.
int writeIntent(Parcel* data, int argc, char* const argv[], int index) {
    Intent intent;
    for (; index < argc; ++index) {
        const char* argument = argv[index];
        const char* equals = std::strchr(argument, '=');
        if (equals == nullptr) break;
        setIntentField(&intent, std::string(argument, equals), equals + 1);
    }
    writeNullableString16(data, intent.action);
    writeNullableString16(data, intent.data);
    writeNullableString16(data, intent.type);
    data->writeInt32(intent.launchFlags);
    writeNullableString16(data, intent.component);
    data->writeInt32(static_cast<int32_t>(intent.categories.size()));
    for (const std::string& category : intent.categories) writeNullableString16(data, category.c_str());
    data->writeInt32(-1);  // extras: no bundle
    return index;
}

void writeArgument(Parcel* data, ArgumentKind kind, const char* value) {
    switch (kind) {
        case ArgumentKind::Int32: data->writeInt32(std::atoi(value)); break;
        case ArgumentKind::Int64: data->writeInt64(std::atoll(value)); break;
        case ArgumentKind::Float: data->writeFloat(static_cast<float>(std::atof(value))); break;
        case ArgumentKind::Double: data->writeDouble(std::atof(value)); break;
        case ArgumentKind::String16: data->writeString16(String16(value)); break;
        case ArgumentKind::NullBinder: data->writeStrongBinder(nullptr); break;
        case ArgumentKind::Intent: break;  // takes several arguments: writeIntent
    }
}

// Appends the argument tokens to the request; false (after the complaint) on a bad token or a
// missing value.
bool writeArguments(Parcel* data, int argc, char* const argv[], int first) {
    int index = first;
    while (index < argc) {
        const CallArgument* argument = findArgument(argv[index]);
        if (argument == nullptr) {
            std::fprintf(stderr, "service: unknown option %s\n", argv[index]);
            return false;
        }
        ++index;
        if (argument->kind == ArgumentKind::Intent) {
            index = writeIntent(data, argc, argv, index);
            continue;
        }
        const char* value = nullptr;
        if (argument->missing != nullptr) {
            if (index >= argc) {
                complain(argument->missing);
                return false;
            }
            value = argv[index++];
        }
        writeArgument(data, argument->kind, value);
    }
    return true;
}

int checkCommand(const sp<IServiceManager>& manager, int argc, char* const argv[], int index, bool* wantsUsage) {
    if (index >= argc) {
        complain("No service specified for check");
        *wantsUsage = true;
        return kExitUsage;
    }
    const sp<IBinder> service = manager->checkService(String16(argv[index]));
    std::printf("Service %s%s\n", argv[index], service == nullptr ? ": not found" : ": found");
    if (service == nullptr) {
        std::fflush(stdout);
        explainSilence(manager);
    }
    return kExitOk;
}

int listCommand(const sp<IServiceManager>& manager) {
    // A registration whose process is gone leaves its socket with nobody listening: such a
    // name is no service, as `check` says, and a device would not list it either.
    std::vector<std::pair<String16, sp<IBinder>>> services;
    for (const String16& name : manager->listServices()) {
        sp<IBinder> service = manager->checkService(name);
        if (service != nullptr) services.emplace_back(name, service);
    }
    std::printf("Found %zu services:\n", services.size());
    for (size_t i = 0; i < services.size(); ++i) {
        std::printf("%zu\t%s: [%s]\n", i, asciiOnly(services[i].first).string(),
                    asciiOnly(interfaceName(services[i].second)).string());
    }
    if (services.empty()) {
        std::fflush(stdout);
        explainSilence(manager);
    }
    return kExitOk;
}

int callCommand(const sp<IServiceManager>& manager, int argc, char* const argv[], int index, bool* wantsUsage) {
    if (index + 1 >= argc) {
        // The two texts are swapped relative to what is missing, as on the device.
        complain(index < argc ? "No service specified for call" : "No code specified for call");
        *wantsUsage = true;
        return kExitUsage;
    }
    const char* name = argv[index];
    const sp<IBinder> service = manager->checkService(String16(name));
    const String16 descriptor = interfaceName(service);
    const uint32_t code = static_cast<uint32_t>(std::atoi(argv[index + 1]));
    if (service == nullptr || descriptor.size() == 0) {
        std::fprintf(stderr, "service: Service %s does not exist\n", name);
        explainSilence(manager);
        return kExitUsage;
    }
    Parcel data;
    data.writeInterfaceToken(descriptor);
    if (!writeArguments(&data, argc, argv, index + 2)) {
        *wantsUsage = true;
        return kExitUsage;
    }
    Parcel reply;
    service->transact(code, data, &reply);  // a failed call shows as the reply it left
    String8 text;
    reply.print(&text);
    std::printf("Result: %s\n", text.string());
    return kExitOk;
}

// Host only: the counters of the server that serves SERVICE (its pool threads, connections per
// uid, one-way bytes queued per uid, refusals and drops by reason), one "name value" per line.
int statsCommand(const sp<IServiceManager>& manager, int argc, char* const argv[], int index, bool* wantsUsage) {
    if (index >= argc) {
        complain("No service specified for stats");
        *wantsUsage = true;
        return kExitUsage;
    }
    const sp<IBinder> service = manager->checkService(String16(argv[index]));
    Parcel reply;
    const status_t status = service == nullptr
            ? static_cast<status_t>(NAME_NOT_FOUND)
            : service->transact(android::transport::kStatsTransaction, Parcel(), &reply);
    String16 text;
    if (status != NO_ERROR || reply.readString16(&text) != NO_ERROR) {
        std::fprintf(stderr, "service: no stats from %s (status %d)\n", argv[index], static_cast<int>(status));
        return kExitUsage;
    }
    std::printf("%s", String8(text).string());
    return kExitOk;
}

// Host only: `service monitor` prints every transaction the device's services serve, as it ends,
// one line each (time it began, caller, interface, method, duration, status), from the runtime's
// transaction events under <root>/run/trace/ (see the runtime's Trace.h). It turns the property
// debug.kq.binder.trace on while it runs (and back to what it was when Ctrl-C or SIGTERM ends it).
constexpr char kTraceProperty[] = "debug.kq.binder.trace";
constexpr char kTraceDirectory[] = "/run/trace";
// The runtime looks at the property at most every 200 ms.
constexpr long kTakesEffectMillis = 300;
constexpr long kPollMillis = 50;

// The method names of every interface in the AIDL files of the directory, by descriptor: the
// n-th method of an interface has transaction code n.
std::map<std::string, std::vector<std::string>> aidlMethods(const std::string& directory) {
    std::map<std::string, std::vector<std::string>> methods;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return methods;
    std::vector<std::string> entries;
    while (const struct dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.') entries.push_back(directory + "/" + entry->d_name);
    }
    closedir(listing);
    for (const std::string& path : entries) {
        struct stat status;
        if (stat(path.c_str(), &status) != 0) continue;
        if (S_ISDIR(status.st_mode)) {
            for (auto& found : aidlMethods(path)) methods.insert(std::move(found));
            continue;
        }
        if (path.size() < 5 || path.compare(path.size() - 5, 5, ".aidl") != 0) continue;
        std::ifstream file(path);
        std::stringstream content;
        content << file.rdbuf();
        const std::string text = std::regex_replace(content.str(), std::regex(R"(//[^\n]*|/\*[\s\S]*?\*/)"), " ");
        std::smatch package;
        std::smatch interface;
        if (!std::regex_search(text, package, std::regex(R"(package\s+([\w.]+)\s*;)")) ||
            !std::regex_search(text, interface, std::regex(R"(interface\s+(\w+)\s*\{([^}]*)\})"))) {
            continue;
        }
        std::vector<std::string>& names = methods[package[1].str() + "." + interface[1].str()];
        const std::string body = interface[2].str();
        const std::regex method(R"((\w+)\s*\()");
        size_t start = 0;
        while (start < body.size()) {
            size_t end = body.find(';', start);
            if (end == std::string::npos) end = body.size();
            const std::string statement = body.substr(start, end - start);
            start = end + 1;
            std::smatch name;
            if (statement.find("const ") == std::string::npos && std::regex_search(statement, name, method)) {
                names.push_back(name[1].str());
            }
        }
    }
    return methods;
}

// The value of a field of one event line as the runtime writes it (numbers, true/false, strings
// without escapes that matter here).
std::string field(const std::string& line, const char* key) {
    const std::string marker = std::string("\"") + key + "\":";
    const size_t at = line.find(marker);
    if (at == std::string::npos) return "";
    size_t begin = at + marker.size();
    if (begin < line.size() && line[begin] == '"') {
        const size_t end = line.find('"', begin + 1);
        return end == std::string::npos ? "" : line.substr(begin + 1, end - begin - 1);
    }
    size_t end = begin;
    while (end < line.size() && line[end] != ',' && line[end] != '}') ++end;
    return line.substr(begin, end - begin);
}

const char* statusText(long status) {
    switch (status) {
        case NO_ERROR: return "OK";
        case UNKNOWN_ERROR: return "UNKNOWN_ERROR";
        case NO_MEMORY: return "NO_MEMORY";
        case INVALID_OPERATION: return "INVALID_OPERATION";
        case BAD_VALUE: return "BAD_VALUE";
        case BAD_TYPE: return "BAD_TYPE";
        case NAME_NOT_FOUND: return "NAME_NOT_FOUND";
        case PERMISSION_DENIED: return "PERMISSION_DENIED";
        case NO_INIT: return "NO_INIT";
        case DEAD_OBJECT: return "DEAD_OBJECT";
        case FAILED_TRANSACTION: return "FAILED_TRANSACTION";
        case UNKNOWN_TRANSACTION: return "UNKNOWN_TRANSACTION";
        case NOT_ENOUGH_DATA: return "NOT_ENOUGH_DATA";
        default: return nullptr;
    }
}

std::string methodOf(const std::map<std::string, std::vector<std::string>>& methods, const std::string& interface,
                     unsigned long code) {
    struct Reserved {
        uint32_t code;
        const char* name;
    };
    static const Reserved kReserved[] = {
        {IBinder::PING_TRANSACTION, "ping"}, {IBinder::DUMP_TRANSACTION, "dump"},
        {IBinder::SHELL_COMMAND_TRANSACTION, "shellCommand"}, {IBinder::INTERFACE_TRANSACTION, "interface"},
        {IBinder::SYSPROPS_TRANSACTION, "syspropsChanged"},
    };
    for (const Reserved& reserved : kReserved) {
        if (reserved.code == code) return reserved.name;
    }
    const auto found = methods.find(interface);
    if (found != methods.end() && code >= 1 && code <= found->second.size()) return found->second[code - 1];
    return "code " + std::to_string(code);
}

void printTransaction(const std::map<std::string, std::vector<std::string>>& methods, const std::string& line) {
    if (field(line, "side") != "server") return;
    const long long ts = std::atoll(field(line, "ts").c_str());
    const time_t seconds = static_cast<time_t>(ts / 1000000);
    struct tm local {};
    localtime_r(&seconds, &local);
    char clock[32];
    strftime(clock, sizeof clock, "%H:%M:%S", &local);
    const std::string interface = field(line, "interface");
    const long status = std::atol(field(line, "status").c_str());
    const char* name = statusText(status);
    std::printf("%s.%06lld  uid %s pid %s  %s %s  %s  %.3f ms  %s\n", clock, ts % 1000000, field(line, "uid").c_str(),
                field(line, "callerPid").c_str(), interface.empty() ? "?" : interface.c_str(),
                methodOf(methods, interface, std::strtoul(field(line, "code").c_str(), nullptr, 10)).c_str(),
                field(line, "oneway") == "true" ? "one-way" : "two-way", std::atoll(field(line, "dur").c_str()) / 1000.0,
                name != nullptr ? name : std::to_string(status).c_str());
}

// Where the monitor stands in one process's event file.
struct Followed {
    ino_t inode = 0;
    off_t offset = 0;
    std::string partial;  // the start of a line still being written
};

// Reads what was appended to each event file since the last look; `print` false only takes the
// files' ends (what was there before the monitor started is not shown).
void followEvents(const std::string& directory, std::map<std::string, Followed>* files, bool print,
                  const std::map<std::string, std::vector<std::string>>& methods) {
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> names;
    while (const struct dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".jsonl") == 0) names.push_back(name);
    }
    closedir(listing);
    for (const std::string& name : names) {
        const std::string path = directory + "/" + name;
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat status;
        if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            close(fd);
            continue;
        }
        Followed& followed = (*files)[name];
        // A file begun anew (the process rotated it, or a new process has the pid) is read whole.
        if (followed.inode != status.st_ino || status.st_size < followed.offset) followed = Followed{status.st_ino, 0, ""};
        if (!print) followed.offset = status.st_size;
        char buffer[65536];
        ssize_t n;
        while ((n = pread(fd, buffer, sizeof buffer, followed.offset)) > 0) {
            followed.offset += n;
            followed.partial.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = followed.partial.find('\n')) != std::string::npos) {
                printTransaction(methods, followed.partial.substr(0, end));
                followed.partial.erase(0, end + 1);
            }
        }
        close(fd);
    }
    std::fflush(stdout);
}

int monitorCommand(int argc, char* const argv[], int index, bool* wantsUsage) {
    std::string aidl = buildtree::shareDirectory("aidl");
    for (; index < argc; ++index) {
        if (std::strcmp(argv[index], "--aidl") == 0 && index + 1 < argc) {
            aidl = argv[++index];
        } else {
            *wantsUsage = true;
            return kExitUsage;
        }
    }
    const std::map<std::string, std::vector<std::string>> methods = aidlMethods(aidl);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    const std::string directory = devicePath(kTraceDirectory);
    std::map<std::string, Followed> files;
    followEvents(directory, &files, false, methods);
    char previous[PROPERTY_VALUE_MAX];
    property_get(kTraceProperty, previous, "");
    const bool wasOn = property_get_bool(kTraceProperty, 0) != 0;
    if (!wasOn && property_set(kTraceProperty, "1") != 0) {
        complain("cannot turn on transaction tracing (debug.kq.binder.trace)");
        return kExitUsage;
    }
    const struct timespec settle = {0, kTakesEffectMillis * 1000000L};
    nanosleep(&settle, nullptr);
    std::fprintf(stderr, "service: monitoring the transactions of %s (Ctrl-C ends)\n", deviceRoot().c_str());
    const struct timespec poll = {0, kPollMillis * 1000000L};
    for (;;) {
        followEvents(directory, &files, true, methods);
        const int signal = sigtimedwait(&stops, nullptr, &poll);
        if (signal == SIGINT || signal == SIGTERM) break;
    }
    followEvents(directory, &files, true, methods);
    if (!wasOn) property_set(kTraceProperty, previous);
    return kExitOk;
}

}  // namespace

int main(int argc, char* const argv[]) {
    bool wantsUsage = false;
    int option;
    // Options only before the command ('+'), so that negative argument values stay arguments.
    // --help is the host's spelling of -h; getopt reports any other option once.
    static const struct option kLongOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    while ((option = getopt_long(argc, argv, "+h?", kLongOptions, nullptr)) != -1) {
        if (option == 'h' || option == '?') wantsUsage = true;
    }

    const sp<IServiceManager> manager = defaultServiceManager();
    if (manager == nullptr) {
        complain("Unable to get default service manager!");
        return kExitNoServiceManager;
    }

    int result = kExitOk;
    if (optind >= argc) {
        wantsUsage = true;
    } else if (!wantsUsage) {
        const char* command = argv[optind];
        if (std::strcmp(command, "check") == 0) {
            result = checkCommand(manager, argc, argv, optind + 1, &wantsUsage);
        } else if (std::strcmp(command, "list") == 0) {
            result = listCommand(manager);
        } else if (std::strcmp(command, "call") == 0) {
            result = callCommand(manager, argc, argv, optind + 1, &wantsUsage);
        } else if (std::strcmp(command, "monitor") == 0) {
            result = monitorCommand(argc, argv, optind + 1, &wantsUsage);
        } else if (std::strcmp(command, "stats") == 0) {
            result = statsCommand(manager, argc, argv, optind + 1, &wantsUsage);
        } else {
            std::fprintf(stderr, "service: Unknown command %s\n", command);
            wantsUsage = true;
            result = kExitUsage;
        }
    }
    if (wantsUsage) printUsage();
    return result;
}
