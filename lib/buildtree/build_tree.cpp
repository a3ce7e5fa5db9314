#include "build_tree.h"

#include <filesystem>
#include <system_error>

namespace buildtree {

namespace {

namespace fs = std::filesystem;

bool programPath(fs::path* program) {
    std::error_code error;
    *program = fs::read_symlink("/proc/self/exe", error);
    return !error;
}

}  // namespace

std::string binDirectory() {
    fs::path program;
    if (!programPath(&program)) return ".";
    return program.parent_path().string();
}

std::string shareDirectory(const std::string& name) {
    fs::path program;
    if (!programPath(&program)) return "share/" + name;
    return (program.parent_path().parent_path() / "share" / name).string();
}

}  // namespace buildtree
