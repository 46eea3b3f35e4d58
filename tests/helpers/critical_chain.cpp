// A program whose critical path is known by construction. With no argument: the main thread starts
// "beside", which works 20 ms off the path, and "stage-1", which works 40 ms and hands on to
// "stage-2", once it waits, through a condition variable; "stage-2" works 40 ms and writes to a pipe, which the main
// thread reads; then main works 20 ms and ends. So the path runs main, stage-1, stage-2, main, and
// "beside" is not on it. With "child": the program forks a child that works 40 ms, waits for it,
// then works 20 ms itself.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::chrono::milliseconds stage_work{40};
constexpr std::chrono::milliseconds beside_work{20};
constexpr std::chrono::milliseconds main_work{20};

// Works on a processor for `work` of the thread's own processor time: running, never waiting.
void work_for(std::chrono::milliseconds work)
{
    const auto cpu_now = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    const auto until = cpu_now() + work;
    while (cpu_now() < until) {
    }
}

std::mutex mutex;
std::condition_variable handed;
bool second_waiting = false;
bool first_done = false;

void chain()
{
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        _exit(1);
    }
    std::thread beside([] {
        pthread_setname_np(pthread_self(), "beside");
        work_for(beside_work);
    });
    std::thread second([&] {
        pthread_setname_np(pthread_self(), "stage-2");
        std::unique_lock<std::mutex> lock(mutex);
        second_waiting = true;
        handed.notify_all();
        handed.wait(lock, [] { return first_done; });
        lock.unlock();
        work_for(stage_work);
        const char done = 'x';
        if (write(pipe_ends[1], &done, 1) != 1) {
            _exit(1);
        }
    });
    // stage-1 starts once stage-2 waits for it, so that its hand-off is what ends stage-2's wait.
    std::unique_lock<std::mutex> waiting(mutex);
    handed.wait(waiting, [] { return second_waiting; });
    waiting.unlock();
    std::thread first([] {
        pthread_setname_np(pthread_self(), "stage-1");
        work_for(stage_work);
        std::lock_guard<std::mutex> held(mutex);
        first_done = true;
        handed.notify_all();
    });
    char done = 0;
    if (read(pipe_ends[0], &done, 1) != 1) {
        _exit(1);
    }
    first.join();
    second.join();
    beside.join();
    work_for(main_work);
}

void child_waited_for()
{
    const pid_t child = fork();
    if (child == 0) {
        work_for(stage_work);
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        _exit(1);
    }
    work_for(main_work);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "child") == 0) {
        child_waited_for();
    } else {
        chain();
    }
}
