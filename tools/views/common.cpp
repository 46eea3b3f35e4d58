/*
 * Turns counts, program output and task records into the short texts the views print. The
 * functions keep no state between calls and can be called in any order. Only the naming of tasks
 * builds on another one here, the printf-style formatter; the rest work directly on the strings
 * and views they are given.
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
    // The measuring pass uses up its argument list, so the writing pass needs a copy taken before
    // it.
    va_copy(again, arguments);
    const int size = std::vsnprintf(nullptr, 0, layout, arguments);
    va_end(arguments);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    // The extra one is for the terminator, which lands on the string's own closing null.
    std::vsnprintf(text.data(), text.size() + 1, layout, again);
    va_end(again);
    return text;
}

std::size_t turns_listed(const exercise::Account &account, TurnLimit turns)
{
    // With no limit given, the fallback is the full count, so every turn is listed.
    return std::min(account.turns.size(), turns.value_or(account.turns.size()));
}

std::vector<std::string> lines_of(std::string_view text)
{
    constexpr std::size_t most_lines_shown = 200;
    std::vector<std::string> lines;
    while (!text.empty() && lines.size() < most_lines_shown) {
        const std::size_t end = text.find('\n');
        // Text after the last line end is dropped as an unfinished line: "a\r\nb\nc" gives "a" and
        // "b".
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

// Another task as the forms name it: a thread by its name and id, with its process's where that is
// another; a kernel thread as one; a processor's idle task.
std::string wrapped(std::string_view text, std::size_t width, std::size_t indent, std::size_t first)
{
    // With width 10 and indent 2, "hello brave world" becomes "hello", then "brave" and "world"
    // each on an indented line, since 5 + 1 + 5 is over 10.
    std::string lines;
    std::size_t column = first;
    bool line_empty = true;
    const auto next_line = [&] {
        lines.append("\n").append(indent, ' ');
        column = indent;
        line_empty = true;
    };
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t word_end = std::min(text.find(' ', at), text.size());
        std::string_view word = text.substr(at, word_end - at);
        at = word_end + 1;
        // Repeated spaces give empty words, which skip this loop and so collapse into one space.
        while (!word.empty()) {
            const std::size_t space = line_empty ? 0 : 1;
            if (column + space + word.size() <= width) {
                lines.append(space, ' ').append(word);
                column += space + word.size();
                line_empty = false;
                break;
            }
            if (!line_empty) {
                next_line();
                continue;
            }
            // Longer than a whole line: as much of it as fits, the rest on the next.
            const std::size_t room = width > column ? width - column : 0;
            // With no room even on an empty line, the word goes in whole and overruns the width;
            // breaking it would take nothing off and could loop forever.
            if (room == 0) {
                lines.append(word);
                column += word.size();
                line_empty = false;
                break;
            }
            lines.append(word.substr(0, room));
            word.remove_prefix(room);
            next_line();
        }
    }
    return lines + "\n";
}

std::string status_words(int exit_status, const std::string &signal)
{
    return std::to_string(exit_status) + (signal.empty() ? "" : " (" + signal + ")");
}

std::string task_named(const capture::OtherTask &task)
{
    if (task.thread == 0) {
        return "the idle task";
    }
    // The kernel gives a task on its way out no id; /proc no longer has one that has ended.
    if (task.thread < 0 || task.name.empty()) {
        // The process may still be known when its thread is not, so it is named where possible.
        return task.process_name.empty()
                   ? "a task that had ended"
                   : format("a thread that had ended, of %s %d", task.process_name.c_str(), task.process);
    }
    if (task.kernel_thread) {
        return format("%s %d (kernel thread)", task.name.c_str(), task.thread);
    }
    // A named thread whose process has no name reads like "worker 813 of ended 812".
    const std::string process = task.process_name.empty() ? "ended" : task.process_name;
    return task.name == process
               ? format("%s %d", task.name.c_str(), task.thread)
               : format("%s %d of %s %d", task.name.c_str(), task.thread, process.c_str(), task.process);
}

}  // namespace views
