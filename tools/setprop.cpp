// setprop NAME VALUE: sets a system property, with the device tool's checks and messages.
#include <cctype>
#include <cstdio>
#include <cstring>

#include <cutils/properties.h>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;

constexpr const char* kUsageLines[] = {
    "usage: setprop NAME VALUE",
    "",
    "Sets an Android system property.",
};

// Characters allowed in a name besides letters and digits.
constexpr char kNameCharacters[] = "._-@:";

int fail(const char* message) {
    std::fprintf(stderr, "setprop: %s\n", message);
    return kExitError;
}

// The name checks of init, each with its own message, in the device tool's order (ends, then
// "..", then characters); true when the name passes them.
bool nameIsLegal(const char* name) {
    const size_t length = std::strlen(name);
    if (length > 0 && (name[0] == '.' || name[length - 1] == '.')) {
        fail("property names must not start or end with '.'");
        return false;
    }
    if (std::strstr(name, "..") != nullptr) {
        fail("'..' is not allowed in a property name");
        return false;
    }
    for (const char* p = name; *p != '\0'; ++p) {
        if (!std::isalnum(static_cast<unsigned char>(*p)) && std::strchr(kNameCharacters, *p) == nullptr) {
            std::fprintf(stderr, "setprop: invalid character '%c' in name '%s'\n", *p, name);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        for (const char* line : kUsageLines) std::printf("%s\n", line);
        return kExitOk;
    }
    if (argc < 3) return fail("Need 2 arguments (see \"setprop --help\")");
    if (argc > 3) return fail("Max 2 arguments (see \"setprop --help\")");

    const char* name = argv[1];
    const char* value = argv[2];
    if (!nameIsLegal(name)) return kExitError;
    // Everything else (value length outside ro.*, ro.* already set, an empty name, a value
    // that is not UTF-8 or holds a newline) is refused by the property store itself.
    if (property_set(name, value) != 0) {
        std::fprintf(stderr, "setprop: failed to set property '%s' to '%s'\n", name, value);
        return kExitError;
    }
    return kExitOk;
}
