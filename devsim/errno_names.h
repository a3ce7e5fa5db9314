// Names of the errno values that devsim answers, reports and accepts in control commands.
#pragma once

#include <string>
#include <string_view>

namespace devsim {

// "EACCES" for EACCES; the number as text for a value without a name here.
std::string errnoName(int error);
// The errno named (e.g. "EIO"), or 0 for an unknown name.
int errnoByName(std::string_view name);

}  // namespace devsim
