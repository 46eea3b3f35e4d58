// transcript-report: an account of a thread-exercise transcript, read from a file, or taken from a
// run of the program together with the kernel's figures for each of its threads.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "command.h"
#include "command_line.h"
#include "transcript.h"
#include "views.h"

namespace {

using report::exit_sound;
using report::exit_trouble;
// Small enough that what is read stays in the processor's cache while it is checked: a piece
// four times larger took half as long again, most of it in copying from the page cache.
constexpr std::size_t read_size = 1 << 16;

// Streams a file, or standard input for "-", through the checker, its bytes as they are: on
// Windows too, where standard input would otherwise turn each CR LF into LF. Gives an error message,
// or an empty one.
std::string check_input(const std::string &input, exercise::Checker &checker)
{
    const bool standard_input = input == "-";
    const std::string name = standard_input ? "standard input" : input;
#ifdef _WIN32
    if (standard_input) {
        _setmode(_fileno(stdin), _O_BINARY);
    }
#endif
    std::FILE *file = standard_input ? stdin : std::fopen(input.c_str(), "rb");
    if (file == nullptr) {
        return name + ": " + std::strerror(errno);
    }
    // Read straight into the buffer, with no copy through the stream's own.
    std::setvbuf(file, nullptr, _IONBF, 0);
    std::vector<char> buffer(read_size);
    std::string failure;
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
        if (got > 0) {
            checker.feed(buffer.data(), got);
        }
        if (got < buffer.size()) {
            if (std::ferror(file)) {
                failure = name + ": " + std::strerror(errno);
            }
            break;
        }
    }
    if (!standard_input) {
        std::fclose(file);
    }
    return failure;
}

}  // namespace

namespace report {

int trouble(const std::string &message)
{
    std::cerr << program_name << ": " << message << "\n";
    return exit_trouble;
}

OutputFile::OutputFile(std::string path) : path_(std::move(path))
{
    if (!path_.empty()) {
        file_.open(path_, std::ios::binary | std::ios::trunc);
    }
}

std::string OutputFile::refused() const
{
    return !path_.empty() && !file_.is_open() ? path_ + ": cannot be written" : "";
}

std::string OutputFile::write(const std::function<void(std::ostream &)> &write)
{
    if (path_.empty()) {
        return "";
    }
    if (file_.is_open()) {
        write(file_);
        file_.close();
    }
    return file_.fail() ? path_ + ": cannot be written" : "";
}

int show_account(const exercise::Account &account, const views::ShownRun *run, Shown &shown,
                 const std::function<void(std::ostream &)> &more_text)
{
    const bool exercise = run == nullptr || run->profile == exercise::Profile::exercise;
    if (const std::string failed = shown.svg.write([&](std::ostream &out) { views::write_svg(account, out); });
        !failed.empty()) {
        return trouble(failed);
    }
    if (shown.json) {
        views::write_json(account, run, shown.turns, shown.stacks, std::cout);
    } else {
        if (exercise) {
            views::write_text(account, shown.turns, std::cout);
        }
        if (more_text) {
            more_text(std::cout);
        }
    }
    if (!std::cout.flush()) {
        return trouble("standard output: cannot be written");
    }
    if (!exercise) {
        return shown.program_status ? run->run.exit_status : exit_sound;
    }
    return account.sound() ? exit_sound : exit_problems;
}

}  // namespace report

int main(int argc, char *argv[])
{
    const report::CommandLine command_line = report::read_command_line(argc, argv);
    switch (command_line.answer) {
    case report::CommandLine::Answer::none: break;
    case report::CommandLine::Answer::mistake: return report::trouble(command_line.said);
    case report::CommandLine::Answer::help:
    case report::CommandLine::Answer::version:
        std::cout << command_line.said;
        return std::cout.flush() ? exit_sound : exit_trouble;
    }
    const report::Options &options = command_line.options;
    report::Shown shown;
    shown.json = options.json;
    shown.stacks = options.stacks;
    shown.turns = report::list_limit(options.turns);
    shown.slices = report::list_limit(options.slices);
    shown.svg = report::OutputFile(options.svg_path);
    shown.trace_events = report::OutputFile(options.trace_events_path);
    shown.page = report::OutputFile(options.page_path);
    shown.folded = report::OutputFile(options.folded_path);
    for (const report::OutputFile *file : {&shown.svg, &shown.trace_events, &shown.page, &shown.folded}) {
        if (const std::string refused = file->refused(); !refused.empty()) {
            return report::trouble(refused);
        }
    }
    if (!options.from_path.empty()) {
        return report::read_back_and_show(options.from_path, shown);
    }
    if (options.run || options.pid != 0) {
        return report::run_and_show(
            {options.operands, options.pid != 0 ? std::optional<pid_t>(options.pid) : std::nullopt, options.console,
             false, options.save_path, report::timeout_of(options.timeout_seconds), report::repeats(command_line),
             options.compare, std::nullopt, options.exercise, options.wait_samples, options.every_processor},
            shown);
    }
    exercise::Checker checker;
    if (const std::string failure = check_input(options.operands.empty() ? "-" : options.operands[0], checker);
        !failure.empty()) {
        return report::trouble(failure);
    }
    return report::show_account(checker.finish(), nullptr, shown, nullptr);
}
