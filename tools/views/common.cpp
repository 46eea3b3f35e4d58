/*
 * Small stateless helpers that format text, cap a turn count and split output into lines.
 */
#include "common.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace views {

std::string format(const char *layout, ...)
{
    va_list arguments;
    va_start(arguments, layout);
    va_list again;
    // Measuring uses up the first list, so the writing pass needs its own copy.
    va_copy(again, arguments);
    const int size = std::vsnprintf(nullptr, 0, layout, arguments);
    va_end(arguments);
    // A failed measurement is negative and gives an empty string.
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    // The extra byte lets the terminator fall on the string's own.
    std::vsnprintf(text.data(), text.size() + 1, layout, again);
    va_end(again);
    return text;
}

std::size_t turns_listed(const exercise::Account &account, TurnLimit turns)
{
    return std::min(account.turns.size(), turns.value_or(account.turns.size()));
}

std::vector<std::string> lines_of(std::string_view text)
{
    constexpr std::size_t most_lines_shown = 200;
    std::vector<std::string> lines;
    while (!text.empty() && lines.size() < most_lines_shown) {
        const std::size_t end = text.find('\n');
        // A tail with no newline is dropped: "a\nb" yields only "a".
        if (end == std::string_view::npos) {
            break;
        }
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace views
