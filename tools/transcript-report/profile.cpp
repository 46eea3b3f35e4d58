// How a run is read, and what its output was.
#include "report.h"
#include "timeline.h"

namespace report {

Profile profile_of(const transcript::Account &account)
{
    // The checker reports a missing greeting as the first line's problem, and always keeps it.
    const bool greeted =
        account.problems.empty() || account.problems.front().kind != transcript::ProblemKind::greeting_missing;
    return greeted ? Profile::exercise : Profile::any_program;
}

ShownRun read_run(const transcript::Account &account, const tracing::Run &run, const OutputSummary &output)
{
    const Profile profile = profile_of(account);
    const bool exercise = profile == Profile::exercise && run.main_thread;
    return {run, profile, output, exercise ? longest_gap(*run.main_thread) : std::nullopt};
}

const char *profile_name(Profile profile)
{
    return profile == Profile::exercise ? "thread-exercise" : nullptr;
}

const char *reason_words(tracing::Why why, Profile profile)
{
    return why == tracing::Why::futex && profile == Profile::exercise ? "stream lock" : tracing::why_words(why);
}

void OutputSummary::take(const char *bytes, std::size_t size)
{
    bytes_ += size;
    for (std::size_t at = 0; at < size; ++at) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        lines_ += byte == '\n' ? 1 : 0;
        if (binary_) {
            continue;
        }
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
