// What the forms of an account share: formatting, and how each names what it shows.
#ifndef COMMON_H
#define COMMON_H

#include <cstddef>
#include <string>

#include "report.h"

namespace report {

// printf's formatting into a string, measured first, so that no text is ever cut short.
std::string format(const char *layout, ...) __attribute__((format(printf, 1, 2)));

// How many of the account's turns to list.
std::size_t turns_listed(const transcript::Account &account, TurnLimit turns);

// "pipe" or "console".
const char *output_name(tracing::Output output);

// The workers' figures, where the kernel gave them: the n-th thread started is worker n-1.
const tracing::ThreadFigures *kernel_figures(const tracing::Run &run, std::size_t worker);

}  // namespace report

#endif
