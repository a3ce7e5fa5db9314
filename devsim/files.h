// Whole files in and out, as devsim's tools read reports, logs and journals and write their
// results.
#pragma once

#include <cstddef>
#include <string>

namespace devsim {

// The bytes of the file from offset `from` to its end; false when it cannot be opened.
bool readFile(const std::string& path, std::string* content, size_t from = 0);
// The same, empty when the file cannot be read.
std::string readFile(const std::string& path, size_t from = 0);

// Writes the file, making the directories above it; false when any of it failed (errno says why).
bool writeFile(const std::string& path, const std::string& content);
// The same through "<path>.part", renamed into place once whole, so that a reader sees the old
// content or the new, never a part.
bool replaceFile(const std::string& path, const std::string& content);

}  // namespace devsim
