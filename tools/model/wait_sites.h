// Where the program's threads were found waiting (the capture's wait samples): each site's reason,
// read from its frames, then its system call; the first of its frames in the program's own code;
// and for each thread, how long it waited at each site, and which wait of its timeline each sample
// fell in. A sample that falls in one of the thread's slices is thrown away: the thread ran then.
#ifndef MODEL_WAIT_SITES_H
#define MODEL_WAIT_SITES_H

#include <cstddef>
#include <optional>

#include "capture.h"
#include "run.h"

namespace model {

WaitReason reason_of(const capture::WaitSite &site);

// The first frame, innermost first, of a binary that is not the C or C++ runtime's (libc, the
// dynamic loader, libstdc++, libgcc, libm, the sanitizers), nor inlined from the runtime's headers:
// the program's own code, or a library of its own.
std::optional<std::size_t> own_frame_of(const capture::WaitSite &site);

// Sets the run's wait sites, and each thread's, from the capture's samples, which it takes; and for
// each thread with no timeline, its processor time between the looks.
void add_wait_sites(Run &run, capture::Capture &capture);

}  // namespace model

#endif
