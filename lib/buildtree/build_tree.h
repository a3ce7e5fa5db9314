// The tree that holds the running program: the build's bin/ with the programs and, beside it,
// share/ with the data the build copies there (the interfaces' AIDL files, devsim's sample
// vendor files). A copy of bin/ and share/ works wherever it is put, without the source tree.
#pragma once

#include <string>

namespace buildtree {

// The directory of the running program (<tree>/bin); "." when /proc/self/exe cannot be read.
std::string binDirectory();

// <tree>/share/<name>, beside the program's bin/; "share/<name>" when /proc/self/exe cannot be
// read.
std::string shareDirectory(const std::string& name);

}  // namespace buildtree
