// What the forms of an account share: formatting, and how each names what it shows.
#ifndef COMMON_H
#define COMMON_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "views.h"

namespace views {

// printf's formatting into a string, measured first, so that no text is ever cut short. On Windows
// the tool's printf is MinGW's C99 one, not msvcrt's, and is checked as such.
#ifdef __MINGW32__
std::string format(const char *layout, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
std::string format(const char *layout, ...) __attribute__((format(printf, 1, 2)));
#endif

// How many of the account's turns to list.
std::size_t turns_listed(const exercise::Account &account, TurnLimit turns);

// The first whole lines of the output's beginning, as the page shows them, without their line ends.
std::vector<std::string> lines_of(std::string_view text);

// A frame as the forms show it: "function (file:line)", or "function (binary)" where the binary has no
// debugging information, a C++ function without its template arguments; and a wait site by its first frame in the
// program's own code, or its first.
// Text as lines of at most `width` columns, broken at spaces, the first beginning `first` columns
// in and each after it indented by `indent` spaces; a word longer than a line is broken too. Each
// line ends in a line end.
std::string wrapped(std::string_view text, std::size_t width, std::size_t indent, std::size_t first = 0);
// An exit status for a person: "3", or where a signal ended the process, "139 (SIGSEGV)".
std::string status_words(int exit_status, const std::string &signal);
std::string frame_shown(const capture::Frame &frame);
std::string place_of(const model::WaitSite &site);

// Another task of the machine's as the forms name it: "name tid", with "of process pid" where its
// process has another name, a kernel thread as one, the idle task, or one that had ended.
std::string task_named(const capture::OtherTask &task);

}  // namespace views

#endif
