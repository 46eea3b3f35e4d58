// Linked into a copy of thread-exercise: a thread started before main, as a sanitizer's runtime
// starts one, that sleeps a second at a time until the program ends. The exercise's own threads all
// start after it.
#include <chrono>
#include <thread>

namespace {

const bool started_early = [] {
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }).detach();
    return true;
}();

}  // namespace
