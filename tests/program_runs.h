// What a test needs to run the program and read its transcript: where its output goes, and a
// count of what arrived.
#ifndef PROGRAM_RUNS_H
#define PROGRAM_RUNS_H

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "exercise_constants.h"
#include "transcript_expectations.h"

namespace child {

inline constexpr auto settle_delay = std::chrono::milliseconds(SETTLE_DELAY_MS);
// A run with nothing left to wait for ends within this, however loaded the machine.
inline constexpr auto prompt_end = 30s;
inline constexpr std::size_t all_lines = 1 + WORKER_COUNT + std::size_t{WORKER_COUNT} * LINES_PER_WORKER;

inline std::size_t count_lines(const std::string &bytes)
{
    return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// Counts the notices whatever their line end, "\n" or a terminal's "\r\n".
inline std::size_t count_notices(const std::string &bytes)
{
    const std::string_view notice(LAUNCH_NOTICE, sizeof LAUNCH_NOTICE - 2);
    std::size_t notices = 0;
    for (std::size_t at = bytes.find(notice); at != std::string::npos; at = bytes.find(notice, at + 1)) {
        ++notices;
    }
    return notices;
}

enum class Output { file, pipe, terminal };

inline std::string output_name(const testing::TestParamInfo<Output> &info)
{
    switch (info.param) {
    case Output::file: return "File";
    case Output::pipe: return "Pipe";
    case Output::terminal: return "Terminal";
    }
    return "";
}

// Where a run's standard output goes, and what arrived there.
class OutputSink {
public:
    // A pause after each chunk makes a slow reader of a pipe or terminal.
    explicit OutputSink(Output kind, std::size_t chunk = 65536, std::chrono::microseconds pause = 0us) : kind_(kind)
    {
        if (kind == Output::file) {
            path_ = temporary_path("transcript-" + std::to_string(++files_made_));
            device_ = open_file(path_, O_WRONLY | O_CREAT | O_TRUNC);
        } else if (kind == Output::pipe) {
            Pipe pipe = make_pipe();
            device_ = std::move(pipe.write_end);
            collector_ = std::make_unique<Collector>(std::move(pipe.read_end), chunk, pause);
        } else {
            Terminal terminal = make_terminal();
            device_ = std::move(terminal.device);
            collector_ = std::make_unique<Collector>(std::move(terminal.controller), chunk, pause);
        }
    }

    int device() const { return device_.get(); }
    // Once the child holds the device, the reader must see its end when the child ends.
    void child_started() { device_.reset(); }
    Collector &collector() { return *collector_; }
    // What a file holds so far.
    std::string so_far() const { return read_file(path_); }
    std::string finish() { return kind_ == Output::file ? read_file(path_) : collector_->finish(); }

private:
    static inline int files_made_ = 0;
    Output kind_;
    std::string path_;
    Descriptor device_;
    std::unique_ptr<Collector> collector_;
};

inline Descriptor empty_input()
{
    return open_file("/dev/null", O_RDONLY);
}

// Runs the program with standard input held open until it is idle: every worker has ended and the
// main thread waits for input. Then `while_idle` looks on, one character is typed, and the program
// must end with status 0. Gives what arrived at `output`.
inline std::string run_until_typed(OutputSink &output, Launch launch,
                                   const std::function<void(Program &)> &while_idle = nullptr)
{
    Pipe input = make_pipe();
    launch.standard_input = input.read_end.get();
    launch.standard_output = output.device();
    Program program(launch);
    input.read_end.reset();
    output.child_started();

    program.wait_until_idle();
    if (while_idle) {
        while_idle(program);
    }
    write_all(input.write_end.get(), "x");
    EXPECT_EQ(program.wait(), 0);
    return output.finish();
}

// The program ends once its read returns after the settle delay, promptly, with status 0 and a
// sound transcript that announces every worker.
inline void expect_ended_after_the_settle_delay(Program &program, OutputSink &output)
{
    EXPECT_EQ(program.wait(), 0);
    EXPECT_GE(program.age(), settle_delay);
    EXPECT_LT(program.age(), settle_delay + prompt_end);
    const exercise::Account account = checked(output.finish());
    expect_sound(account);
    EXPECT_EQ(account.notices, std::uint64_t{WORKER_COUNT});
}

// While idle, the program goes on waiting for its character.
inline void stays_waiting(Program &program)
{
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(program.running());
}

}  // namespace child

#endif
