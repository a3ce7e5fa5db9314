/*
 * Cuts the text in one forward pass, alternately skipping separators and copying the bytes up to
 * the next one.
 */
#include "words.h"

namespace devsim {

std::vector<std::string> splitWords(std::string_view text, std::string_view separators) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && separators.find(text[i]) != std::string_view::npos) ++i;
        const size_t start = i;
        while (i < text.size() && separators.find(text[i]) == std::string_view::npos) ++i;
        // Trailing separators leave `start` at the end, so "a " gives one word.
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

}  // namespace devsim
