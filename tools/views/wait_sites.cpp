// Where the threads waited, as the folded stacks of flame graph tools, each under how it weighed on
// the run, and the place a site is shown by in every form.
#include <map>
#include <ostream>

#include "common.h"

namespace views {
namespace {

// A frame as one of a folded line's, which end at a semicolon and whose count follows the last space.
std::string folded_frame(const capture::Frame &frame)
{
    std::string name =
        frame.function.empty() ? "[" + (frame.module.empty() ? "unknown" : frame.module) + "]" : frame.function;
    for (char &character : name) {
        character = character == ';' || character == '\n' ? ',' : character;
    }
    return name;
}

std::string file_name_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A C++ name with its template arguments left out, which can run to hundreds of characters.
std::string without_template_arguments(const std::string &name)
{
    std::string shorter;
    int depth = 0;
    for (char character : name) {
        if (character == '<' && depth++ == 0) {
            shorter += "<...>";
        } else if (character == '>' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            shorter += character;
        }
    }
    return shorter;
}

}  // namespace

std::string frame_shown(const capture::Frame &frame)
{
    const std::string function = frame.function.empty() ? "?" : without_template_arguments(frame.function);
    if (!frame.file.empty()) {
        return function + " (" + file_name_of(frame.file) + ":" + std::to_string(frame.line) + ")";
    }
    return frame.module.empty() ? function : function + " (" + frame.module + ")";
}

std::string place_of(const model::WaitSite &site)
{
    if (site.frames.empty()) {
        return "?";
    }
    return frame_shown(site.frames[site.own_frame.value_or(0)]);
}

void write_folded(const ShownRun &shown, std::ostream &out)
{
    const model::Run &run = shown.run;
    // Threads of one name, a pool's, and stacks alike are one line, as the tools would add them up;
    // the exercise's threads are named by their parts in it.
    std::map<std::string, model::Nanoseconds> lines;
    for (const NamedThread &thread : shown.threads) {
        const std::string &name = shown.profile == Profile::exercise ? thread.name : thread.figures->name;
        for (const model::SiteTime &time : thread.figures->wait_sites) {
            const model::WaitSite &site = run.wait_sites[time.site];
            std::string stack = folded_frame({name, "", "", 0});
            for (auto frame = site.frames.rbegin(); frame != site.frames.rend(); ++frame) {
                stack += ";" + folded_frame(*frame);
            }
            // Each wait's class at the root, so that a flame graph's reader may leave out the idle.
            for (const auto &[weighed, part] : {std::pair{model::WaitClass::on_the_path, time.on_the_path},
                                                std::pair{model::WaitClass::blocking, time.blocking()},
                                                std::pair{model::WaitClass::idle, time.idle}}) {
                if (part > 0) {
                    lines[std::string(model::words_of(weighed)) + ";" + stack] += part;
                }
            }
        }
    }
    constexpr model::Nanoseconds nanoseconds_per_microsecond = 1000;
    for (const auto &[line, time] : lines) {
        out << line << " " << time / nanoseconds_per_microsecond << "\n";
    }
}

}  // namespace views
