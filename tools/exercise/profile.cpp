#include "profile.h"

#include <string_view>

#include "names.h"

namespace exercise {
namespace {

constexpr std::string_view program_name = "thread-exercise";
constexpr std::string_view windows_program_name = "thread-exercise.exe";

}  // namespace

bool names_the_exercise(const std::vector<std::string> &command)
{
    const auto named = [&](std::size_t word, std::string_view name) {
        if (command.size() <= word) {
            return false;
        }
        const std::string &path = command[word];
        return std::string_view(path).substr(path.rfind('/') + 1) == name;
    };
    return named(0, program_name) || named(0, windows_program_name) ||
           ((named(0, "wine") || named(0, "wine64")) && named(1, windows_program_name));
}

const char *profile_name(Profile profile)
{
    return profile == Profile::exercise ? "thread-exercise" : nullptr;
}

const char *reason_words(model::Why why, Profile profile)
{
    return why == model::Why::futex && profile == Profile::exercise ? "stream lock" : model::words_of(why);
}

}  // namespace exercise
