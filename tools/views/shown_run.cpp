// A run as the views show it, and what its output was.
#include <algorithm>

#include "timeline.h"
#include "views.h"

namespace views {

// Gathers what the views need from a run once, so that each form reads the same facts, and judges
// the program's output as it streams in. The output's pieces go through take() in order, since a
// character may span two of them; binary() is settled only after the last, and read_run() relies
// on it to drop the head. The result refers to the caller's run and head, which must outlive it.
ShownRun read_run(const model::Run &run, const exercise::Account &account, const OutputSummary &output,
                  std::string_view head, Profile profile)
{
    const bool exercise = profile == Profile::exercise && run.main_thread;
    ShownRun shown{run,
                   profile,
                   named_threads(account, run, profile),
                   profile == Profile::exercise && workers_by_their_pin(account, run),
                   output,
                   output.binary() ? std::string_view() : head,
                   exercise ? longest_gap(*run.main_thread) : std::nullopt,
                   std::nullopt,
                   {},
                   {},
                   run.critical_path ? model::shares_of(*run.critical_path) : std::vector<model::PathShare>(),
                   {}};
    shown.path_whole = model::whole_of(shown.path_shares);
    for (const NamedThread &thread : shown.threads) {
        // The timeline is in time order, so its front is the worker's earliest slice; an empty one
        // has no front to read.
        if (thread.worker && thread.figures->timeline && !thread.figures->timeline->empty()) {
            const model::Nanoseconds start = thread.figures->timeline->front().start;
            shown.first_worker_start = std::min(shown.first_worker_start.value_or(start), start);
        }
    }
    for (const model::SliceReason &reason : run.reasons) {
        const auto same =
            std::find_if(shown.named_reasons.begin(), shown.named_reasons.end(), [&](const model::SliceReason &named) {
                return named.why == reason.why && named.function == reason.function;
            });
        // Taken before the push below, which may move the elements: when nothing matched, the
        // distance to the end is the place the new reason will get. Reasons A, B, A give 0, 1, 0.
        shown.named_reason_of.push_back(static_cast<std::uint16_t>(same - shown.named_reasons.begin()));
        if (same == shown.named_reasons.end()) {
            shown.named_reasons.push_back({reason.why, reason.function, 0});
        }
    }
    return shown;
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
            // For 0xe2 0x82 0xac the count due goes 2, 1, 0; any other byte while some are due,
            // even ASCII, makes the output binary.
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

}  // namespace views
