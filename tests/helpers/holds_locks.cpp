// Threads whose locks, and who held them, are known by construction, each way by its argument:
// "mutex": "holder" takes the static mutex `the_lock` in `hold_the_lock` and sleeps 300 ms holding
// it, while "waiter-1" and "waiter-2" wait for it in `wait_for_the_lock`. "rwlock": "writer" holds
// the static rwlock `the_table` for writing 300 ms in `write_the_table`, while "reader" waits in
// `read_the_table`. "join": main joins "joined", which sleeps 300 ms in `be_joined`. "condition":
// "idle" waits 300 ms in `wait_for_work` on a condition variable that nobody signals until then,
// and "pool" waits in `wait_for_more_work` on one that nobody ever signals, until the program ends.
// "deadlock": "first" takes `lock_a` then `lock_b`, "second" `lock_b` then `lock_a`, each waiting
// for the other for good; it says "ready" on its output once both wait. "chain": "stage-1" holds
// the mutex `baton` while it works 40 ms in `run_with_the_baton`, "stage-2" waits for it in
// `take_the_baton` and works 40 ms, and main joins "stage-2". Built as Debian builds: optimised,
// without frame pointers, with debugging information.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr auto held_for = 300ms;
constexpr auto stage_work = 40ms;
// Long enough for the others to start waiting before the lock is given up.
constexpr auto head_start = 50ms;

pthread_mutex_t the_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_rwlock_t the_table = PTHREAD_RWLOCK_INITIALIZER;
pthread_mutex_t lock_a = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t lock_b = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t baton = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> done{0};  // added to after each wait, so that no wait is the function's last call

// Works on a processor for `work` of the thread's own processor time: running, never waiting.
void work_for(std::chrono::nanoseconds work)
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

std::thread named(const char *name, void (*work)())
{
    return std::thread([name, work] {
        pthread_setname_np(pthread_self(), name);
        work();
    });
}

__attribute__((noinline)) void hold_the_lock()
{
    pthread_mutex_lock(&the_lock);
    std::this_thread::sleep_for(held_for);
    pthread_mutex_unlock(&the_lock);
    done += 1;
}

__attribute__((noinline)) void wait_for_the_lock()
{
    std::this_thread::sleep_for(head_start);
    pthread_mutex_lock(&the_lock);
    pthread_mutex_unlock(&the_lock);
    done += 1;
}

__attribute__((noinline)) void write_the_table()
{
    pthread_rwlock_wrlock(&the_table);
    std::this_thread::sleep_for(held_for);
    pthread_rwlock_unlock(&the_table);
    done += 1;
}

__attribute__((noinline)) void read_the_table()
{
    std::this_thread::sleep_for(head_start);
    pthread_rwlock_rdlock(&the_table);
    pthread_rwlock_unlock(&the_table);
    done += 1;
}

__attribute__((noinline)) void be_joined()
{
    std::this_thread::sleep_for(held_for);
    done += 1;
}

std::mutex work_lock;
std::condition_variable work_came;
bool work_there = false;

__attribute__((noinline)) void wait_for_work()
{
    std::unique_lock<std::mutex> lock(work_lock);
    work_came.wait(lock, [] { return work_there; });
    done += 1;
}

// Plain glibc's, with no destructor to run at the exit: a condition variable's would wait for its
// waiter.
pthread_mutex_t more_work_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t more_work_came = PTHREAD_COND_INITIALIZER;

__attribute__((noinline)) void wait_for_more_work()
{
    pthread_mutex_lock(&more_work_lock);
    for (;;) {
        pthread_cond_wait(&more_work_came, &more_work_lock);
    }
}

std::atomic<int> holding{0};

__attribute__((noinline)) void take_both(pthread_mutex_t *first, pthread_mutex_t *then)
{
    pthread_mutex_lock(first);
    holding += 1;
    while (holding.load() < 2) {
        std::this_thread::sleep_for(1ms);
    }
    pthread_mutex_lock(then);
    done += 1;
}

__attribute__((noinline)) void run_with_the_baton()
{
    pthread_mutex_lock(&baton);
    holding += 1;
    work_for(stage_work);
    pthread_mutex_unlock(&baton);
    done += 1;
}

__attribute__((noinline)) void take_the_baton()
{
    while (holding.load() == 0) {
        std::this_thread::sleep_for(100us);
    }
    pthread_mutex_lock(&baton);
    pthread_mutex_unlock(&baton);
    work_for(stage_work);
    done += 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string_view way = argc > 1 ? argv[1] : "mutex";
    if (way == "mutex") {
        std::thread holder = named("holder", hold_the_lock);
        std::this_thread::sleep_for(head_start / 5);
        std::thread waiter_1 = named("waiter-1", wait_for_the_lock);
        std::thread waiter_2 = named("waiter-2", wait_for_the_lock);
        holder.join();
        waiter_1.join();
        waiter_2.join();
    } else if (way == "rwlock") {
        std::thread writer = named("writer", write_the_table);
        std::this_thread::sleep_for(head_start / 5);
        std::thread reader = named("reader", read_the_table);
        writer.join();
        reader.join();
    } else if (way == "join") {
        std::thread joined = named("joined", be_joined);
        joined.join();
    } else if (way == "condition") {
        std::thread idle = named("idle", wait_for_work);
        named("pool", wait_for_more_work).detach();
        std::this_thread::sleep_for(held_for);
        {
            const std::lock_guard<std::mutex> hold(work_lock);
            work_there = true;
        }
        work_came.notify_one();
        idle.join();
    } else if (way == "deadlock") {
        std::thread first([] {
            pthread_setname_np(pthread_self(), "first");
            take_both(&lock_a, &lock_b);
        });
        std::thread second([] {
            pthread_setname_np(pthread_self(), "second");
            take_both(&lock_b, &lock_a);
        });
        std::this_thread::sleep_for(head_start);
        std::puts("ready");
        std::fflush(stdout);
        first.join();  // never returns
        second.join();
    } else if (way == "chain") {
        std::thread first = named("stage-1", run_with_the_baton);
        std::thread second = named("stage-2", take_the_baton);
        second.join();
        first.join();
    } else {
        std::fprintf(stderr, "holds_locks: no such way: %s\n", argv[1]);
        return 2;
    }
    return done.load() > 0 ? 0 : 1;
}
