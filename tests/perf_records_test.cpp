// The records of a perf ring decoded, from bytes laid out as the kernel writes them: each record's
// fields, then what sample_id_all adds of its thread, time and processor, with the event's
// identifier last.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "perf_records.h"
#include "scheduler_records.h"

namespace {

using capture::CommRecord;
using capture::LostRecord;
using capture::SampleRecord;
using capture::SwitchRecord;

constexpr std::uint32_t process_id = 4100;
constexpr std::uint32_t thread_id = 4102;
constexpr std::uint64_t time_ns = 123456789012;
constexpr std::uint32_t processor = 7;
constexpr std::uint64_t identifier = 55;

// A record's bytes, its header first, as they lie in the ring.
class RecordBytes {
public:
    RecordBytes(std::uint32_t type, std::uint16_t misc = 0) : type_(type), misc_(misc) {}

    template <typename Field>
    RecordBytes &then(Field field)
    {
        const auto *bytes = reinterpret_cast<const char *>(&field);
        body_.insert(body_.end(), bytes, bytes + sizeof field);
        return *this;
    }
    // A name as the kernel writes one: with its NUL, padded to eight bytes.
    RecordBytes &then_name(const std::string &name)
    {
        body_.insert(body_.end(), name.begin(), name.end());
        body_.resize(body_.size() + 8 - name.size() % 8, '\0');
        return *this;
    }
    // What sample_id_all adds after a record other than a sample.
    RecordBytes &then_sample_id()
    {
        return then(process_id).then(thread_id).then(time_ns).then(processor).then(std::uint32_t{0}).then(identifier);
    }
    // The whole record, or its first `size` bytes with its header saying so.
    std::vector<char> bytes(std::size_t cut_to = SIZE_MAX) const
    {
        std::vector<char> whole(sizeof(perf_event_header) + body_.size());
        std::memcpy(whole.data() + sizeof(perf_event_header), body_.data(), body_.size());
        whole.resize(std::min(whole.size(), cut_to));
        const perf_event_header header{type_, misc_, static_cast<std::uint16_t>(whole.size())};
        std::memcpy(whole.data(), &header, sizeof header);
        return whole;
    }

private:
    std::uint32_t type_;
    std::uint16_t misc_;
    std::vector<char> body_;
};

// The record decoded from `bytes`, which it points into: they must outlive it.
capture::Record decoded(const std::vector<char> &bytes)
{
    perf_event_header header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    return capture::decode(header, bytes.data());
}

void expect_the_moment(const capture::SampleId &sample)
{
    EXPECT_EQ(sample.pid, process_id);
    EXPECT_EQ(sample.tid, thread_id);
    EXPECT_EQ(sample.time, time_ns);
    EXPECT_EQ(sample.cpu, processor);
}

RecordBytes switch_out_preempted()
{
    return RecordBytes(PERF_RECORD_SWITCH, PERF_RECORD_MISC_SWITCH_OUT | PERF_RECORD_MISC_SWITCH_OUT_PREEMPT)
        .then_sample_id();
}

// A processor's record of a switch out, naming the task given the processor.
RecordBytes processor_switch_out(std::uint32_t given_process, std::uint32_t given_thread)
{
    return RecordBytes(PERF_RECORD_SWITCH_CPU_WIDE, PERF_RECORD_MISC_SWITCH_OUT)
        .then(given_process)
        .then(given_thread)
        .then_sample_id();
}

RecordBytes comm_named(const std::string &name, std::uint16_t misc = 0)
{
    return RecordBytes(PERF_RECORD_COMM, misc).then(process_id).then(thread_id).then_name(name).then_sample_id();
}

RecordBytes lost(std::uint64_t count)
{
    return RecordBytes(PERF_RECORD_LOST).then(identifier).then(count).then_sample_id();
}

RecordBytes sample_of(std::uint64_t event, const std::vector<std::uint64_t> &rest)
{
    RecordBytes record(PERF_RECORD_SAMPLE);
    record.then(event).then(process_id).then(thread_id).then(time_ns).then(processor).then(std::uint32_t{0});
    for (const std::uint64_t word : rest) {
        record.then(word);
    }
    return record;
}

TEST(PerfRecord, ASwitchSaysWhetherTheThreadCameOrLeftAndWhetherItWasPreempted)
{
    const capture::Record out = decoded(switch_out_preempted().bytes());
    ASSERT_TRUE(std::holds_alternative<SwitchRecord>(out));
    EXPECT_FALSE(std::get<SwitchRecord>(out).in);
    EXPECT_TRUE(std::get<SwitchRecord>(out).preempted);
    expect_the_moment(std::get<SwitchRecord>(out).sample);

    const capture::Record in = decoded(RecordBytes(PERF_RECORD_SWITCH).then_sample_id().bytes());
    ASSERT_TRUE(std::holds_alternative<SwitchRecord>(in));
    EXPECT_TRUE(std::get<SwitchRecord>(in).in);
    EXPECT_FALSE(std::get<SwitchRecord>(in).preempted);
}

TEST(PerfRecord, AProcessorsSwitchNamesTheOtherTaskBesideTheOneItIsOf)
{
    const capture::Record out = decoded(processor_switch_out(4200, 4203).bytes());
    ASSERT_TRUE(std::holds_alternative<SwitchRecord>(out));
    const SwitchRecord &change = std::get<SwitchRecord>(out);
    EXPECT_FALSE(change.in);
    EXPECT_FALSE(change.preempted);
    EXPECT_EQ(change.other_pid, 4200u);
    EXPECT_EQ(change.other_tid, 4203u);
    expect_the_moment(change.sample);
}

TEST(PerfRecord, ANameIsReadWithoutItsPaddingAndItsMomentBeforeTheIdentifierAndSaysWhetherAnExecGaveIt)
{
    for (const std::string name : {"waiter", "exactly8", "a-fifteen-char"}) {
        const std::vector<char> bytes = comm_named(name).bytes();
        const capture::Record record = decoded(bytes);
        ASSERT_TRUE(std::holds_alternative<CommRecord>(record)) << name;
        EXPECT_EQ(std::get<CommRecord>(record).name, name);
        EXPECT_EQ(std::get<CommRecord>(record).thread, thread_id);
        EXPECT_FALSE(std::get<CommRecord>(record).exec);
        expect_the_moment(std::get<CommRecord>(record).sample);
    }
    const capture::Record exec = decoded(comm_named("true", PERF_RECORD_MISC_COMM_EXEC).bytes());
    ASSERT_TRUE(std::holds_alternative<CommRecord>(exec));
    EXPECT_TRUE(std::get<CommRecord>(exec).exec);
}

TEST(PerfRecord, ALossSaysHowManyAndWhenTheKernelCouldWriteAgain)
{
    const capture::Record record = decoded(lost(321).bytes());
    ASSERT_TRUE(std::holds_alternative<LostRecord>(record));
    EXPECT_EQ(std::get<LostRecord>(record).count, 321u);
    expect_the_moment(std::get<LostRecord>(record).sample);
}

TEST(PerfRecord, ASampleNamesItsEventAndLeavesWhatTheEventTookUndecoded)
{
    const std::vector<char> bytes = sample_of(identifier, {2, 0xffffffff81000042, 0xffffffff81001042}).bytes();
    const capture::Record record = decoded(bytes);
    ASSERT_TRUE(std::holds_alternative<SampleRecord>(record));
    const SampleRecord &sample = std::get<SampleRecord>(record);
    EXPECT_EQ(sample.identifier, identifier);
    expect_the_moment(sample.sample);
    std::vector<std::uint64_t> frames;
    ASSERT_TRUE(capture::decode_callchain(sample.rest, sample.rest_size, frames));
    EXPECT_EQ(frames, (std::vector<std::uint64_t>{0xffffffff81000042, 0xffffffff81001042}));
}

TEST(PerfRecord, ARecordOfAnotherKindIsPassedOver)
{
    EXPECT_TRUE(
        std::holds_alternative<std::monostate>(decoded(RecordBytes(PERF_RECORD_MMAP).then_sample_id().bytes())));
}

struct CutCase {
    std::string name;
    RecordBytes whole;
};

class ARecordCutShort : public testing::TestWithParam<CutCase> {};

TEST_P(ARecordCutShort, IsPassedOverAtEverySizeBelowWhatTheKernelWrites)
{
    const RecordBytes &whole = GetParam().whole;
    EXPECT_FALSE(std::holds_alternative<std::monostate>(decoded(whole.bytes())));
    for (std::size_t size = sizeof(perf_event_header); size < whole.bytes().size(); size += sizeof(std::uint32_t)) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(decoded(whole.bytes(size)))) << size << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(OfEachKind, ARecordCutShort,
                         testing::Values(CutCase{"Switch", switch_out_preempted()},
                                         CutCase{"ProcessorsSwitch", processor_switch_out(4200, 4203)},
                                         CutCase{"Name", comm_named("seven!!")}, CutCase{"Loss", lost(1)},
                                         CutCase{"Sample", sample_of(identifier, {})}),
                         [](const auto &each) { return each.param.name; });

TEST(PerfRecord, AStackDeeperThanItsSampleIsRefused)
{
    const std::vector<std::uint64_t> words{3, 0xffffffff81000042, 0xffffffff81001042};
    std::vector<std::uint64_t> frames;
    EXPECT_FALSE(capture::decode_callchain(reinterpret_cast<const char *>(words.data()),
                                           words.size() * sizeof(std::uint64_t), frames));
    EXPECT_FALSE(capture::decode_callchain(reinterpret_cast<const char *>(words.data()), 4, frames));
}

// The sched_waking tracepoint's raw record as tracefs lays it out here: its common fields, the
// flags at 2, then the woken thread's id at 16.
constexpr capture::WakingFields waking_fields{16, 2};

std::vector<char> waking_raw(std::uint8_t flags, std::int32_t woken, std::uint32_t raw_size = 24)
{
    std::vector<char> raw(sizeof(std::uint32_t) + 24, '\0');
    std::memcpy(raw.data(), &raw_size, sizeof raw_size);
    raw[sizeof(std::uint32_t) + waking_fields.flags_offset] = static_cast<char>(flags);
    std::memcpy(raw.data() + sizeof(std::uint32_t) + waking_fields.pid_offset, &woken, sizeof woken);
    return raw;
}

struct WakingCase {
    std::string name;
    std::uint8_t flags;
    bool in_an_interrupt;
};

class AWaking : public testing::TestWithParam<WakingCase> {};

TEST_P(AWaking, NamesTheWokenAndWhetherItFiredInAnInterrupt)
{
    const std::vector<char> raw = waking_raw(GetParam().flags, 4103);
    const auto waking = capture::decode_waking(raw.data(), raw.size(), waking_fields);
    ASSERT_TRUE(waking.has_value());
    EXPECT_EQ(waking->woken, 4103);
    EXPECT_EQ(waking->in_an_interrupt, GetParam().in_an_interrupt);
}

INSTANTIATE_TEST_SUITE_P(WithFlags, AWaking,
                         testing::Values(WakingCase{"InTheWakersOwnWork", 0x00, false},
                                         WakingCase{"WithInterruptsOff", 0x01, false},
                                         WakingCase{"InAHardInterrupt", 0x08, true},
                                         WakingCase{"InASoftInterrupt", 0x10, true}, WakingCase{"InAnNmi", 0x40, true}),
                         [](const auto &each) { return each.param.name; });

TEST(PerfRecord, AWakingTooShortForItsFieldsIsRefused)
{
    const std::vector<char> claims_too_much = waking_raw(0, 4103, 64);
    EXPECT_FALSE(capture::decode_waking(claims_too_much.data(), claims_too_much.size(), waking_fields));
    const std::vector<char> ends_before_the_id = waking_raw(0, 4103, 18);
    EXPECT_FALSE(capture::decode_waking(ends_before_the_id.data(), ends_before_the_id.size(), waking_fields));
}

// The sched_migrate_task tracepoint's raw record, its thread's id at 24 and the processor it was
// moved to at 36; one too short for them is refused.
TEST(PerfRecord, AMoveNamesTheThreadAndTheProcessorItWasMovedTo)
{
    constexpr capture::MigrationFields migration_fields{24, 36};
    constexpr std::uint32_t raw_size = 40;
    std::vector<char> raw(sizeof raw_size + raw_size, '\0');
    std::memcpy(raw.data(), &raw_size, sizeof raw_size);
    const std::int32_t moved = 4103;
    const std::int32_t to = 5;
    std::memcpy(raw.data() + sizeof raw_size + migration_fields.pid_offset, &moved, sizeof moved);
    std::memcpy(raw.data() + sizeof raw_size + migration_fields.dest_cpu_offset, &to, sizeof to);
    const auto migration = capture::decode_migration(raw.data(), raw.size(), migration_fields);
    ASSERT_TRUE(migration.has_value());
    EXPECT_EQ(migration->thread, moved);
    EXPECT_EQ(migration->to, to);
    EXPECT_FALSE(capture::decode_migration(raw.data(), raw.size() - 2, migration_fields));
}

// A record the BPF program wrote, as its ring holds it: `size` bytes of the record as the program
// lays it out.
template <typename ProgramRecord>
std::vector<char> program_raw(const ProgramRecord &record, std::size_t size = sizeof(ProgramRecord))
{
    std::vector<char> raw(size, '\0');
    std::memcpy(raw.data(), &record, size);
    return raw;
}

constexpr std::uint64_t written_at_ns = 123456789;

const std::vector<std::uint64_t> three_frames{0xffffffff81000042, 0xffffffff81001042, 0xffffffff81002042};

// A switch of `left` (0 for none) to `given`, with a stack of `kind` and `depth` frames of which the
// record holds `frames_written`.
std::vector<char> switch_raw(std::uint32_t left, std::uint32_t given, std::uint32_t kind, std::uint32_t depth,
                             std::size_t frames_written)
{
    switch_record record{};
    record.kind = scheduler_switch;
    record.left = left;
    record.time_ns = written_at_ns;
    record.given = given;
    record.left_runnable = 1;
    record.stack_kind = kind;
    record.depth = depth;
    std::copy(three_frames.begin(), three_frames.begin() + static_cast<std::ptrdiff_t>(frames_written), record.frames);
    return program_raw(record, switch_record_header_size + frames_written * sizeof record.frames[0]);
}

struct SwitchCase {
    std::string name;
    std::vector<char> raw;
    bool decoded;
    std::int32_t left = 0;
    std::int32_t given = 0;
    std::uint32_t stack_kind = 0;
    std::size_t depth = 0;
};

class AProgramsSwitch : public testing::TestWithParam<SwitchCase> {};

TEST_P(AProgramsSwitch, NamesBothThreadsAndTheStackOfTheOneThatLeftOrIsRefused)
{
    std::vector<std::uint64_t> frames;
    const auto record = capture::decode_program_record(GetParam().raw.data(), GetParam().raw.size(), frames);
    ASSERT_EQ(record.has_value(), GetParam().decoded);
    if (!record) {
        return;
    }
    EXPECT_EQ(record->time_ns, written_at_ns);
    const auto *change = std::get_if<capture::ProgramSwitch>(&record->record);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->left, GetParam().left);
    EXPECT_EQ(change->given, GetParam().given);
    EXPECT_TRUE(change->left_runnable);
    EXPECT_EQ(change->stack_kind, GetParam().stack_kind);
    EXPECT_EQ(frames.size(), GetParam().depth);
    if (!frames.empty()) {
        EXPECT_EQ(frames.front(), three_frames.front());
        EXPECT_EQ(frames.back(), three_frames.back());
    }
}

INSTANTIATE_TEST_SUITE_P(
    OfEachKind, AProgramsSwitch,
    testing::Values(SwitchCase{"Unwound", switch_raw(thread_id, thread_id + 1, switch_stack_unwound, 3, 3), true,
                               thread_id, thread_id + 1, switch_stack_unwound, 3},
                    SwitchCase{"AYieldsKept", switch_raw(thread_id, 0, switch_stack_yield, 0, 0), true, thread_id, 0,
                               switch_stack_yield, 0},
                    SwitchCase{"ToARecordedThreadOnly", switch_raw(0, thread_id, switch_stack_none, 0, 0), true, 0,
                               thread_id, switch_stack_none, 0},
                    SwitchCase{"DeeperThanItsRecord", switch_raw(thread_id, 0, switch_stack_unwound, 4, 3), false},
                    SwitchCase{"UnwoundWithNoFrames", switch_raw(thread_id, 0, switch_stack_unwound, 0, 0), false},
                    SwitchCase{"KeptWithFrames", switch_raw(thread_id, 0, switch_stack_yield, 3, 3), false},
                    SwitchCase{"WithAStackOfNoThread", switch_raw(0, thread_id, switch_stack_yield, 0, 0), false},
                    SwitchCase{"OfAThreadWithNoStack", switch_raw(thread_id, 0, switch_stack_none, 0, 0), false},
                    SwitchCase{"OfNeitherThread", switch_raw(0, 0, switch_stack_none, 0, 0), false},
                    SwitchCase{"OfAStackKindUnknown", switch_raw(thread_id, 0, switch_stack_kinds, 0, 0), false},
                    SwitchCase{"OfItsHeaderAlone", switch_raw(thread_id, 0, switch_stack_yield, 0, 0), true, thread_id,
                               0, switch_stack_yield, 0}),
    [](const auto &each) { return each.param.name; });

TEST(ProgramRecord, ASwitchCutShortOfItsHeaderIsRefused)
{
    switch_record record{};
    record.kind = scheduler_switch;
    record.left = thread_id;
    record.stack_kind = switch_stack_yield;
    std::vector<std::uint64_t> frames;
    const std::vector<char> raw = program_raw(record, switch_record_header_size - 4);
    EXPECT_FALSE(capture::decode_program_record(raw.data(), raw.size(), frames));
}

TEST(ProgramRecord, AWakingNamesTheWokenItsWakerAndWhetherAnInterruptWokeIt)
{
    std::vector<std::uint64_t> frames;
    for (const std::uint32_t in_an_interrupt : {0U, 1U}) {
        const std::vector<char> raw = program_raw(waking_record{scheduler_waking, thread_id, written_at_ns,
                                                                thread_id + 2, thread_id + 1, in_an_interrupt, 0});
        const auto record = capture::decode_program_record(raw.data(), raw.size(), frames);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->time_ns, written_at_ns);
        const auto *waking = std::get_if<capture::ProgramWaking>(&record->record);
        ASSERT_NE(waking, nullptr);
        EXPECT_EQ(waking->waking.woken, static_cast<std::int32_t>(thread_id));
        EXPECT_EQ(waking->waking.in_an_interrupt, in_an_interrupt != 0);
        EXPECT_EQ(waking->waker, static_cast<std::int32_t>(thread_id + 2));
        EXPECT_EQ(waking->waker_process, static_cast<std::int32_t>(thread_id + 1));
    }
    const waking_record whole{scheduler_waking, thread_id, written_at_ns, thread_id, thread_id, 0, 0};
    const std::vector<char> cut = program_raw(whole, sizeof whole - 1);
    EXPECT_FALSE(capture::decode_program_record(cut.data(), cut.size(), frames));
}

TEST(ProgramRecord, RecordsLostSayHowMany)
{
    std::vector<std::uint64_t> frames;
    const lost_record lost{scheduler_lost, 0, written_at_ns, 42};
    const std::vector<char> raw = program_raw(lost);
    const auto record = capture::decode_program_record(raw.data(), raw.size(), frames);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->time_ns, written_at_ns);
    ASSERT_TRUE(std::holds_alternative<capture::ProgramLost>(record->record));
    EXPECT_EQ(std::get<capture::ProgramLost>(record->record).count, 42u);
    const std::vector<char> cut = program_raw(lost, sizeof lost - 1);
    EXPECT_FALSE(capture::decode_program_record(cut.data(), cut.size(), frames));
}

TEST(ProgramRecord, ANameIsReadToItsEndAndSaysWhetherAnExecGaveIt)
{
    std::vector<std::uint64_t> frames;
    rename_record named{scheduler_rename, thread_id, written_at_ns, 1, 0, "xz"};
    const std::vector<char> raw = program_raw(named);
    const auto record = capture::decode_program_record(raw.data(), raw.size(), frames);
    ASSERT_TRUE(record.has_value());
    const auto *rename = std::get_if<capture::ProgramRename>(&record->record);
    ASSERT_NE(rename, nullptr);
    EXPECT_EQ(rename->thread, static_cast<std::int32_t>(thread_id));
    EXPECT_EQ(rename->name, "xz");
    EXPECT_TRUE(rename->exec);
    // A name of the whole length has no end of its own.
    std::memcpy(named.name, "0123456789abcdef", thread_name_size);
    const std::vector<char> full = program_raw(named);
    const auto full_record = capture::decode_program_record(full.data(), full.size(), frames);
    ASSERT_TRUE(full_record.has_value());
    EXPECT_EQ(std::get<capture::ProgramRename>(full_record->record).name, "0123456789abcdef");
    const std::vector<char> cut = program_raw(named, sizeof named - 1);
    EXPECT_FALSE(capture::decode_program_record(cut.data(), cut.size(), frames));
}

TEST(ProgramRecord, AMoveNamesTheThreadAndTheProcessorItWasMovedTo)
{
    std::vector<std::uint64_t> frames;
    const migration_record moved{scheduler_migration, thread_id, written_at_ns, 3, 0};
    const std::vector<char> raw = program_raw(moved);
    const auto record = capture::decode_program_record(raw.data(), raw.size(), frames);
    ASSERT_TRUE(record.has_value());
    const auto *move = std::get_if<capture::MigrationRecord>(&record->record);
    ASSERT_NE(move, nullptr);
    EXPECT_EQ(move->thread, static_cast<std::int32_t>(thread_id));
    EXPECT_EQ(move->to, 3);
    const std::vector<char> cut = program_raw(moved, sizeof moved - 1);
    EXPECT_FALSE(capture::decode_program_record(cut.data(), cut.size(), frames));
}

// Another task's slice names it and its process as the kernel had them, and says whether it is a
// kernel thread; one that ends before it begins, or is cut short, is refused.
TEST(ProgramRecord, AnotherTasksSliceNamesItsTaskAndItsTime)
{
    std::vector<std::uint64_t> frames;
    other_slice_record slice{scheduler_other_slice, thread_id + 1, 5000, thread_id, 1, 1000,
                             "kworker/1:1",         "kworker/1:1"};
    std::memcpy(slice.process_name, "0123456789abcdef", thread_name_size);
    const std::vector<char> raw = program_raw(slice);
    const auto record = capture::decode_program_record(raw.data(), raw.size(), frames);
    ASSERT_TRUE(record.has_value());
    const auto *other = std::get_if<capture::ProgramOtherSlice>(&record->record);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->task.thread, static_cast<pid_t>(thread_id + 1));
    EXPECT_EQ(other->task.process, static_cast<pid_t>(thread_id));
    EXPECT_EQ(other->task.name, "kworker/1:1");
    EXPECT_EQ(other->task.process_name, "0123456789abcdef");
    EXPECT_TRUE(other->task.kernel_thread);
    EXPECT_EQ(other->start_ns, 1000u);
    EXPECT_EQ(other->end_ns, 5000u);

    const std::vector<char> cut = program_raw(slice, sizeof slice - 1);
    EXPECT_FALSE(capture::decode_program_record(cut.data(), cut.size(), frames));
    slice.start_ns = 6000;
    const std::vector<char> backwards = program_raw(slice);
    EXPECT_FALSE(capture::decode_program_record(backwards.data(), backwards.size(), frames));
}

TEST(ProgramRecord, OfAKindUnknownIsRefused)
{
    std::vector<std::uint64_t> frames;
    const std::vector<char> raw = program_raw(waking_record{scheduler_record_kinds, thread_id, 0, 0, 0, 0, 0});
    EXPECT_FALSE(capture::decode_program_record(raw.data(), raw.size(), frames));
}

}  // namespace
