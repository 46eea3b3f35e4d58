// libFuzzer target for the command line: any words, each ended by a NUL, are read without a crash,
// and where they are taken, every value read from them is usable as the tool uses it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "repeat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> words{report::program_name};
    std::string word;
    for (std::size_t at = 0; at < size; ++at) {
        if (data[at] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[at]);
        }
    }
    words.push_back(word);
    std::vector<const char *> argv;
    for (const std::string &each : words) {
        argv.push_back(each.c_str());
    }
    const report::CommandLine read = report::read_command_line(static_cast<int>(argv.size()), argv.data());
    if (read.answer == report::CommandLine::Answer::none) {
        report::list_limit(read.options.turns);
        report::list_limit(read.options.slices);
        report::timeout_of(read.options.timeout_seconds);
        report::repeats(read);
        std::vector<repeat::Setting> settings;
        repeat::parse_settings(read.options.compare, settings);
    }
    return 0;
}
