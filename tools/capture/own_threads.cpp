/*
 * Keeps the calling thread off the processors the program may use, or, where that leaves it none,
 * lowers its scheduling instead; processors_of() reads the set a given thread may run on.
 */
#include "own_threads.h"

#include <algorithm>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "process.h"

namespace capture {

constexpr int sampler_niceness = 10;

bool keep_off_the_programs_processors(const std::vector<int> &programs_processors)
{
    std::vector<int> others = process::processors_of_caller();
    // A caller allowed 0 to 3 beside a program on 2 and 3 keeps 0 and 1.
    others.erase(std::remove_if(others.begin(), others.end(),
                                [&](int processor) {
                                    return std::find(programs_processors.begin(), programs_processors.end(),
                                                     processor) != programs_processors.end();
                                }),
                 others.end());
    // A thread cannot be confined to no processor, so its set is left as it was.
    if (others.empty()) {
        return false;
    }
    process::confine_caller(others);
    return true;
}

void stay_out_of_the_programs_way(const std::vector<int> &programs_processors)
{
    if (!keep_off_the_programs_processors(programs_processors)) {
        const sched_param batch{};
        sched_setscheduler(0, SCHED_BATCH, &batch);
        // Linux keeps niceness by thread, so giving the thread's number changes the caller alone.
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), sampler_niceness);
    }
}

std::vector<int> processors_of(pid_t thread)
{
    std::vector<int> processors;
    cpu_set_t set;
    if (sched_getaffinity(thread, sizeof set, &set) == 0) {
        for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
            if (CPU_ISSET(static_cast<unsigned>(processor), &set)) {
                processors.push_back(processor);
            }
        }
    }
    return processors;
}

}  // namespace capture
