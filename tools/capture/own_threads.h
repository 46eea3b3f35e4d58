// Where the tool's own threads that only read what the kernel keeps run: out of the program's way.
#ifndef OWN_THREADS_H
#define OWN_THREADS_H

#include <vector>

#include <sys/types.h>

namespace capture {

// Puts the calling thread on the processors this side may use that the program is not confined to,
// `programs_processors`; gives whether there were any.
bool keep_off_the_programs_processors(const std::vector<int> &programs_processors);

// The same, and where there are none, puts it at SCHED_BATCH, whose waking never takes the processor
// from a running task, at niceness 10: behind the program's threads, yet with a share of the
// processor while they keep it busy. For a thread whose work may come late, but should come: at
// niceness 19, a loaded machine left the wait sampler a third of its looks, and SCHED_IDLE leaves a
// thread nothing while any other task wants the processor, so that the tool could not end until
// other work on the machine had.
void stay_out_of_the_programs_way(const std::vector<int> &programs_processors);

// The processors a thread may run on; none where it cannot be read.
std::vector<int> processors_of(pid_t thread);

}  // namespace capture

#endif
