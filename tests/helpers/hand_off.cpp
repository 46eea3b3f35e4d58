// A program that is not thread-exercise: its main thread and one other hand a turn back and forth
// through a mutex and a condition variable 200 times, each waking the other as it hands it on.
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

constexpr int turns = 200;

std::mutex mutex;
std::condition_variable handed;
int turn = 0;

// Takes each turn whose number is `parity` modulo two, and hands it on.
void take_turns(int parity)
{
    std::unique_lock<std::mutex> lock(mutex);
    while (turn < turns) {
        handed.wait(lock, [parity] { return turn >= turns || turn % 2 == parity; });
        if (turn < turns) {
            ++turn;
            handed.notify_one();
        }
    }
}

}  // namespace

int main()
{
    std::thread other(take_turns, 1);
    take_turns(0);
    other.join();
}
