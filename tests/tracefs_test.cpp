// A tracepoint's number and its fields' places, read from the texts tracefs writes for it.
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tracefs.h"

namespace {

// sched_waking's format as a 6.x kernel writes it.
const std::string sched_waking_format =
    "name: sched_waking\n"
    "ID: 316\n"
    "format:\n"
    "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
    "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
    "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
    "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n"
    "\n"
    "\tfield:char comm[16];\toffset:8;\tsize:16;\tsigned:0;\n"
    "\tfield:pid_t pid;\toffset:24;\tsize:4;\tsigned:1;\n"
    "\tfield:int prio;\toffset:28;\tsize:4;\tsigned:1;\n"
    "\tfield:int target_cpu;\toffset:32;\tsize:4;\tsigned:1;\n"
    "\n"
    "print fmt: \"comm=%s pid=%d prio=%d target_cpu=%03d\", REC->comm, REC->pid, REC->prio, REC->target_cpu\n";

// One pair of texts for parse_tracepoint and what must come of it. GoogleTest takes `name` as the
// test's suffix, so each must be unique and hold only letters, digits and underscores.
struct FormatCase {
    const char *name;
    std::string id;
    std::string format;
    std::optional<std::uint64_t> number;  // none: not taken for a tracepoint's files
    // Need not list every field: SchedWaking leaves out common_type and prio, and the test then
    // says nothing of them.
    std::map<std::string, std::size_t> offsets;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in FormatCase's namespace.
void PrintTo(const FormatCase &format, std::ostream *out)
{
    *out << format.name;
}

class TracepointFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(TracepointFormat, GivesTheNumberAndEachFieldsPlaceOrNothing)
{
    const FormatCase &given = GetParam();
    // The qualifier is needed: within this namespace, plain TracepointFormat is the fixture.
    const std::optional<capture::TracepointFormat> found = capture::parse_tracepoint(given.id, given.format);
    // Ends the test on a mismatch, so past the next check both optionals hold a value and may be
    // dereferenced.
    ASSERT_EQ(found.has_value(), given.number.has_value());
    if (!found) {
        return;
    }
    EXPECT_EQ(found->id, *given.number);
    for (const auto &[field, offset] : given.offsets) {
        // Checked first, as at() would throw for a missing field instead of naming it.
        ASSERT_EQ(found->offsets.count(field), 1u) << field;
        EXPECT_EQ(found->offsets.at(field), offset) << field;
    }
}

// The number must come from the id text, with or without a newline: "three" gives nothing though
// its format says "ID: 316". A field goes by its bare name: "char comm[16]" is comm, "const char *
// ip" is ip.
INSTANTIATE_TEST_SUITE_P(
    Read, TracepointFormat,
    testing::Values(
        FormatCase{"SchedWaking",
                   "316\n",
                   sched_waking_format,
                   316,
                   {{"common_flags", 2}, {"common_pid", 4}, {"comm", 8}, {"pid", 24}, {"target_cpu", 32}}},
        FormatCase{"AStringOfTheRecordsOwn",
                   "7",
                   "\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:0;\n",
                   7,
                   {{"name", 8}}},
        FormatCase{"APointer", "9\n", "\tfield:const char * ip;\toffset:16;\tsize:8;\tsigned:0;\n", 9, {{"ip", 16}}},
        FormatCase{"AnIdThatIsNoNumber", "three\n", sched_waking_format, std::nullopt, {}},
        FormatCase{"AnEmptyId", "", sched_waking_format, std::nullopt, {}},
        FormatCase{"AFormatWithNoField", "316\n", "name: sched_waking\nID: 316\n", std::nullopt, {}},
        FormatCase{"AnOffsetThatIsNoNumber",
                   "316\n",
                   "\tfield:pid_t pid;\toffset:x;\tsize:4;\tsigned:1;\n",
                   std::nullopt,
                   {}}),
    [](const testing::TestParamInfo<FormatCase> &test) { return std::string(test.param.name); });

}  // namespace
