// transcript-report: an account of a thread-exercise transcript, from the transcript alone.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "report.h"
#include "transcript.h"

namespace {

constexpr int exit_sound = 0;
constexpr int exit_problems = 1;
constexpr int exit_trouble = 2;
constexpr std::size_t default_turns = 20;
constexpr std::size_t read_size = 1 << 18;

constexpr const char *usage = R"(Usage: transcript-report [options] [FILE]
Reads a thread-exercise transcript from FILE, or from standard input when FILE is absent or -,
checks it and gives an account of which worker printed when.

Options:
  --json        write the account as one JSON document
  --svg PICTURE also draw the interleaving into the SVG file PICTURE
  --turns N     list the first N turns (default 20); --turns all lists every one
  --help        show this help and exit

Exit status: 0 when the transcript is sound, 1 when it has problems, 2 when the arguments are
wrong or the input cannot be read.
)";

struct Options {
    bool json = false;
    std::string svg_path;
    report::TurnLimit turns = default_turns;
    std::string input = "-";
    bool help = false;
};

// Fails with a message on standard error, in the usual form.
int trouble(const std::string &message)
{
    std::cerr << "transcript-report: " << message << "\n";
    return exit_trouble;
}

bool parse_count(std::string_view text, std::size_t &count)
{
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    count = std::stoull(std::string(text));
    return true;
}

// Gives an error message, or an empty one when the arguments are right.
std::string parse_arguments(const std::vector<std::string_view> &arguments, Options &options)
{
    bool file_given = false;
    bool options_ended = false;
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        const std::string_view argument = arguments[at];
        const bool has_value = at + 1 < arguments.size();
        if (!options_ended && argument == "--") {
            options_ended = true;
        } else if (!options_ended && argument == "--help") {
            options.help = true;
        } else if (!options_ended && argument == "--json") {
            options.json = true;
        } else if (!options_ended && argument == "--svg") {
            if (!has_value) {
                return "--svg needs a file name";
            }
            options.svg_path = arguments[++at];
        } else if (!options_ended && argument == "--turns") {
            if (!has_value) {
                return "--turns needs a number or 'all'";
            }
            const std::string_view value = arguments[++at];
            std::size_t count = 0;
            if (value == "all") {
                options.turns.reset();
            } else if (parse_count(value, count)) {
                options.turns = count;
            } else {
                return "--turns takes a whole number or 'all', not '" + std::string(value) + "'";
            }
        } else if (!options_ended && argument.size() > 1 && argument[0] == '-') {
            return "unknown option '" + std::string(argument) + "'";
        } else if (file_given) {
            return "one transcript at a time: '" + std::string(argument) + "' is one too many";
        } else {
            options.input = argument;
            file_given = true;
        }
    }
    return "";
}

// Streams the input through the checker. Gives an error message, or an empty one.
std::string check_input(const std::string &input, transcript::Checker &checker)
{
    const bool standard_input = input == "-";
    const std::string name = standard_input ? "standard input" : input;
    const int fd = standard_input ? STDIN_FILENO : open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return name + ": " + std::strerror(errno);
    }
    std::vector<char> buffer(read_size);
    std::string failure;
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            failure = name + ": " + std::strerror(errno);
        }
        if (got <= 0) {
            break;
        }
        checker.feed(buffer.data(), static_cast<std::size_t>(got));
    }
    if (!standard_input) {
        close(fd);
    }
    return failure;
}

}  // namespace

int main(int argc, char *argv[])
{
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    Options options;
    const std::string wrong = parse_arguments(arguments, options);
    if (!wrong.empty()) {
        return trouble(wrong + "\nTry 'transcript-report --help'.");
    }
    if (options.help) {
        std::cout << usage;
        return std::cout.flush() ? exit_sound : exit_trouble;
    }

    transcript::Checker checker;
    const std::string unreadable = check_input(options.input, checker);
    if (!unreadable.empty()) {
        return trouble(unreadable);
    }
    const transcript::Account account = checker.finish();

    if (!options.svg_path.empty()) {
        std::ofstream picture(options.svg_path, std::ios::binary | std::ios::trunc);
        if (picture) {
            report::write_svg(account, picture);
            picture.close();
        }
        if (!picture) {
            return trouble(options.svg_path + ": cannot be written");
        }
    }
    if (options.json) {
        std::cout << report::to_json(account, options.turns).dump(2) << "\n";
    } else {
        report::write_text(account, options.turns, std::cout);
    }
    if (!std::cout.flush()) {
        return trouble("standard output: cannot be written");
    }
    return account.sound() ? exit_sound : exit_problems;
}
