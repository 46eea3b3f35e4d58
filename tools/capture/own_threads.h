// Where the tool's own threads that only read what the kernel keeps run: out of the program's way.
#ifndef OWN_THREADS_H
#define OWN_THREADS_H

#include <vector>

#include <sys/types.h>

namespace capture {

// Puts the calling thread on the processors this side may use that the program is not confined to,
// `programs_processors`; gives whether there were any.
bool keep_off_the_programs_processors(const std::vector<int> &programs_processors);

// The same, and where there are none, puts it at the lowest priority a user may set that still gets a
// share of the processor: SCHED_BATCH, whose waking never takes the processor from a running task, at
// niceness 19. For a thread whose work may come late. SCHED_IDLE would be lower, but a thread at it
// gets nothing while any other task wants the processor: on a machine busy with other work, nothing
// would be sampled, and the tool could not end until that work had.
void stay_out_of_the_programs_way(const std::vector<int> &programs_processors);

// The processors a thread may run on; none where it cannot be read.
std::vector<int> processors_of(pid_t thread);

}  // namespace capture

#endif
