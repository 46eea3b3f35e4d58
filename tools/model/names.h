// The names of each kind a run holds, each kind's in one table: a stable id, which the JSON keeps and
// reads back ("page_fault"), and the words a person reads ("page fault"), which the views show, a
// profile's own words laid over them (profile.h).
#ifndef NAMES_H
#define NAMES_H

#include <cstddef>
#include <optional>
#include <string_view>

#include "run.h"

namespace model {

// Turns the enumerators of a run into text and back. The tables below are fixed at compile time,
// and a specialization of Names ties each enum to its own, so the templates further down serve any
// enum that has one. From a kind to its text, the kind's value is used directly as an index; from
// an id to its kind, the table is searched row by row. The indexing rests on each row standing at
// its enumerator's value, which the assertion at the end checks at build time.
template <typename Kind>
struct Name {
    Kind kind;
    const char *id;
    const char *words;
};

// Each table in its kind's order, every kind in it once; "" where a kind is not named.
constexpr Name<Why> why_names[] = {
    {Why::unknown, "", ""},
    {Why::futex, "futex", "futex"},
    {Why::pipe, "pipe", "pipe"},
    {Why::terminal, "terminal", "terminal"},
    {Why::poll, "poll", "poll"},
    {Why::child, "child", "child"},
    {Why::sleep, "sleep", "sleep"},
    {Why::input, "input", "input"},
    {Why::pin, "pin", "pin"},
    {Why::page_fault, "page_fault", "page fault"},
    {Why::tracer, "tracer", "tracer"},
    {Why::tick, "tick", "tick"},
    {Why::woke_another, "woke_another", "woke another"},
    {Why::exit, "exit", "exit"},
    {Why::other, "other", "other"},
    {Why::output, "output", "output"},
    {Why::socket, "socket", "socket"},
    {Why::file, "file", "file"},
    {Why::disk, "disk", "disk"},
    {Why::fsync, "fsync", "fsync"},
    {Why::signal, "signal", "signal"},
    {Why::memory, "memory", "memory"},
    {Why::yield, "yield", "yield"},
    {Why::reschedule, "reschedule", "reschedule"},
    {Why::waking, "waking", "waking"},
    {Why::cond_resched, "cond_resched", "cond resched"},
    {Why::interrupt, "interrupt", "interrupt"},
};
constexpr Name<SliceEnd> slice_end_names[] = {
    {SliceEnd::preempted, "preempted", "preempted"},
    {SliceEnd::waited, "waited", "waited"},
    {SliceEnd::exited, "exited", "exited"},
};
constexpr Name<Output> output_names[] = {
    {Output::pipe, "pipe", "pipe"},
    {Output::console, "console", "console"},
    {Output::file, "file", "file"},
    {Output::inherited, "inherited", "its own"},
};
constexpr Name<PathState> path_state_names[] = {
    {PathState::running, "running", "running"},
    {PathState::ready, "ready", "ready"},
    {PathState::waiting, "waiting", "waiting"},
};
// The words here are clauses about a thread, not labels, so a view can show them as the
// explanation itself, while the id stays one short token.
constexpr Name<PathBreak> path_break_names[] = {
    {PathBreak::waker_not_known, "waker_not_known", "the run does not say who woke it"},
    {PathBreak::records_lost, "records_lost", "the kernel lost records of it"},
    {PathBreak::before_the_record, "before_the_record", "it was running before the record began"},
};
constexpr Name<WaitReason> wait_reason_names[] = {
    {WaitReason::other, "other", "other"},
    {WaitReason::condition_variable, "condition_variable", "condition variable"},
    {WaitReason::mutex, "mutex", "mutex"},
    {WaitReason::semaphore, "semaphore", "semaphore"},
    {WaitReason::join, "join", "thread join"},
    {WaitReason::futex, "futex", "futex"},
    {WaitReason::read, "read", "read"},
    {WaitReason::write, "write", "write"},
    {WaitReason::poll, "poll", "poll"},
    {WaitReason::sleep, "sleep", "sleep"},
    {WaitReason::child, "child", "child"},
    {WaitReason::signal, "signal", "signal"},
};
// Ids are unique only within a table: "mutex" is also a WaitReason's id, so a reader must say
// which enum it wants, as in kind_of_id<LockKind>("mutex"). Rows follow each enum's own order:
// "other" is last here but first among the wait reasons.
constexpr Name<LockKind> lock_kind_names[] = {
    {LockKind::mutex, "mutex", "mutex"},
    {LockKind::rwlock, "rwlock", "rwlock"},
    {LockKind::condition_variable, "condition_variable", "condition variable"},
    {LockKind::semaphore, "semaphore", "semaphore"},
    {LockKind::join, "join", "thread join"},
    {LockKind::other, "other", "other"},
};
constexpr Name<WaitClass> wait_class_names[] = {
    {WaitClass::on_the_path, "on_the_path", "on the critical path"},
    {WaitClass::blocking, "blocking", "blocking"},
    {WaitClass::idle, "idle", "idle"},
};
// What holder_of can answer in place of a thread id; "it" in the words is the lock.
constexpr Name<HolderUnknown> holder_unknown_names[] = {
    {HolderUnknown::no_owner, "no_owner", "it has no owner: whoever signals it ends the wait"},
    {HolderUnknown::changed, "changed", "it was free, or changed hands, as it was read"},
    {HolderUnknown::not_kept, "not_kept", "it keeps no owner's thread id"},
    {HolderUnknown::shared, "shared", "it is shared between processes"},
    {HolderUnknown::not_a_thread, "not_a_thread", "its owner's word names no thread of the process"},
    {HolderUnknown::not_read, "not_read", "its words could not be read"},
};

// Each kind's table.
template <typename Kind>
struct Names;
// The general template has no body, so asking for the names of an enum without a specialization
// fails to compile. A new enum needs its table, a specialization like this one, and a place in the
// assertion below.
template <>
struct Names<Why> {
    // A reference keeps the array's type and so its length, which std::size and the range loop
    // need; a plain auto would leave only a pointer.
    static constexpr const auto &table = why_names;
};
template <>
struct Names<SliceEnd> {
    static constexpr const auto &table = slice_end_names;
};
template <>
struct Names<Output> {
    static constexpr const auto &table = output_names;
};

template <>
struct Names<PathState> {
    static constexpr const auto &table = path_state_names;
};
template <>
struct Names<PathBreak> {
    static constexpr const auto &table = path_break_names;
};

template <>
struct Names<WaitReason> {
    static constexpr const auto &table = wait_reason_names;
};

template <>
struct Names<LockKind> {
    static constexpr const auto &table = lock_kind_names;
};
template <>
struct Names<WaitClass> {
    static constexpr const auto &table = wait_class_names;
};
template <>
struct Names<HolderUnknown> {
    static constexpr const auto &table = holder_unknown_names;
};

// Counted from the rows, so it follows the table as rows are added: 3 for PathState.
template <typename Kind>
constexpr std::size_t kinds_of = std::size(Names<Kind>::table);

template <typename Kind>
constexpr const char *id_of(Kind kind)
{
    // Nothing checks the bounds, so the kind must have a row. Why::page_fault has the value 9, and
    // row 9 gives "page_fault".
    return Names<Kind>::table[static_cast<std::size_t>(kind)].id;
}

template <typename Kind>
constexpr const char *words_of(Kind kind)
{
    return Names<Kind>::table[static_cast<std::size_t>(kind)].words;
}

// The kind an id names; none for one that names no kind.
template <typename Kind>
std::optional<Kind> kind_of_id(std::string_view id)
{
    for (const Name<Kind> &name : Names<Kind>::table) {
        // An empty id matches nothing, even a row whose own id is empty. The comparison is of the
        // whole text, so an id that is changed in a table is no longer found under its old
        // spelling.
        if (!id.empty() && id == name.id) {
            return name.kind;
        }
    }
    return std::nullopt;
}

// Every table holds its kinds in order, so a kind is its place there.
template <typename Kind>
constexpr bool in_order()
{
    for (std::size_t at = 0; at < kinds_of<Kind>; ++at) {
        // With the futex and pipe rows swapped, row 1 would hold a kind of value 2, and the answer
        // would be false.
        if (static_cast<std::size_t>(Names<Kind>::table[at].kind) != at) {
            return false;
        }
    }
    return true;
}
// Rows out of order would give one kind another's id and words without any error, so the build
// stops here instead. Only the enums listed are checked.
static_assert(in_order<Why>() && in_order<SliceEnd>() && in_order<Output>() && in_order<PathState>() &&
              in_order<PathBreak>() && in_order<WaitReason>() && in_order<LockKind>() && in_order<HolderUnknown>() &&
              in_order<WaitClass>());

}  // namespace model

#endif
