// getprop: prints one system property, or all of them sorted by name, as the device's tool.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <cutils/properties.h>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUnsupported = 1;
constexpr int kExitUnreadable = 1;
constexpr int kExitTooManyArguments = 255;  // the device's tool returns -1 from main

constexpr const char* kUsageLines[] = {
    "usage: getprop [-TZ] [NAME [DEFAULT]]",
    "",
    "Gets an Android system property, or lists them all.",
};

using PropertyMap = std::map<std::string, std::string>;

// The store as a sorted map, values in full (a read-only value may exceed what property_get
// returns); false when the store cannot be read (the platform has said why).
bool allProperties(PropertyMap* properties) {
    return property_list(
                   [](const char* key, const char* value, void* cookie) {
                       (*static_cast<PropertyMap*>(cookie))[key] = value;
                   },
                   properties) == 0;
}

int listAll() {
    PropertyMap properties;
    if (!allProperties(&properties)) return kExitUnreadable;
    for (const auto& property : properties) {
        std::printf("[%s]: [%s]\n", property.first.c_str(), property.second.c_str());
    }
    return kExitOk;
}

// An unset or empty property prints the default (or an empty line); a store that cannot be
// read prints nothing.
int printOne(const char* name, const char* defaultValue) {
    PropertyMap properties;
    if (!allProperties(&properties)) return kExitUnreadable;
    const auto found = properties.find(name);
    const bool set = found != properties.end() && !found->second.empty();
    std::printf("%s\n", set ? found->second.c_str() : defaultValue);
    return kExitOk;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        for (const char* line : kUsageLines) std::printf("%s\n", line);
        return kExitOk;
    }
    if (argc > 1 && (std::strcmp(argv[1], "-T") == 0 || std::strcmp(argv[1], "-Z") == 0)) {
        // The host store keeps no property types or SELinux contexts.
        std::fprintf(stderr, "getprop: %s is not supported on this host\n", argv[1]);
        return kExitUnsupported;
    }
    if (argc > 3) {
        std::fprintf(stderr, "getprop: Max 2 arguments (see \"getprop --help\")\n");
        return kExitTooManyArguments;
    }
    if (argc == 1) return listAll();
    return printOne(argv[1], argc == 3 ? argv[2] : "");
}
