// transcript-report: an account of a thread-exercise transcript, read from a file, or taken from a
// run of the program together with the kernel's figures for each of its threads.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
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

namespace {

#ifdef _WIN32
constexpr const char *path_separators = "/\\";
#else
constexpr const char *path_separators = "/";
#endif
constexpr const char *unique_part = "XXXXXX";

// Makes the file `name`, its last XXXXXX made unique, with the permissions of the file `replaced`
// where there is one, else those a new file gets; gives why it could not, or "".
std::string make_temporary_file(std::string &name, const std::string &replaced)
{
#ifdef _WIN32
    static unsigned made = 0;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    name.replace(name.rfind(unique_part), std::strlen(unique_part),
                 std::to_string(static_cast<unsigned long long>(now)) + "-" + std::to_string(++made));
    static_cast<void>(replaced);
    return "";
#else
    const int made = mkostemp(name.data(), O_CLOEXEC);
    if (made < 0) {
        return std::strerror(errno);
    }
    struct stat existing {};
    mode_t permissions = 0;
    if (stat(replaced.c_str(), &existing) == 0) {
        permissions = existing.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        permissions = (S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH) & ~mask;
    }
    const bool given = fchmod(made, permissions) == 0;
    const std::string why_not = given ? "" : std::strerror(errno);
    close(made);
    return why_not;
#endif
}

// Beside `path` in its folder, the name of a file that is not yet there: "folder/.name.XXXXXX".
std::string temporary_beside(const std::string &path)
{
    const std::size_t slash = path.find_last_of(path_separators);
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, name) + "." + path.substr(name) + "." + unique_part;
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path))
{
    if (path_.empty()) {
        return;
    }
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path_, error);
    // A descriptor's name (/dev/stdout, /proc/self/fd/1) is the descriptor's, whatever it is open on.
    const bool names_a_descriptor = path_.rfind("/dev/", 0) == 0 || path_.rfind("/proc/", 0) == 0;
    if (names_a_descriptor || (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))) {
        written_ = path_;
        why_not_ = access(written_.c_str(), W_OK) == 0 ? "" : std::strerror(errno);
        return;
    }
    // A symbolic link stays, the file it names replaced.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path_, error))) {
        const std::filesystem::path target = std::filesystem::canonical(path_, error);
        path_ = error ? path_ : target.string();
    }
    written_ = temporary_beside(path_);
    if (const std::string made = make_temporary_file(written_, path_); !made.empty()) {
        why_not_ = made;
        written_.clear();
    }
}

// Opened at its first use, once the program is started: a stream opened before would be one of the
// program's descriptors too, as a std::ofstream's are not closed at an exec.
std::ofstream &OutputFile::opened()
{
    if (!file_.is_open() && why_not_.empty() && !written_.empty()) {
        file_.open(written_, std::ios::binary | std::ios::trunc);
        why_not_ = file_.is_open() ? "" : std::strerror(errno);
    }
    return file_;
}

OutputFile::OutputFile(OutputFile &&other) noexcept
    : path_(std::exchange(other.path_, "")), written_(std::exchange(other.written_, "")),
      why_not_(std::exchange(other.why_not_, "")), file_(std::move(other.file_))
{
}

OutputFile &OutputFile::operator=(OutputFile &&other) noexcept
{
    if (this != &other) {
        discard();
        path_ = std::exchange(other.path_, "");
        written_ = std::exchange(other.written_, "");
        why_not_ = std::exchange(other.why_not_, "");
        file_ = std::move(other.file_);
    }
    return *this;
}

OutputFile::~OutputFile()
{
    discard();
}

void OutputFile::discard()
{
    if (file_.is_open()) {
        file_.close();
    }
    if (!written_.empty() && written_ != path_) {
        std::remove(written_.c_str());
    }
    written_.clear();
}

std::string OutputFile::refused() const
{
    return !path_.empty() && !why_not_.empty() ? path_ + ": cannot be written: " + why_not_ : "";
}

std::string OutputFile::write(const std::function<void(std::ostream &)> &write)
{
    if (path_.empty()) {
        return "";
    }
    if (opened().is_open()) {
        write(file_);
    }
    return complete();
}

std::string OutputFile::complete()
{
    if (path_.empty()) {
        return "";
    }
    if (!opened().is_open()) {
        discard();
        return refused();
    }
    file_.close();
    std::error_code error;
    if (file_.fail()) {
        discard();
        return path_ + ": cannot be written";
    }
    if (written_ != path_) {
        std::filesystem::rename(written_, path_, error);
    }
    if (error) {
        discard();
        return path_ + ": cannot be written: " + error.message();
    }
    written_.clear();
    return "";
}

std::string write_account(Shown &shown, const std::function<void(std::ostream &)> &write)
{
    if (shown.account.asked()) {
        return shown.account.write(write);
    }
    if (!shown.account_on_standard_error) {
        write(std::cout);
        return std::cout.flush() ? "" : "standard output: cannot be written";
    }
    // Buffered, where std::cerr writes each piece at once.
    std::ostringstream account;
    write(account);
    const std::string whole = std::move(account).str();
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
    return "";
}

int show_account(const exercise::Account &account, const views::ShownRun *run, Shown &shown,
                 const std::function<void(std::ostream &)> &more_text)
{
    const bool exercise = run == nullptr || run->profile == exercise::Profile::exercise;
    if (const std::string failed = shown.svg.write([&](std::ostream &out) { views::write_svg(account, out); });
        !failed.empty()) {
        return trouble(failed);
    }
    const auto write = [&](std::ostream &out) {
        if (shown.json) {
            views::write_json(account, run, shown.turns, shown.stacks, out);
            return;
        }
        if (exercise) {
            views::write_text(account, shown.turns, out);
        }
        if (more_text) {
            more_text(out);
        }
    };
    if (const std::string failed = write_account(shown, write); !failed.empty()) {
        return trouble(failed);
    }
    if (!exercise) {
        return shown.program_status ? run->run.exit_status : exit_sound;
    }
    return account.sound() ? exit_sound : exit_problems;
}

}  // namespace report

int main(int argc, char *argv[])
{
    report::hold_closed_standard_streams();
    const report::CommandLine command_line = report::read_command_line(argc, argv, report::text_width());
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
    // A run's standard output is the program's: its account goes to standard error, as time and
    // strace write theirs.
    shown.account_on_standard_error = options.run || options.pid != 0;
    shown.account = report::OutputFile(options.output_path);
    shown.svg = report::OutputFile(options.svg_path);
    shown.trace_events = report::OutputFile(options.trace_events_path);
    shown.page = report::OutputFile(options.page_path);
    shown.folded = report::OutputFile(options.folded_path);
    for (const report::OutputFile *file :
         {&shown.account, &shown.svg, &shown.trace_events, &shown.page, &shown.folded}) {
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
