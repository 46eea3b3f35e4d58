#include "locks.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <tuple>

#include "wait_sites.h"

namespace model {
namespace {

// futex(2)'s operations, as Linux's ABI numbers them (linux/futex.h): the model reads a recorded
// run on any system, Windows' too.
constexpr std::uint32_t futex_private_flag = 128;
constexpr std::uint32_t futex_clock_realtime = 256;
constexpr std::uint32_t futex_command_mask = ~(futex_private_flag | futex_clock_realtime);
constexpr std::uint32_t futex_lock_pi = 6;
constexpr std::uint32_t futex_lock_pi2 = 13;
constexpr std::uint32_t futex_tid_mask = 0x3fffffff;

// glibc's layouts, by the futex word's place in its lock (locks.h).
constexpr int mutex_owner = 8;
constexpr int mutex_kind = 16;
constexpr std::uint32_t mutex_shared_bit = 128;
constexpr int rwlock_readers = 0;
constexpr int rwlock_cur_writer = 24;
constexpr int rwlock_shared = 28;
constexpr std::uint32_t rwlock_write_locked_bit = 2;
constexpr int rwlock_futex_words[] = {8, 12};  // __wrphase_futex, __writers_futex

// Looks this many in a row at a cycle make a deadlock: the threads of one look are read one after
// another, so that a single look may join a lock given up since to one waited for after.
constexpr std::uint64_t looks_at_a_deadlock = 2;

bool begins(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool any_frame_begins(const WaitSite &site, std::initializer_list<std::string_view> prefixes)
{
    return std::any_of(site.frames.begin(), site.frames.end(), [&](const capture::Frame &frame) {
        return std::any_of(prefixes.begin(), prefixes.end(),
                           [&](std::string_view prefix) { return begins(frame.function, prefix); });
    });
}

// The C library's own locks (stdio's, malloc's) wait here, under the futex call inlined into it
// where its debugging symbols name that; they keep their owner as an address.
bool the_c_librarys_own_lock(const WaitSite &site)
{
    return any_frame_begins(site, {"__lll_lock_wait_private", "__GI___lll_lock_wait_private"});
}

std::variant<pid_t, HolderUnknown> named_thread(std::uint32_t id, const std::set<pid_t> &threads)
{
    if (id == 0) {
        return HolderUnknown::not_kept;
    }
    const auto thread = static_cast<pid_t>(id);
    return threads.count(thread) != 0 ? std::variant<pid_t, HolderUnknown>(thread) : HolderUnknown::not_a_thread;
}

std::variant<pid_t, HolderUnknown> mutex_holder(const capture::LockWords &words, const std::set<pid_t> &threads)
{
    const std::uint32_t command = words.operation & futex_command_mask;
    const std::uint32_t *lock = words.at(0);
    if (command == futex_lock_pi || command == futex_lock_pi2) {
        // The kernel's own layout: the owner's id in the word.
        return *lock == 0 ? HolderUnknown::changed : named_thread(*lock & futex_tid_mask, threads);
    }
    const std::uint32_t *kind = words.at(mutex_kind);
    if ((words.operation & futex_private_flag) == 0 || (*kind & mutex_shared_bit) != 0) {
        return HolderUnknown::shared;
    }
    if (*lock == 0) {
        return HolderUnknown::changed;
    }
    return named_thread(*words.at(mutex_owner), threads);
}

std::variant<pid_t, HolderUnknown> rwlock_holder(const capture::LockWords &words, const std::set<pid_t> &threads)
{
    if (!words.read_before) {
        return HolderUnknown::not_read;
    }
    // The futex word is one of two in the rwlock: the writer is the one that either place names.
    std::optional<pid_t> writer;
    for (const int futex_word : rwlock_futex_words) {
        const std::uint32_t *readers = words.at(rwlock_readers - futex_word);
        const std::uint32_t *cur_writer = words.at(rwlock_cur_writer - futex_word);
        const std::uint32_t *shared = words.at(rwlock_shared - futex_word);
        if (readers == nullptr || cur_writer == nullptr || shared == nullptr ||
            (*readers & rwlock_write_locked_bit) == 0 || *cur_writer == 0 ||
            threads.count(static_cast<pid_t>(*cur_writer)) == 0) {
            continue;
        }
        if (*shared != 0 || (words.operation & futex_private_flag) == 0) {
            return HolderUnknown::shared;
        }
        if (writer && *writer != static_cast<pid_t>(*cur_writer)) {
            return HolderUnknown::not_kept;
        }
        writer = static_cast<pid_t>(*cur_writer);
    }
    if (!writer) {
        return HolderUnknown::not_kept;  // readers hold it, who are not kept
    }
    return *writer;
}

// A join sleeps while the joined thread's id word holds its id, until the kernel clears it.
std::variant<pid_t, HolderUnknown> joined(const capture::LockWords &words, const std::set<pid_t> &threads)
{
    const std::uint32_t word = *words.at(0);
    if (word == 0 || word != words.expected) {
        return HolderUnknown::changed;
    }
    return named_thread(word, threads);
}

// Where each sampled thread was at each look: the site it was found waiting at.
using Look = std::pair<std::uint32_t, pid_t>;  // round, thread

// A sample's lock and holder, once read.
struct Read {
    std::uint32_t lock = 0;
    std::variant<pid_t, HolderUnknown> holder = HolderUnknown::no_owner;
};

}  // namespace

WaitClass class_of_wait(const Run &run, const ThreadFigures &thread, const WaitSite &site, Nanoseconds time)
{
    if (run.critical_path && thread.timeline && !thread.timeline->empty()) {
        // The wait ends where the thread's next slice begins, or with the run.
        const Slices &slices = *thread.timeline;
        const auto next = std::upper_bound(slices.begin(), slices.end(), time,
                                           [](Nanoseconds at, const Slice &slice) { return at < slice.start; });
        // A thread that its process's end ended in its last wait waited for nothing that came: the
        // path may end in its death, which the wait did not hold back.
        const std::size_t after = static_cast<std::size_t>(next - slices.begin());
        const bool a_later_wait = std::any_of(thread.sampled_waits.begin(), thread.sampled_waits.end(),
                                              [&](const SampledWait &wait) { return wait.after_slice >= after; });
        const bool ended_in_it = next == slices.end() || (!thread.ended_on_its_own && !a_later_wait);
        const Nanoseconds ended = next != slices.end() ? next->start : time;
        const std::vector<PathSegment> &segments = run.critical_path->segments;
        // On the path where the path goes on in the thread as the wait ends.
        // The path's segments are in time order, one after another: those that hold the wait's end.
        auto at = std::lower_bound(segments.begin(), segments.end(), ended,
                                   [](const PathSegment &segment, Nanoseconds end) { return segment.to < end; });
        for (; !ended_in_it && at != segments.end() && at->from <= ended; ++at) {
            if (at->thread == thread.id) {
                return WaitClass::on_the_path;
            }
        }
    }
    const bool waiting_for_work = site.reason == WaitReason::condition_variable || site.reason == WaitReason::poll;
    return waiting_for_work && site.holders.empty() ? WaitClass::idle : WaitClass::blocking;
}

void add_wait_classes(Run &run, const capture::Capture &capture)
{
    std::map<pid_t, std::vector<ThreadFigures *>> figures_of;
    if (run.main_thread) {
        figures_of[run.main_thread->id].push_back(&*run.main_thread);
    }
    for (ThreadFigures &thread : run.threads) {
        figures_of[thread.id].push_back(&thread);
    }
    for (const capture::WaitSample &sample : capture.wait_samples) {
        const auto found = figures_of.find(sample.thread);
        if (found == figures_of.end() || sample.site >= run.wait_sites.size()) {
            continue;
        }
        const Nanoseconds time = static_cast<Nanoseconds>(sample.time_ns) - static_cast<Nanoseconds>(capture.start_ns);
        // The thread of that id whose timeline had begun by then.
        ThreadFigures *thread = found->second.front();
        for (ThreadFigures *each : found->second) {
            if (each->timeline && !each->timeline->empty() && each->timeline->front().start <= time) {
                thread = each;
            }
        }
        // A sample that fell in one of its slices was thrown away: it ran then.
        if (thread->timeline && !thread->timeline->empty()) {
            const Slices &slices = *thread->timeline;
            const auto next = std::upper_bound(slices.begin(), slices.end(), time,
                                               [](Nanoseconds at, const Slice &slice) { return at < slice.start; });
            if (next != slices.begin() && std::prev(next)->end > time) {
                continue;
            }
        }
        const auto site = std::find_if(thread->wait_sites.begin(), thread->wait_sites.end(),
                                       [&](const SiteTime &each) { return each.site == sample.site; });
        if (site == thread->wait_sites.end()) {
            continue;
        }
        const WaitClass weighed = class_of_wait(run, *thread, run.wait_sites[sample.site], time);
        site->on_the_path += weighed == WaitClass::on_the_path ? run.wait_sample_interval : 0;
        site->idle += weighed == WaitClass::idle ? run.wait_sample_interval : 0;
    }
}

LockKind lock_kind_of(const WaitSite &site)
{
    switch (site.reason) {
    case WaitReason::mutex:
        return any_frame_begins(site, {"pthread_rwlock_", "__pthread_rwlock_"}) ? LockKind::rwlock : LockKind::mutex;
    case WaitReason::condition_variable: return LockKind::condition_variable;
    case WaitReason::semaphore: return LockKind::semaphore;
    case WaitReason::join: return LockKind::join;
    default: return LockKind::other;
    }
}

std::variant<pid_t, HolderUnknown> holder_of(LockKind kind, const capture::LockWords &words,
                                             const std::set<pid_t> &threads_of_the_process)
{
    if (kind != LockKind::mutex && kind != LockKind::rwlock && kind != LockKind::join) {
        return HolderUnknown::no_owner;
    }
    if (!words.read) {
        return HolderUnknown::not_read;
    }
    if (words.changed) {
        return HolderUnknown::changed;
    }
    switch (kind) {
    case LockKind::mutex: return mutex_holder(words, threads_of_the_process);
    case LockKind::rwlock: return rwlock_holder(words, threads_of_the_process);
    default: return joined(words, threads_of_the_process);
    }
}

void add_locks(Run &run, const capture::Capture &capture)
{
    std::map<pid_t, pid_t> process_of;
    std::map<pid_t, std::set<pid_t>> threads_of;
    const auto add_thread = [&](const ThreadFigures &thread) {
        process_of.emplace(thread.id, thread.process);
        threads_of[thread.process].insert(thread.id);
    };
    if (run.main_thread) {
        add_thread(*run.main_thread);
    }
    for (const ThreadFigures &thread : run.threads) {
        add_thread(thread);
    }
    std::map<Look, std::uint32_t> site_at;
    for (const capture::WaitSample &sample : capture.wait_samples) {
        site_at[{sample.round, sample.thread}] = sample.site;
    }
    const auto time_of = [&capture](const capture::WaitSample &sample) {
        return static_cast<Nanoseconds>(sample.time_ns) - static_cast<Nanoseconds>(capture.start_ns);
    };

    // Each lock by its process and address, numbered as first found; each sample's reading of it.
    std::map<std::pair<pid_t, std::uint64_t>, std::uint32_t> lock_numbers;
    std::vector<Lock> locks;
    std::map<std::uint32_t, std::map<std::uint32_t, std::uint64_t>> site_locks;  // site, lock: samples
    std::map<Look, Read> reads;
    for (const capture::WaitSample &sample : capture.wait_samples) {
        if (sample.lock == 0 || sample.lock >= capture.lock_words.size() || sample.site >= run.wait_sites.size() ||
            process_of.count(sample.thread) == 0) {
            continue;
        }
        const capture::LockWords &words = capture.lock_words[sample.lock];
        const WaitSite &site = run.wait_sites[sample.site];
        const LockKind kind = lock_kind_of(site);
        const pid_t process = process_of[sample.thread];
        const auto [number, added] =
            lock_numbers.emplace(std::make_pair(process, words.address), static_cast<std::uint32_t>(locks.size()));
        if (added) {
            Lock lock;
            lock.process = process;
            lock.address = words.address;
            lock.kind = kind;
            lock.name = words.symbol;
            lock.module = words.module;
            locks.push_back(std::move(lock));
        }
        Lock &lock = locks[number->second];
        // A lock first seen from a wait whose frames do not say, and then from one that does.
        if (lock.kind == LockKind::other) {
            lock.kind = kind;
        }
        ++site_locks[sample.site][number->second];
        const std::variant<pid_t, HolderUnknown> holder =
            site.frames.empty() || (kind == LockKind::mutex && the_c_librarys_own_lock(site))
                ? (kind == LockKind::other ? HolderUnknown::no_owner : HolderUnknown::not_kept)
                : holder_of(kind, words, threads_of[process]);
        reads[{sample.round, sample.thread}] = {number->second, holder};
    }

    // Each lock's waits, waiters and holders, and each site's.
    std::map<std::uint32_t, std::map<pid_t, std::map<std::optional<std::uint32_t>, std::uint64_t>>> holders_of_lock;
    std::map<std::uint32_t, std::map<pid_t, std::map<std::optional<std::uint32_t>, std::uint64_t>>> holders_at_site;
    std::map<pid_t, std::pair<std::uint32_t, std::uint32_t>> last_look;  // thread: its round, its lock
    std::map<pid_t, std::uint64_t> run_of;                               // thread: samples in its wait so far
    for (const capture::WaitSample &sample : capture.wait_samples) {
        const auto read = reads.find({sample.round, sample.thread});
        if (read == reads.end()) {
            continue;
        }
        Lock &lock = locks[read->second.lock];
        ++lock.samples;
        lock.total += run.wait_sample_interval;
        if (std::find(lock.waiters.begin(), lock.waiters.end(), sample.thread) == lock.waiters.end()) {
            lock.waiters.push_back(sample.thread);
        }
        const auto last = last_look.find(sample.thread);
        const bool going_on = last != last_look.end() && last->second.first + 1 == sample.round &&
                              last->second.second == read->second.lock;
        std::uint64_t &samples_in_wait = run_of[sample.thread];
        samples_in_wait = going_on ? samples_in_wait + 1 : 1;
        lock.waits += going_on ? 0 : 1;
        lock.longest = std::max(lock.longest, static_cast<Nanoseconds>(samples_in_wait) * run.wait_sample_interval);
        last_look[sample.thread] = {sample.round, read->second.lock};
        if (const pid_t *holder = std::get_if<pid_t>(&read->second.holder)) {
            const auto where = site_at.find({sample.round, *holder});
            const std::optional<std::uint32_t> holder_site =
                where != site_at.end() ? std::optional<std::uint32_t>(where->second) : std::nullopt;
            ++holders_of_lock[read->second.lock][*holder][holder_site];
            ++holders_at_site[sample.site][*holder][holder_site];
        } else {
            ++lock.holder_unknown[std::get<HolderUnknown>(read->second.holder)];
        }
    }
    const auto holders_from = [](const std::map<pid_t, std::map<std::optional<std::uint32_t>, std::uint64_t>> &found) {
        std::vector<LockHolder> holders;
        for (const auto &[thread, at] : found) {
            LockHolder holder{thread, 0, std::nullopt};
            std::uint64_t most = 0;
            for (const auto &[site, samples] : at) {
                holder.samples += samples;
                if (samples > most) {
                    most = samples;
                    holder.site = site;
                }
            }
            holders.push_back(holder);
        }
        std::stable_sort(holders.begin(), holders.end(),
                         [](const LockHolder &one, const LockHolder &other) { return one.samples > other.samples; });
        return holders;
    };
    for (auto &[number, found] : holders_of_lock) {
        locks[number].holders = holders_from(found);
    }
    for (auto &[site, found] : holders_at_site) {
        run.wait_sites[site].holders = holders_from(found);
    }
    // A lock with no symbol is named by the function of the program's own code that waited for it
    // most.
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> most_waited_at;  // lock: samples, site
    for (const auto &[site, by_lock] : site_locks) {
        const auto most = std::max_element(by_lock.begin(), by_lock.end(), [](const auto &one, const auto &other) {
            return one.second < other.second;
        });
        run.wait_sites[site].lock = most->first;
        for (const auto &[lock, samples] : by_lock) {
            auto &[best, best_site] = most_waited_at[lock];
            if (samples > best) {
                best = samples;
                best_site = site;
            }
        }
    }
    for (const auto &[number, best] : most_waited_at) {
        Lock &lock = locks[number];
        const WaitSite &site = run.wait_sites[best.second];
        if (lock.name.empty() && site.own_frame) {
            lock.name = site.frames[*site.own_frame].function;
        }
    }

    // The cycles: at each look, each waiting thread's holder, followed round.
    using Cycle = std::vector<std::pair<pid_t, std::uint32_t>>;  // each thread and the lock it waits for
    std::map<Cycle, Deadlock> cycles;
    std::map<Cycle, std::uint32_t> last_round;
    std::map<Cycle, std::uint64_t> looks_in_a_row;
    std::set<Cycle> confirmed;
    std::map<std::uint32_t, std::map<pid_t, std::pair<pid_t, std::uint32_t>>> waits_for;  // round: thread: holder, lock
    std::map<std::uint32_t, Nanoseconds> round_time;
    for (const capture::WaitSample &sample : capture.wait_samples) {
        const auto read = reads.find({sample.round, sample.thread});
        if (read != reads.end()) {
            if (const pid_t *holder = std::get_if<pid_t>(&read->second.holder)) {
                waits_for[sample.round][sample.thread] = {*holder, read->second.lock};
                round_time.emplace(sample.round, time_of(sample));
            }
        }
    }
    for (const auto &[round, edges] : waits_for) {
        std::set<pid_t> seen;
        for (const auto &[start, edge] : edges) {
            if (seen.count(start) != 0) {
                continue;
            }
            std::vector<pid_t> path;
            pid_t at = start;
            while (edges.count(at) != 0 && seen.count(at) == 0) {
                seen.insert(at);
                path.push_back(at);
                at = edges.at(at).first;
            }
            const auto begins_at = std::find(path.begin(), path.end(), at);
            if (begins_at == path.end()) {
                continue;  // ends at a thread that does not wait, or in a cycle found already
            }
            // Each cycle from its least thread, so that every look finds it the same.
            std::vector<pid_t> cycle(begins_at, path.end());
            std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
            Cycle key;
            std::vector<DeadlockStep> steps;
            for (const pid_t thread : cycle) {
                key.emplace_back(thread, edges.at(thread).second);
                steps.push_back({thread, edges.at(thread).second, site_at.at({round, thread})});
            }
            Deadlock &deadlock = cycles[key];
            const auto previous = last_round.find(key);
            if (deadlock.cycle.empty()) {
                deadlock.cycle = steps;
            }
            if (deadlock.looks++ == 0) {
                deadlock.from = round_time[round];
            }
            deadlock.to = round_time[round];
            // Only successive looks count: a cycle seen in one look alone may have been made by reading
            // its threads one after another.
            std::uint64_t &in_a_row = looks_in_a_row[key];
            in_a_row = previous != last_round.end() && previous->second + 1 == round ? in_a_row + 1 : 1;
            if (in_a_row >= looks_at_a_deadlock) {
                confirmed.insert(key);
            }
            last_round[key] = round;
        }
    }
    for (auto &[key, deadlock] : cycles) {
        if (confirmed.count(key) != 0) {
            run.deadlocks.push_back(std::move(deadlock));
        }
    }

    // Each sampled wait of a timeline, by the last holder its samples named.
    std::map<pid_t, std::vector<ThreadFigures *>> figures_of;
    if (run.main_thread) {
        figures_of[run.main_thread->id].push_back(&*run.main_thread);
    }
    for (ThreadFigures &thread : run.threads) {
        figures_of[thread.id].push_back(&thread);
    }
    for (const capture::WaitSample &sample : capture.wait_samples) {
        const auto read = reads.find({sample.round, sample.thread});
        const pid_t *holder = read != reads.end() ? std::get_if<pid_t>(&read->second.holder) : nullptr;
        if (holder == nullptr) {
            continue;
        }
        const Nanoseconds time = time_of(sample);
        for (ThreadFigures *thread : figures_of[sample.thread]) {
            if (!thread->timeline || thread->timeline->empty() || thread->timeline->front().start > time) {
                continue;
            }
            const Slices &slices = *thread->timeline;
            const auto next = std::upper_bound(slices.begin(), slices.end(), time,
                                               [](Nanoseconds at, const Slice &slice) { return at < slice.start; });
            const std::size_t after = static_cast<std::size_t>(next - slices.begin()) - 1;
            for (SampledWait &wait : thread->sampled_waits) {
                if (wait.after_slice == after && slices[after].end <= time) {
                    wait.held_by = *holder;
                }
            }
        }
    }

    // Longest waited for first, the sites' numbers following.
    std::vector<std::uint32_t> order(locks.size());
    for (std::uint32_t at = 0; at < order.size(); ++at) {
        order[at] = at;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t one, std::uint32_t other) { return locks[one].total > locks[other].total; });
    std::vector<std::uint32_t> place(locks.size());
    for (std::uint32_t at = 0; at < order.size(); ++at) {
        place[order[at]] = at;
        run.locks.push_back(std::move(locks[order[at]]));
    }
    for (WaitSite &site : run.wait_sites) {
        if (site.lock) {
            site.lock = place[*site.lock];
        }
    }
    for (Deadlock &deadlock : run.deadlocks) {
        for (DeadlockStep &step : deadlock.cycle) {
            step.lock = place[step.lock];
        }
    }
}

}  // namespace model
