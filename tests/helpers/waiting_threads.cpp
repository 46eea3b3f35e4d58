// Threads that each wait one known way for about `wait_time`, each named for it, in functions of
// their own: "cond-wait" on a condition variable, "mutex-wait" for a mutex main holds, "pipe-read"
// reading a pipe that a child process writes to as it ends, "sleeper" in a sleep, and "child-wait"
// for that child to end. With "main-leaves-first", only "sleeper", and the main thread ends at once,
// leaving the process to it. Built as Debian builds, without frame pointers, with debugging
// information.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::chrono::milliseconds wait_time{400};

std::mutex state;
std::condition_variable released_changed;
bool released = false;
std::mutex held;
std::atomic<int> done{0};  // added to after each wait, so that no wait is the function's last call

__attribute__((noinline)) void wait_on_the_condition()
{
    std::unique_lock<std::mutex> lock(state);
    released_changed.wait(lock, [] { return released; });
    done += 1;
}

__attribute__((noinline)) void wait_for_the_lock()
{
    held.lock();
    held.unlock();
    done += 1;
}

__attribute__((noinline)) void read_the_pipe(int from)
{
    char byte = 0;
    done += static_cast<int>(read(from, &byte, 1));
}

__attribute__((noinline)) void sleep_a_while()
{
    std::this_thread::sleep_for(wait_time);
    done += 1;
}

__attribute__((noinline)) void wait_for_the_child(pid_t child)
{
    done += waitpid(child, nullptr, 0);
}

std::thread named(const char *name, std::function<void()> work)
{
    std::thread thread(std::move(work));
    pthread_setname_np(thread.native_handle(), name);
    return thread;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc > 1 && std::string_view(argv[1]) == "main-leaves-first") {
        named("sleeper", sleep_a_while).detach();
        pthread_exit(nullptr);
    }
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        return 1;
    }
    held.lock();
    std::thread condition = named("cond-wait", wait_on_the_condition);
    std::thread lock = named("mutex-wait", wait_for_the_lock);
    std::thread reader = named("pipe-read", [&] { read_the_pipe(pipe_ends[0]); });
    std::thread sleeper = named("sleeper", sleep_a_while);
    const pid_t child = fork();
    if (child == 0) {
        std::this_thread::sleep_for(wait_time);
        const char byte = 'x';
        _exit(write(pipe_ends[1], &byte, 1) == 1 ? 0 : 1);
    }
    close(pipe_ends[1]);
    std::thread parent = named("child-wait", [child] { wait_for_the_child(child); });
    std::this_thread::sleep_for(wait_time);
    {
        const std::lock_guard<std::mutex> hold(state);
        released = true;
    }
    released_changed.notify_all();
    held.unlock();
    for (std::thread *thread : {&condition, &lock, &reader, &sleeper, &parent}) {
        thread->join();
    }
    return 0;
}
