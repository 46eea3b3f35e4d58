// The locks the sampled threads waited on and who held them (the capture's lock words): each lock's
// kind from its wait's frames, its owner read from its words by the C library's layout for that kind,
// each lock's waits, waiters and holders, and the cycles of threads each waiting for a lock the next
// held. A holder is named only where the lock's own words name a thread of the process; where they
// cannot, the sample says why, and no holder is guessed.
//
// The layouts, glibc's on x86-64 (2.34 to 2.40 alike; pthread_mutex_t and pthread_rwlock_t are fixed
// by its ABI): a mutex's futex word is its `__lock`, its owner's thread id the int 8 bytes on
// (`__owner`), its `__kind` 16 bytes on (128: shared between processes); a priority-inheriting
// mutex's word is its owner's id itself. A rwlock's waiters sleep on `__wrphase_futex` (8 bytes into
// it) or `__writers_futex` (12), its writer's id in `__cur_writer` (24), `__shared` beside it (28),
// and `__readers` (0) says a writer holds it (bit 2). A join waits on the joined thread's id word.
#ifndef MODEL_LOCKS_H
#define MODEL_LOCKS_H

#include <set>
#include <variant>

#include "capture.h"
#include "run.h"

namespace model {

// The kind of lock a futex wait at this site was for, from its frames; none where it was no lock's.
LockKind lock_kind_of(const WaitSite &site);

// Who holds a lock of `kind` whose words were read as `words`, among the threads of the waiter's
// process; or why that cannot be said.
std::variant<pid_t, HolderUnknown> holder_of(LockKind kind, const capture::LockWords &words,
                                             const std::set<pid_t> &threads_of_the_process);

// Sets the run's locks and deadlocks, and each wait site's lock and holders, from the capture's wait
// samples and lock words: after add_wait_sites.
void add_locks(Run &run, const capture::Capture &capture);

// How a wait whose sample at `time` found `thread` at `site` weighed, by the run's critical path.
WaitClass class_of_wait(const Run &run, const ThreadFigures &thread, const WaitSite &site, Nanoseconds time);

// Sets each thread's sites' time on the critical path and idle, from the capture's wait samples:
// after the critical path.
void add_wait_classes(Run &run, const capture::Capture &capture);

}  // namespace model

#endif
