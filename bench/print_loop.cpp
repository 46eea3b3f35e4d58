// The program's transcript printed by one thread with the same print calls: the baseline the
// program is measured against.
#include <cstdio>

#include "exercise_constants.h"

int main()
{
    printf("%s", GREETING_LINE);
    for (std::int32_t index = 0; index < WORKER_COUNT; ++index) {
        printf("%s", LAUNCH_NOTICE);
        for (std::int32_t counter = 0; counter < LINES_PER_WORKER; ++counter) {
            printf(COUNT_LINE_FORMAT, index, counter);
        }
    }
    return 0;
}
