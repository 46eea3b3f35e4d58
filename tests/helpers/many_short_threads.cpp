// A program that is not thread-exercise: it starts many threads one after another, each ending
// before the next begins, so that whatever a tracer keeps for a thread it must let go of at its end.
#include <pthread.h>

namespace {

constexpr int threads = 400;

void *return_at_once(void *)
{
    return nullptr;
}

}  // namespace

int main()
{
    for (int started = 0; started < threads; ++started) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, return_at_once, nullptr) != 0 || pthread_join(thread, nullptr) != 0) {
            return 1;
        }
    }
    return 0;
}
