/*
 * Reads and writes whole files as byte strings, reporting failure through the return value or an
 * empty result, with no exceptions for a missing file.
 */
#include "files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace devsim {

bool readFile(const std::string& path, std::string* content, size_t from) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    if (from > 0) in.seekg(static_cast<std::streamoff>(from));
    std::ostringstream text;
    // When there is nothing to copy, only text gets its failbit, so an empty file still counts as
    // read.
    text << in.rdbuf();
    *content = text.str();
    return true;
}

std::string readFile(const std::string& path, size_t from) {
    std::string content;
    readFile(path, &content, from);
    return content;
}

bool writeFile(const std::string& path, const std::string& content) {
    std::error_code error;
    fs::create_directories(fs::path(path).parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Buffered bytes may fail to reach the file only now, so the flush comes before the test.
    return static_cast<bool>(out.flush());
}

bool replaceFile(const std::string& path, const std::string& content) {
    const std::string temporary = path + ".part";
    if (!writeFile(temporary, content)) return false;
    std::error_code error;
    fs::rename(temporary, path, error);
    return !error;
}

}  // namespace devsim
