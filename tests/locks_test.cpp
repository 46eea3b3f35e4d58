// The locks waited on and who held them: the owner read from a lock's words by its kind, and never
// guessed where they do not name one; and programs whose locks and holders are known by
// construction (helpers/holds_locks.cpp), run with privileges and without, and attached to.
#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <linux/futex.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build.h"
#include "built_programs.h"
#include "child_process.h"
#include "kernel_gives.h"
#include "lock_words.h"
#include "locks.h"
#include "proc.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Words as glibc's x86-64 layouts put them, from the futex word's address on.
struct WordsAt {
    int offset;
    std::uint32_t value;
};
capture::LockWords words_of(std::uint32_t operation, std::uint32_t expected, std::vector<WordsAt> words,
                            bool read_before = true)
{
    capture::LockWords lock;
    lock.address = 0x1000;
    lock.operation = operation;
    lock.expected = expected;
    lock.read = true;
    lock.read_before = read_before;
    for (const WordsAt &word : words) {
        lock.words[static_cast<std::size_t>(word.offset / 4 + static_cast<int>(capture::lock_words_before))] =
            word.value;
    }
    return lock;
}

constexpr std::uint32_t private_wait = FUTEX_WAIT | FUTEX_PRIVATE_FLAG;
constexpr std::uint32_t private_bitset_wait = FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG;
constexpr pid_t owner = 4161;
const std::set<pid_t> threads_of_the_process{4141, owner, 4164};

struct HolderCase {
    const char *what;
    model::LockKind kind;
    capture::LockWords words;
    std::variant<pid_t, model::HolderUnknown> holder;
};

class ReadAHolder : public testing::TestWithParam<HolderCase> {};

TEST_P(ReadAHolder, FromTheLocksOwnWordsOrSaysWhyNot)
{
    const HolderCase &read = GetParam();
    EXPECT_EQ(model::holder_of(read.kind, read.words, threads_of_the_process), read.holder) << read.what;
}

// The exercise's workers wait for the stream's lock, stdio's own, which keeps its owner as an
// address: no holder is named, and the sample says why.
TEST(LockOfTheCLibrarysOwn, NamesNoHolder)
{
    capture::Capture captured;
    captured.wait_sample_interval_ns = 10'000'000;
    capture::CapturedThread main_thread;
    main_thread.counts.id = main_thread.counts.process = 100;
    captured.main_thread = main_thread;
    capture::WaitSite site;
    site.syscall = "futex";
    site.frames = {{"futex_wait", "libc.so.6", "futex-internal.h", 146},
                   {"__lll_lock_wait_private", "libc.so.6", "lowlevellock.c", 34},
                   {"_IO_fwrite", "libc.so.6", "iofwrite.c", 37},
                   {"WorkerProc(void*)", "thread-exercise", "worker.cpp", 20}};
    captured.wait_sites.push_back(site);
    // Its owner's word is the low half of a thread's address, which may look like any id.
    captured.lock_words = {{}, words_of(private_wait, 2, {{0, 2}, {8, 100}})};
    captured.wait_samples.push_back({10'000'000, 100, 0, 1, 1});
    const model::Run run = model::build_run(std::move(captured));
    ASSERT_EQ(run.locks.size(), 1u);
    EXPECT_EQ(run.locks[0].kind, model::LockKind::mutex);
    EXPECT_TRUE(run.locks[0].holders.empty());
    EXPECT_EQ(run.locks[0].holder_unknown.at(model::HolderUnknown::not_kept), 1u);
}

capture::LockWords changed(capture::LockWords words)
{
    words.changed = true;
    return words;
}
capture::LockWords unread(capture::LockWords words)
{
    words.read = false;
    return words;
}

const HolderCase holder_cases[] = {
    {"a mutex held, with waiters", model::LockKind::mutex, words_of(private_wait, 2, {{0, 2}, {8, owner}}), owner},
    {"a mutex read as it was given up", model::LockKind::mutex, words_of(private_wait, 2, {{0, 0}, {8, 0}}),
     model::HolderUnknown::changed},
    {"a mutex whose words changed as its waiter was read", model::LockKind::mutex,
     changed(words_of(private_wait, 2, {{0, 2}, {8, owner}})), model::HolderUnknown::changed},
    {"a mutex held by a thread of another process", model::LockKind::mutex,
     words_of(private_wait, 2, {{0, 2}, {8, 999}}), model::HolderUnknown::not_a_thread},
    {"a lock that keeps no owner where a mutex keeps it", model::LockKind::mutex,
     words_of(private_wait, 2, {{0, 2}, {8, 0}}), model::HolderUnknown::not_kept},
    {"a process-shared mutex, by its kind", model::LockKind::mutex,
     words_of(private_wait, 2, {{0, 2}, {8, owner}, {16, 128}}), model::HolderUnknown::shared},
    {"a process-shared mutex, by its wait", model::LockKind::mutex, words_of(FUTEX_WAIT, 2, {{0, 2}, {8, owner}}),
     model::HolderUnknown::shared},
    {"a priority-inheriting mutex, its owner in its word", model::LockKind::mutex,
     words_of(FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0, {{0, FUTEX_WAITERS | owner}}), owner},
    {"a mutex whose words could not be read", model::LockKind::mutex,
     unread(words_of(private_wait, 2, {{0, 2}, {8, owner}})), model::HolderUnknown::not_read},
    {"a rwlock's reader waiting on its write phase", model::LockKind::rwlock,
     words_of(private_bitset_wait, 3, {{-8, 2}, {16, owner}}), owner},
    {"a rwlock's writer waiting on the writers' word", model::LockKind::rwlock,
     words_of(private_bitset_wait, 3, {{-12, 2}, {12, owner}}), owner},
    {"a rwlock held by readers", model::LockKind::rwlock, words_of(private_bitset_wait, 3, {{-8, 3 << 3}}),
     model::HolderUnknown::not_kept},
    {"a rwlock shared between processes", model::LockKind::rwlock,
     words_of(private_bitset_wait, 3, {{-8, 2}, {16, owner}, {20, 1}}), model::HolderUnknown::shared},
    {"a rwlock whose words before it could not be read", model::LockKind::rwlock,
     words_of(private_bitset_wait, 3, {{16, owner}}, false), model::HolderUnknown::not_read},
    {"a join: the joined thread's id word", model::LockKind::join, words_of(FUTEX_WAIT_BITSET, owner, {{0, owner}}),
     owner},
    {"a join whose thread has just ended", model::LockKind::join, words_of(FUTEX_WAIT_BITSET, owner, {{0, 0}}),
     model::HolderUnknown::changed},
    {"a condition variable", model::LockKind::condition_variable, words_of(private_bitset_wait, 0, {{0, 0}}),
     model::HolderUnknown::no_owner},
    {"a semaphore", model::LockKind::semaphore, words_of(private_bitset_wait, 0, {{0, 0}, {8, owner}}),
     model::HolderUnknown::no_owner},
};
INSTANTIATE_TEST_SUITE_P(Locks, ReadAHolder, testing::ValuesIn(holder_cases));

// A capture of one process whose threads 1 and 2 each wait for a mutex the other holds, in
// `looks` successive looks, or in looks that are not successive.
capture::Capture two_threads_waiting(std::vector<std::uint32_t> rounds)
{
    capture::Capture captured;
    captured.wait_sample_interval_ns = 10'000'000;
    capture::CapturedThread main_thread;
    main_thread.counts.id = main_thread.counts.process = 100;
    captured.main_thread = main_thread;
    for (pid_t id : {101, 102}) {
        capture::CapturedThread thread;
        thread.counts.id = id;
        thread.counts.process = 100;
        captured.threads.push_back(thread);
    }
    capture::WaitSite site;
    site.syscall = "futex";
    site.frames = {{"__lll_lock_wait", "libc.so.6", "", 0},
                   {"pthread_mutex_lock", "libc.so.6", "", 0},
                   {"take_both", "program", "program.cpp", 12}};
    captured.wait_sites.push_back(site);
    capture::LockWords first = words_of(private_wait, 2, {{0, 2}, {8, 102}});
    first.address = 0x2000;
    first.symbol = "lock_a";
    capture::LockWords second = words_of(private_wait, 2, {{0, 2}, {8, 101}});
    second.address = 0x2040;
    captured.lock_words = {{}, first, second};
    for (const std::uint32_t round : rounds) {
        captured.wait_samples.push_back({round * 10'000'000ULL, 101, 0, round, 1});
        captured.wait_samples.push_back({round * 10'000'000ULL + 1000, 102, 0, round, 2});
    }
    return captured;
}

TEST(LocksOfARun, AreEachOnesWaitsAndHoldersAndACycleInSuccessiveLooksIsADeadlock)
{
    capture::Capture captured = two_threads_waiting({1, 2, 3});
    const model::Run run = model::build_run(std::move(captured));
    ASSERT_EQ(run.locks.size(), 2u);
    for (const model::Lock &lock : run.locks) {
        EXPECT_EQ(lock.kind, model::LockKind::mutex);
        EXPECT_EQ(lock.waits, 1u);
        EXPECT_EQ(lock.samples, 3u);
        EXPECT_EQ(lock.longest, 30'000'000);
        ASSERT_EQ(lock.holders.size(), 1u);
        EXPECT_EQ(lock.holders[0].site, std::optional<std::uint32_t>(0));  // itself waiting
    }
    // A static lock by its symbol; one on the heap by the program's own function that takes it.
    EXPECT_EQ(run.locks[0].name, "lock_a");
    EXPECT_EQ(run.locks[1].name, "take_both");
    ASSERT_EQ(run.deadlocks.size(), 1u);
    const model::Deadlock &deadlock = run.deadlocks[0];
    EXPECT_EQ(deadlock.looks, 3u);
    ASSERT_EQ(deadlock.cycle.size(), 2u);
    EXPECT_EQ(deadlock.cycle[0].thread, 101);
    EXPECT_EQ(run.locks[deadlock.cycle[0].lock].name, "lock_a");
    EXPECT_EQ(deadlock.cycle[1].thread, 102);

    // Seen in looks apart alone, each of which read its threads one after another, it is none.
    capture::Capture apart = two_threads_waiting({1, 3, 5});
    const model::Run run_apart = model::build_run(std::move(apart));
    EXPECT_TRUE(run_apart.deadlocks.empty());
    EXPECT_EQ(run_apart.locks[0].waits, 3u);
}

// The capture's watch for threads waiting on each other: a cycle of mutexes whose owners wait on
// each other stops the recording only once it has stood, unchanged, for the patience given.
capture::LockWords mutex_owned_by(std::uint64_t address, pid_t holder)
{
    capture::LockWords words = words_of(private_wait, 2, {{0, 2}, {8, static_cast<std::uint32_t>(holder)}});
    words.address = address;
    return words;
}

TEST(CycleWatch, FindsACycleOnlyOnceItHasStoodUnchanged)
{
    constexpr std::uint64_t patience = 500;
    capture::CycleWatch watch;
    const auto look = [&watch](std::uint64_t at, std::uint64_t ran) {
        watch.waiting(100, 101, mutex_owned_by(0x2000, 102), ran);
        watch.waiting(100, 102, mutex_owned_by(0x2040, 101), 7);
        return watch.look_ended(at, patience);
    };
    EXPECT_FALSE(look(0, 5));
    EXPECT_FALSE(look(300, 5));
    EXPECT_TRUE(look(500, 5));
    // A thread that ran meanwhile left the cycle and came back: it stands from then.
    EXPECT_FALSE(look(600, 6));
    EXPECT_FALSE(look(1000, 6));
    EXPECT_TRUE(look(1100, 6));
    // Waiting on a lock whose owner does not wait is no cycle.
    capture::CycleWatch chain;
    for (std::uint64_t at = 0; at <= 1000; at += 100) {
        chain.waiting(100, 101, mutex_owned_by(0x2000, 102), 5);
        chain.waiting(100, 102, mutex_owned_by(0x2040, 103), 5);
        EXPECT_FALSE(chain.look_ended(at, patience));
    }
}

child::Finished report(std::vector<std::string> arguments, const std::vector<std::string> &prefix = {})
{
    arguments.insert(arguments.begin(), child::report_path());
    arguments.insert(arguments.begin(), prefix.begin(), prefix.end());
    return child::run_report(arguments);
}

const std::vector<std::string> &unprivileged = child::as_an_unprivileged_user();

// Each run with privileges, as root, and without, as an unprivileged user.
class RunLocks : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (GetParam()) {
            if (geteuid() != 0) {
                GTEST_SKIP() << "needs root, to run the tool as an unprivileged user";
            }
            for (const std::string &program : {child::report_path(), std::string(HOLDS_LOCKS_PATH)}) {
                std::vector<std::string> reach = unprivileged;
                reach.insert(reach.end(), {"/usr/bin/test", "-x", program});
                if (child::run(reach).status != 0) {
                    GTEST_SKIP() << "an unprivileged user cannot reach " << program << ", as in a build under /root";
                }
            }
        }
    }
    std::vector<std::string> as_whom() const { return GetParam() ? unprivileged : std::vector<std::string>{}; }

    json run_of(const char *way) const
    {
        const child::Finished finished =
            report({"--run", "--json", "--turns", "0", "--", HOLDS_LOCKS_PATH, way}, as_whom());
        const json document = json::parse(finished.output, nullptr, false);
        EXPECT_TRUE(document.is_object()) << finished.errors;
        return document.is_object() ? document["run"] : json::object();
    }
};

std::vector<json> every_thread(const json &run)
{
    std::vector<json> threads{run["main_thread"]};
    threads.insert(threads.end(), run["threads"].begin(), run["threads"].end());
    return threads;
}

pid_t tid_named(const json &run, const std::string &name)
{
    for (const json &thread : every_thread(run)) {
        if (thread.value("name", "") == name) {
            return thread["tid"].get<pid_t>();
        }
    }
    return 0;
}

// The lock of a kind that the thread named waited on longest.
json lock_waited_for(const json &run, const std::string &waiter, const std::string &kind)
{
    const pid_t id = tid_named(run, waiter);
    for (const json &lock : run["locks"]) {
        const auto &waiters = lock["waiters"];
        if (lock["kind"] == kind && std::find(waiters.begin(), waiters.end(), json(id)) != waiters.end()) {
            return lock;
        }
    }
    return json::object();
}

// The function of the program's own code at a site.
std::string own_function_at(const json &run, const json &site)
{
    if (site.is_null()) {
        return "running";
    }
    const json &at = run["wait_sites"][site.get<std::size_t>()];
    return at["own_frame"].is_null() ? "?" : at["frames"][at["own_frame"].get<std::size_t>()]["function"];
}

// Sampled 100 times a second, a 300 ms hold is found in many looks, however loaded the machine.
constexpr std::uint64_t fewest_samples_of_a_hold = 8;

TEST_P(RunLocks, NameAStaticMutexItsWaitersAndItsHolderAsItSleptHoldingIt)
{
    const json run = run_of("mutex");
    const json lock = lock_waited_for(run, "waiter-1", "mutex");
    ASSERT_FALSE(lock.empty()) << run["locks"].dump();
    EXPECT_NE(lock["name"].get<std::string>().find("the_lock"), std::string::npos) << lock.dump();
    EXPECT_EQ(lock["module"], "holds_locks") << lock.dump();
    EXPECT_EQ(lock["waiters"].size(), 2u) << lock.dump();
    EXPECT_GE(lock["samples"].get<std::uint64_t>(), 2 * fewest_samples_of_a_hold) << lock.dump();
    EXPECT_GE(lock["longest_ms"].get<double>(), 10.0 * fewest_samples_of_a_hold) << lock.dump();
    ASSERT_FALSE(lock["holders"].empty()) << lock.dump();
    const json &holder = lock["holders"][0];
    EXPECT_EQ(holder["thread"], tid_named(run, "holder")) << lock.dump();
    EXPECT_NE(own_function_at(run, holder["site"]).find("hold_the_lock"), std::string::npos) << lock.dump();
    // Each waiter's site names the lock and its holder; as root, the first to have it was woken by
    // the holder, the other by the holder or by that one.
    std::set<pid_t> wakers;
    for (const json &thread : every_thread(run)) {
        if (thread["name"] != "waiter-1" && thread["name"] != "waiter-2") {
            continue;
        }
        const json &site = run["wait_sites"][thread["wait_sites"][0]["site"].get<std::size_t>()];
        EXPECT_EQ(site["reason"], "mutex") << site.dump();
        EXPECT_EQ(site["lock"], lock["id"]) << site.dump();
        ASSERT_FALSE(site["holders"].empty()) << site.dump();
        EXPECT_EQ(site["holders"][0]["thread"], holder["thread"]) << site.dump();
        for (const json &slice : thread["timeline"]) {
            if (slice.contains("woken_by_tid")) {
                wakers.insert(slice["woken_by_tid"].get<pid_t>());
            }
        }
    }
    if (!GetParam() && run["wakers_unavailable"].is_null()) {
        EXPECT_EQ(wakers.count(tid_named(run, "holder")), 1u);
    }
    // And the text says who held it.
    const child::Finished text = report({"--run", "--turns", "0", "--", HOLDS_LOCKS_PATH, "mutex"}, as_whom());
    const std::string said = text.output + text.errors;
    EXPECT_NE(said.find("Who held what they waited for"), std::string::npos) << said;
    EXPECT_NE(said.find("the_lock (holds_locks), waited for by waiter-"), std::string::npos) << said;
    EXPECT_NE(said.find("held by holder"), std::string::npos) << said;
}

TEST_P(RunLocks, NameARwlocksWriter)
{
    const json run = run_of("rwlock");
    const json lock = lock_waited_for(run, "reader", "rwlock");
    ASSERT_FALSE(lock.empty()) << run["locks"].dump();
    EXPECT_NE(lock["name"].get<std::string>().find("the_table"), std::string::npos) << lock.dump();
    ASSERT_FALSE(lock["holders"].empty()) << lock.dump();
    EXPECT_EQ(lock["holders"][0]["thread"], tid_named(run, "writer")) << lock.dump();
    EXPECT_NE(own_function_at(run, lock["holders"][0]["site"]).find("write_the_table"), std::string::npos);
}

TEST_P(RunLocks, NameTheJoinedThreadOfAJoin)
{
    const json run = run_of("join");
    const json lock = lock_waited_for(run, "holds_locks", "join");
    ASSERT_FALSE(lock.empty()) << run["locks"].dump();
    ASSERT_FALSE(lock["holders"].empty()) << lock.dump();
    EXPECT_EQ(lock["holders"][0]["thread"], tid_named(run, "joined")) << lock.dump();
    EXPECT_NE(own_function_at(run, lock["holders"][0]["site"]).find("be_joined"), std::string::npos);
}

// A condition variable at rest has no owner, and none is guessed.
TEST_P(RunLocks, NameNoHolderOfAConditionVariable)
{
    const json run = run_of("condition");
    const json lock = lock_waited_for(run, "idle", "condition_variable");
    ASSERT_FALSE(lock.empty()) << run["locks"].dump();
    EXPECT_NE(lock["name"].get<std::string>().find("work_came"), std::string::npos) << lock.dump();
    EXPECT_TRUE(lock["holders"].empty()) << lock.dump();
    EXPECT_EQ(lock["holder_unknown"]["no_owner"], lock["samples"]) << lock.dump();
    EXPECT_TRUE(run["deadlocks"].empty());
}

// A thread of a pool waiting for work that never comes is idle, and the text, the JSON and the
// folded stacks say so; its wait for the condition variable is none of the critical path's.
TEST_P(RunLocks, CallAWaitForWorkThatNeverComesIdle)
{
    // The unprivileged user may not write where the tests' files go.
    const std::string folded = child::temporary_path("idle.folded");
    std::vector<std::string> options{"--run", "--json", "--turns", "0"};
    if (!GetParam()) {
        options.insert(options.end(), {"--folded", folded});
    }
    options.insert(options.end(), {"--", HOLDS_LOCKS_PATH, "condition"});
    const child::Finished finished = report(options, as_whom());
    const json document = json::parse(finished.output, nullptr, false);
    ASSERT_TRUE(document.is_object()) << finished.errors;
    const json &run = document["run"];
    for (const json &thread : every_thread(run)) {
        if (thread["name"] != "pool") {
            continue;
        }
        ASSERT_FALSE(thread["wait_sites"].empty()) << thread.dump();
        const json &site = thread["wait_sites"][0];
        EXPECT_EQ(run["wait_sites"][site["site"].get<std::size_t>()]["reason"], "condition_variable");
        EXPECT_GE(site["samples"].get<std::uint64_t>(), fewest_samples_of_a_hold) << site.dump();
        EXPECT_EQ(site["idle_ms"], site["ms"]) << site.dump();
        EXPECT_EQ(site["on_the_path_ms"], 0.0) << site.dump();
    }
    if (!GetParam()) {
        const std::string lines = "\n" + child::read_file(folded);
        EXPECT_NE(lines.find("\nidle;pool;"), std::string::npos) << lines;
    }
    const child::Finished text = report({"--run", "--turns", "0", "--", HOLDS_LOCKS_PATH, "condition"}, as_whom());
    const std::string said = text.output + text.errors;
    EXPECT_NE(said.find("How the waits weighed"), std::string::npos) << said;
}

// A mutex handed on: the one that ran with it held it, found running; as root, the holder is the
// thread the waiting one was woken by.
TEST_P(RunLocks, NameTheHolderOfAChainsMutexRunningAsTheWakerIs)
{
    const json run = run_of("chain");
    const json lock = lock_waited_for(run, "stage-2", "mutex");
    ASSERT_FALSE(lock.empty()) << run["locks"].dump();
    ASSERT_FALSE(lock["holders"].empty()) << lock.dump();
    const pid_t first = tid_named(run, "stage-1");
    EXPECT_EQ(lock["holders"][0]["thread"], first) << lock.dump();
    EXPECT_TRUE(lock["holders"][0]["site"].is_null()) << lock.dump();
    if (GetParam() || !run["wakers_unavailable"].is_null()) {
        return;
    }
    // The wait that the samples found ended at stage-1's waking.
    for (const json &thread : every_thread(run)) {
        if (thread["name"] != "stage-2") {
            continue;
        }
        bool woken_by_the_holder = false;
        for (const json &slice : thread["timeline"]) {
            woken_by_the_holder = woken_by_the_holder || slice.value("woken_by_tid", 0) == first;
        }
        EXPECT_TRUE(woken_by_the_holder) << thread["timeline"].dump();
    }
}

// The critical path without the wakings goes from a mutex's waiter to the thread that held it, and
// from a join to the joined thread, as the samples found them, and says how many steps they gave.
TEST_P(RunLocks, LeadTheCriticalPathToTheHolderWithoutTheWakings)
{
#ifdef BUILT_WITH_THREAD_SANITIZER
    if (GetParam()) {
        GTEST_SKIP() << "built with ThreadSanitizer, whose interceptors stand between the program and glibc's "
                        "joins and locks, the samples leave the path a wait with no holder to follow";
    }
#endif
    if (const std::string why = child::missing_for(GetParam() ? child::User::unprivileged : child::User::this_one,
                                                   child::Recorded::timeline);
        !why.empty()) {
        GTEST_SKIP() << why;
    }
    for (const char *way : {"chain", "join"}) {
        const json run = run_of(way);
        const json &path = run["critical_path"];
        ASSERT_TRUE(path.is_object()) << way;
        std::set<pid_t> on_the_path;
        for (const json &share : path["shares"]) {
            on_the_path.insert(share["tid"].get<pid_t>());
        }
        const std::vector<const char *> handing_over = way == std::string("chain")
                                                           ? std::vector<const char *>{"stage-1", "stage-2"}
                                                           : std::vector<const char *>{"joined"};
        for (const char *thread : handing_over) {
            EXPECT_EQ(on_the_path.count(tid_named(run, thread)), 1u) << way << ": " << thread;
        }
        // Unprivileged, a wait of main's too short to be sampled, as it starts its threads, may leave
        // its waker unknown: the path may stop there, and nowhere after the first of them began.
        if (!path["incomplete"].is_null()) {
            double first_start = std::numeric_limits<double>::max();
            for (const json &thread : every_thread(run)) {
                if (thread["name"] == handing_over.front() && !thread["timeline"].empty()) {
                    first_start = thread["timeline"][0]["start_ms"].get<double>();
                }
            }
            EXPECT_LE(path["incomplete"]["at_ms"].get<double>(), first_start) << way << ": " << path["incomplete"];
        }
        // As root, a waking whose record was lost leaves a step to the samples too.
        if (GetParam()) {
            EXPECT_GE(path["steps_from_samples"].get<std::uint64_t>(), 1u) << way;
        }
    }
}

// A program of two threads deadlocked on two mutexes, attached to: the recording stops once the
// deadlock has stood half a second, long before the time-out, with the cycle, each thread and lock
// and where it waits; and the program is left as it was, deadlocked and untraced.
TEST_P(RunLocks, FindADeadlockInAProgramAttachedTo)
{
    std::vector<std::string> program = as_whom();
    program.insert(program.end(), {HOLDS_LOCKS_PATH, "deadlock"});
    child::Pipe output = child::make_pipe();
    child::Launch launch(-1, output.write_end.get(), std::vector<std::string>(program.begin() + 1, program.end()));
    launch.program = {program.front()};
    child::Program running(launch);
    output.write_end.reset();
    child::Collector said(std::move(output.read_end));
    ASSERT_TRUE(said.wait_for([](const std::string &so_far) { return so_far.find("ready\n") != std::string::npos; }));
    const auto attached = std::chrono::steady_clock::now();
    const child::Finished finished =
        report({"--pid", std::to_string(running.pid()), "--json", "--turns", "0"}, as_whom());
    EXPECT_LT(std::chrono::steady_clock::now() - attached, 30s);  // the time-out is 60
    const json document = json::parse(finished.output, nullptr, false);
    ASSERT_TRUE(document.is_object()) << finished.errors;
    const json &run = document["run"];
    EXPECT_NE(run["cut_short"].get<std::string>().find("waiting on each other's locks, a deadlock"), std::string::npos)
        << run["cut_short"];
    ASSERT_EQ(run["deadlocks"].size(), 1u) << run["locks"].dump();
    const json &cycle = run["deadlocks"][0]["cycle"];
    ASSERT_EQ(cycle.size(), 2u);
    std::set<pid_t> threads;
    std::set<std::string> locks;
    for (const json &step : cycle) {
        threads.insert(step["thread"].get<pid_t>());
        locks.insert(run["locks"][step["lock"].get<std::size_t>()]["name"].get<std::string>());
        EXPECT_NE(own_function_at(run, step["site"]).find("take_both"), std::string::npos) << step.dump();
    }
    EXPECT_EQ(threads, (std::set<pid_t>{tid_named(run, "first"), tid_named(run, "second")}));
    EXPECT_EQ(locks, (std::set<std::string>{"(anonymous namespace)::lock_a", "(anonymous namespace)::lock_b"}));
    EXPECT_TRUE(running.running());
    EXPECT_EQ(capture::proc::status_field(running.pid(), running.pid(), "TracerPid"), "0");
    kill(running.pid(), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Locks, RunLocks, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &as) { return as.param ? "Unprivileged" : "AsRoot"; });

}  // namespace
