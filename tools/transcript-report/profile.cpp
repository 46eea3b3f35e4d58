// How a run is read, and what its output was.
#include <algorithm>

#include "exercise_constants.h"
#include "report.h"
#include "timeline.h"

namespace report {

Opening opening_of(std::string_view beginning)
{
    const std::string_view greeting(GREETING_LINE, sizeof GREETING_LINE - 2);  // without its line end
    const std::size_t end = beginning.find('\n');
    if (end == std::string_view::npos) {
        // Room for the greeting and a console's "\r".
        return beginning.size() > greeting.size() + 1 ? Opening::other : Opening::not_yet_whole;
    }
    std::string_view line = beginning.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line == greeting ? Opening::greeting : Opening::other;
}

ShownRun read_run(const tracing::Run &run, const OutputSummary &output, std::string_view head, Opening opening)
{
    const Profile profile = opening == Opening::greeting ? Profile::exercise : Profile::any_program;
    const bool exercise = profile == Profile::exercise && run.main_thread;
    ShownRun shown{run,
                   profile,
                   output,
                   output.binary() ? std::string_view() : head,
                   exercise ? longest_gap(*run.main_thread) : std::nullopt,
                   {},
                   {}};
    for (const tracing::SliceReason &reason : run.reasons) {
        const auto same = std::find_if(shown.named_reasons.begin(), shown.named_reasons.end(),
                                       [&](const tracing::SliceReason &named) {
                                           return named.why == reason.why && named.function == reason.function;
                                       });
        shown.named_reason_of.push_back(static_cast<std::uint16_t>(same - shown.named_reasons.begin()));
        if (same == shown.named_reasons.end()) {
            shown.named_reasons.push_back({reason.why, reason.function, 0});
        }
    }
    return shown;
}

const char *profile_name(Profile profile)
{
    return profile == Profile::exercise ? "thread-exercise" : nullptr;
}

const char *reason_words(tracing::Why why, Profile profile)
{
    return why == tracing::Why::futex && profile == Profile::exercise ? "stream lock" : tracing::why_words(why);
}

OutputSummary OutputSummary::recorded(std::uint64_t bytes, bool binary)
{
    OutputSummary output;
    output.bytes_ = bytes;
    output.binary_ = binary;
    return output;
}

void OutputSummary::take(const char *bytes, std::size_t size)
{
    bytes_ += size;
    for (std::size_t at = 0; at < size && !binary_; ++at) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (continuation_bytes_due_ > 0) {
            binary_ = (byte & 0xc0) != 0x80;
            --continuation_bytes_due_;
        } else if (byte == 0) {
            binary_ = true;
        } else if (byte >= 0x80) {
            // A lead byte of two, three or four; 0xc0, 0xc1 and above 0xf4 begin no character.
            continuation_bytes_due_ = byte >= 0xc2 && byte <= 0xdf ? 1 : byte >= 0xe0 && byte <= 0xef ? 2 : 3;
            binary_ = byte < 0xc2 || byte > 0xf4;
        }
    }
}

}  // namespace report
