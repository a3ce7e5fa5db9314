// Splitting a line into words, as every text that devsim reads is split: control requests, the
// web page's commands, effect lines and attribute stores.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace devsim {

// The words of the text: the runs of bytes between any of the separators (by default space and
// tab); empty words are left out.
std::vector<std::string> splitWords(std::string_view text, std::string_view separators = " \t");

}  // namespace devsim
