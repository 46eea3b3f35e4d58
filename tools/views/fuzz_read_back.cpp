// libFuzzer target for --from's reader: any bytes are read back without a crash, a leak or a hang,
// refused saying why or taken as a run; and a run taken is shown in every form as the tool shows it.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "read_back.h"
#include "views.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    views::RunReadBack read;
    if (!views::read_back(in, read).empty()) {
        return 0;
    }
    const views::ShownRun shown = views::read_run(read.run, read.account, read.output, read.head, read.profile);
    std::ostringstream out;
    views::write_json(read.account, &shown, views::TurnLimit(), true, out);
    views::write_run_text(read.account, shown, views::SliceLimit(), out);
    views::write_trace_events(read.account, shown, out);
    views::write_page(read.account, shown, out);
    return 0;
}
