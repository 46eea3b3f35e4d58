#include "perf_records.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <sys/stat.h>

#include "scheduler_records.h"

namespace capture {
namespace {

// What sample_id_all adds after a record other than a sample: the moment, then the event's
// identifier.
constexpr std::size_t sample_id_all_size = sizeof(SampleId) + sizeof(std::uint64_t);
// A tracepoint's flags, set where it fired in an interrupt rather than in the thread's own work.
constexpr std::uint8_t trace_flags_in_an_interrupt = 0x08 | 0x10 | 0x40;  // hard, soft, NMI

template <typename Field>
Field field_at(const char *record, std::size_t at)
{
    Field field{};
    std::memcpy(&field, record + at, sizeof field);
    return field;
}

// A tracepoint's raw record in a sample: its size first, then its fields; nothing where the size
// does not fit the sample.
std::optional<std::string_view> raw_record(const char *rest, std::size_t rest_size)
{
    if (rest_size < sizeof(std::uint32_t)) {
        return std::nullopt;
    }
    const auto size = field_at<std::uint32_t>(rest, 0);
    if (size > rest_size - sizeof size) {
        return std::nullopt;
    }
    return std::string_view(rest + sizeof size, size);
}

}  // namespace

Record decode(const perf_event_header &header, const char *record)
{
    constexpr std::size_t body = sizeof header;
    switch (header.type) {
    case PERF_RECORD_SWITCH:
        if (header.size >= body + sample_id_all_size) {
            return SwitchRecord{field_at<SampleId>(record, body), (header.misc & PERF_RECORD_MISC_SWITCH_OUT) == 0,
                                (header.misc & PERF_RECORD_MISC_SWITCH_OUT_PREEMPT) != 0};
        }
        break;
    case PERF_RECORD_SWITCH_CPU_WIDE: {
        // The other task's process and thread, then the moment.
        constexpr std::size_t sample_at = body + 2 * sizeof(std::uint32_t);
        if (header.size >= sample_at + sample_id_all_size) {
            return SwitchRecord{field_at<SampleId>(record, sample_at), (header.misc & PERF_RECORD_MISC_SWITCH_OUT) == 0,
                                (header.misc & PERF_RECORD_MISC_SWITCH_OUT_PREEMPT) != 0,
                                field_at<std::uint32_t>(record, body),
                                field_at<std::uint32_t>(record, body + sizeof(std::uint32_t))};
        }
        break;
    }
    case PERF_RECORD_SAMPLE: {
        constexpr std::size_t sample_at = body + sizeof(std::uint64_t);
        constexpr std::size_t rest_at = sample_at + sizeof(SampleId);
        if (header.size >= rest_at) {
            return SampleRecord{field_at<std::uint64_t>(record, body), field_at<SampleId>(record, sample_at),
                                record + rest_at, header.size - rest_at};
        }
        break;
    }
    case PERF_RECORD_COMM: {
        // Its process and thread, then its name padded with NULs to eight bytes.
        constexpr std::size_t name_at = body + 2 * sizeof(std::uint32_t);
        if (header.size >= name_at + sizeof(std::uint64_t) + sample_id_all_size) {
            const std::size_t sample_at = header.size - sample_id_all_size;
            return CommRecord{field_at<std::uint32_t>(record, body + sizeof(std::uint32_t)),
                              std::string_view(record + name_at, strnlen(record + name_at, sample_at - name_at)),
                              (header.misc & PERF_RECORD_MISC_COMM_EXEC) != 0, field_at<SampleId>(record, sample_at)};
        }
        break;
    }
    case PERF_RECORD_LOST: {
        // The event's identifier, then how many were lost.
        constexpr std::size_t count_at = body + sizeof(std::uint64_t);
        constexpr std::size_t sample_at = count_at + sizeof(std::uint64_t);
        if (header.size >= sample_at + sample_id_all_size) {
            return LostRecord{field_at<std::uint64_t>(record, count_at), field_at<SampleId>(record, sample_at)};
        }
        break;
    }
    default: break;
    }
    return std::monostate{};
}

bool decode_callchain(const char *rest, std::size_t rest_size, std::vector<std::uint64_t> &frames)
{
    if (rest_size < sizeof(std::uint64_t)) {
        return false;
    }
    const auto depth = field_at<std::uint64_t>(rest, 0);
    if (depth > (rest_size - sizeof depth) / sizeof(std::uint64_t)) {
        return false;
    }
    frames.resize(depth);
    std::memcpy(frames.data(), rest + sizeof depth, depth * sizeof(std::uint64_t));
    return true;
}

namespace {

static_assert(offsetof(switch_record, frames) == switch_record_header_size);

std::optional<ProgramRecord> decode_switch(std::string_view raw, std::vector<std::uint64_t> &frames)
{
    if (raw.size() < switch_record_header_size) {
        return std::nullopt;
    }
    const auto left = field_at<std::int32_t>(raw.data(), offsetof(switch_record, left));
    const auto given = field_at<std::int32_t>(raw.data(), offsetof(switch_record, given));
    const auto stack_kind = field_at<std::uint32_t>(raw.data(), offsetof(switch_record, stack_kind));
    const auto depth = field_at<std::uint32_t>(raw.data(), offsetof(switch_record, depth));
    if (stack_kind >= switch_stack_kinds || depth > (raw.size() - switch_record_header_size) / sizeof(std::uint64_t) ||
        (stack_kind == switch_stack_unwound) != (depth != 0) || (left == 0) != (stack_kind == switch_stack_none) ||
        (left == 0 && given == 0)) {
        return std::nullopt;
    }
    frames.resize(depth);
    if (depth != 0) {  // an empty vector's data() may be null, which memcpy must not be given
        std::memcpy(frames.data(), raw.data() + switch_record_header_size, depth * sizeof(std::uint64_t));
    }
    RawLeavingState state;
    state.read = left != 0;
    state.call = field_at<std::int32_t>(raw.data(), offsetof(switch_record, call));
    state.state = field_at<std::uint32_t>(raw.data(), offsetof(switch_record, state));
    state.flags = field_at<std::uint32_t>(raw.data(), offsetof(switch_record, flags));
    state.mode = field_at<std::uint32_t>(raw.data(), offsetof(switch_record, descriptor_mode));
    state.rdev = field_at<std::uint32_t>(raw.data(), offsetof(switch_record, descriptor_rdev));
    // Which regular file it is says nothing of the wait, and a program that reads many would have
    // as many states.
    if ((state.mode & S_IFMT) != S_IFREG) {
        state.device = field_at<std::uint32_t>(raw.data(), offsetof(switch_record, descriptor_device));
        state.inode = field_at<std::uint64_t>(raw.data(), offsetof(switch_record, descriptor_inode));
    }
    return ProgramSwitch{left, given, field_at<std::uint32_t>(raw.data(), offsetof(switch_record, left_runnable)) != 0,
                         stack_kind, state};
}

std::optional<ProgramRecord> decode_program_waking(std::string_view raw)
{
    if (raw.size() < sizeof(waking_record)) {
        return std::nullopt;
    }
    return ProgramWaking{{field_at<std::int32_t>(raw.data(), offsetof(waking_record, woken)),
                          field_at<std::uint32_t>(raw.data(), offsetof(waking_record, in_an_interrupt)) != 0},
                         field_at<std::int32_t>(raw.data(), offsetof(waking_record, waker)),
                         field_at<std::int32_t>(raw.data(), offsetof(waking_record, waker_process))};
}

std::string thread_name_at(std::string_view raw, std::size_t offset)
{
    const std::string_view name(raw.data() + offset, thread_name_size);
    return std::string(name.substr(0, name.find('\0')));
}

std::optional<ProgramRecord> decode_rename(std::string_view raw)
{
    if (raw.size() < sizeof(rename_record)) {
        return std::nullopt;
    }
    return ProgramRename{field_at<std::int32_t>(raw.data(), offsetof(rename_record, thread)),
                         thread_name_at(raw, offsetof(rename_record, name)),
                         field_at<std::uint32_t>(raw.data(), offsetof(rename_record, exec)) != 0};
}

std::optional<ProgramRecord> decode_program_migration(std::string_view raw)
{
    if (raw.size() < sizeof(migration_record)) {
        return std::nullopt;
    }
    return MigrationRecord{field_at<std::int32_t>(raw.data(), offsetof(migration_record, thread)),
                           field_at<std::int32_t>(raw.data(), offsetof(migration_record, to))};
}

std::optional<ProgramRecord> decode_other_slice(std::string_view raw)
{
    if (raw.size() < sizeof(other_slice_record)) {
        return std::nullopt;
    }
    const auto start_ns = field_at<std::uint64_t>(raw.data(), offsetof(other_slice_record, start_ns));
    const auto end_ns = field_at<std::uint64_t>(raw.data(), offsetof(other_slice_record, time_ns));
    if (start_ns > end_ns) {
        return std::nullopt;
    }
    OtherTask task{field_at<std::int32_t>(raw.data(), offsetof(other_slice_record, process)),
                   field_at<std::int32_t>(raw.data(), offsetof(other_slice_record, thread)),
                   thread_name_at(raw, offsetof(other_slice_record, process_name)),
                   thread_name_at(raw, offsetof(other_slice_record, name)),
                   field_at<std::uint32_t>(raw.data(), offsetof(other_slice_record, kernel_thread)) != 0};
    return ProgramOtherSlice{std::move(task), start_ns, end_ns};
}

std::optional<ProgramRecord> decode_lost(std::string_view raw)
{
    if (raw.size() < sizeof(lost_record)) {
        return std::nullopt;
    }
    return ProgramLost{field_at<std::uint64_t>(raw.data(), offsetof(lost_record, count))};
}

std::optional<ProgramRecord> decode_program_body(std::string_view raw, std::vector<std::uint64_t> &frames)
{
    switch (field_at<std::uint32_t>(raw.data(), 0)) {
    case scheduler_switch: return decode_switch(raw, frames);
    case scheduler_waking: return decode_program_waking(raw);
    case scheduler_rename: return decode_rename(raw);
    case scheduler_migration: return decode_program_migration(raw);
    case scheduler_other_slice: return decode_other_slice(raw);
    case scheduler_lost: return decode_lost(raw);
    default: return std::nullopt;
    }
}

// Each record's kind, a thread or nothing, and its time, where every one of them has them.
constexpr std::size_t program_record_time_offset = 8;
static_assert(offsetof(switch_record, time_ns) == program_record_time_offset &&
              offsetof(waking_record, time_ns) == program_record_time_offset &&
              offsetof(rename_record, time_ns) == program_record_time_offset &&
              offsetof(migration_record, time_ns) == program_record_time_offset &&
              offsetof(other_slice_record, time_ns) == program_record_time_offset &&
              offsetof(lost_record, time_ns) == program_record_time_offset);

}  // namespace

std::optional<TimedProgramRecord> decode_program_record(const char *record, std::size_t size,
                                                        std::vector<std::uint64_t> &frames)
{
    const std::string_view raw(record, size);
    if (raw.size() < program_record_time_offset + sizeof(std::uint64_t)) {
        return std::nullopt;
    }
    std::optional<ProgramRecord> body = decode_program_body(raw, frames);
    if (!body) {
        return std::nullopt;
    }
    return TimedProgramRecord{field_at<std::uint64_t>(raw.data(), program_record_time_offset), std::move(*body)};
}

std::optional<WakingRecord> decode_waking(const char *rest, std::size_t rest_size, const WakingFields &fields)
{
    const std::optional<std::string_view> raw = raw_record(rest, rest_size);
    if (!raw || raw->size() < fields.pid_offset + sizeof(std::int32_t) || raw->size() <= fields.flags_offset) {
        return std::nullopt;
    }
    const auto flags = static_cast<std::uint8_t>((*raw)[fields.flags_offset]);
    return WakingRecord{field_at<std::int32_t>(raw->data(), fields.pid_offset),
                        (flags & trace_flags_in_an_interrupt) != 0};
}

std::optional<MigrationRecord> decode_migration(const char *rest, std::size_t rest_size, const MigrationFields &fields)
{
    const std::optional<std::string_view> raw = raw_record(rest, rest_size);
    if (!raw || raw->size() < std::max(fields.pid_offset, fields.dest_cpu_offset) + sizeof(std::int32_t)) {
        return std::nullopt;
    }
    return MigrationRecord{field_at<std::int32_t>(raw->data(), fields.pid_offset),
                           field_at<std::int32_t>(raw->data(), fields.dest_cpu_offset)};
}

}  // namespace capture
