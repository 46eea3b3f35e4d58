// Each figure's spread over repeated runs, from tables of known figures: the median, least, most and
// middle half, at the ranks make bench takes; which runs count; and a setting's figure beside the
// first's.
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repeat.h"

namespace {

struct SpreadCase {
    std::string name;
    std::vector<double> values;
    repeat::Spread expected;
};

class FigureSpread : public testing::TestWithParam<SpreadCase> {};

TEST_P(FigureSpread, IsTheMedianTheExtremesAndTheMiddleHalf)
{
    const repeat::Spread spread = repeat::spread_of(GetParam().values);
    const repeat::Spread &expected = GetParam().expected;
    EXPECT_EQ(spread.runs, GetParam().values.size());
    EXPECT_DOUBLE_EQ(spread.median, expected.median);
    EXPECT_DOUBLE_EQ(spread.least, expected.least);
    EXPECT_DOUBLE_EQ(spread.most, expected.most);
    EXPECT_DOUBLE_EQ(spread.lower_quartile, expected.lower_quartile);
    EXPECT_DOUBLE_EQ(spread.upper_quartile, expected.upper_quartile);
}

INSTANTIATE_TEST_SUITE_P(Values, FigureSpread,
                         testing::Values(SpreadCase{"One", {5}, {1, 5, 5, 5, 5, 5}},
                                         SpreadCase{"ThreeOutOfOrder", {3, 1, 2}, {3, 2, 1, 3, 1, 3}},
                                         SpreadCase{"FourTheMedianBetweenTwo", {4, 1, 3, 2}, {4, 2.5, 1, 4, 1, 3}},
                                         SpreadCase{"Eight", {8, 7, 6, 5, 4, 3, 2, 1}, {8, 4.5, 1, 8, 2, 6}},
                                         SpreadCase{"Repeated", {2, 2, 9, 2}, {4, 2, 2, 9, 2, 2}}),
                         [](const testing::TestParamInfo<SpreadCase> &each) { return each.param.name; });

TEST(RepeatedRuns, AreSummedUpFromTheCountedOnesOfTheirSettingEachFigureInTheOrderItFirstCame)
{
    const std::vector<repeat::RepeatedRun> runs{
        {0, {"x"}, 0, "", {{"slices", 10}, {"wall time, ms", 100}}},
        {0, {"x"}, 0, "cut short: it did not end", {{"slices", 1000}, {"wall time, ms", 1}}},
        {1, {"x"}, 0, "", {{"slices", 5000}}},
        {0, {"x"}, 0, "", {{"slices", 30}, {"worker 5: slices", 7}, {"wall time, ms", 300}}},
    };
    const std::vector<repeat::Summary> summary = repeat::summary_of(runs, 0);
    ASSERT_EQ(summary.size(), 3u);
    EXPECT_EQ(summary[0].name, "slices");
    EXPECT_EQ(summary[0].spread.runs, 2u);
    EXPECT_DOUBLE_EQ(summary[0].spread.median, 20);
    EXPECT_DOUBLE_EQ(summary[0].spread.most, 30);
    EXPECT_EQ(summary[1].name, "wall time, ms");
    EXPECT_EQ(summary[2].name, "worker 5: slices");
    EXPECT_EQ(summary[2].spread.runs, 1u);
    EXPECT_DOUBLE_EQ(repeat::summary_of(runs, 1).front().spread.median, 5000);
}

// Spreads as {runs, median, least, most, lower quartile, upper quartile}.
struct BesideCase {
    std::string name;
    repeat::Spread first;
    repeat::Spread other;
    bool apart;
    std::optional<double> ratio;
    double least_ratio;
    double most_ratio;
};

class SettingBeside : public testing::TestWithParam<BesideCase> {};

TEST_P(SettingBeside, IsApartOnlyWhereTheMiddleHalvesAreAndThenHasTheRatioOfTheirEnds)
{
    const repeat::Beside set = repeat::beside(GetParam().first, GetParam().other);
    EXPECT_EQ(set.apart, GetParam().apart);
    EXPECT_EQ(set.ratio.has_value(), GetParam().ratio.has_value());
    if (set.ratio && GetParam().ratio) {
        EXPECT_DOUBLE_EQ(*set.ratio, *GetParam().ratio);
        EXPECT_DOUBLE_EQ(set.least_ratio, GetParam().least_ratio);
        EXPECT_DOUBLE_EQ(set.most_ratio, GetParam().most_ratio);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spreads, SettingBeside,
    testing::Values(
        BesideCase{"Above", {5, 10, 8, 13, 9, 11}, {5, 40, 30, 50, 33, 44}, true, 4, 3, 44.0 / 9},
        BesideCase{"Below", {5, 40, 30, 50, 33, 44}, {5, 10, 8, 13, 9, 11}, true, 0.25, 9.0 / 44, 1.0 / 3},
        BesideCase{"Overlapping", {5, 10, 8, 13, 9, 11}, {5, 12, 10, 14, 11, 13}, false, std::nullopt, 0, 0},
        BesideCase{"TouchingAtAnEnd", {5, 10, 8, 13, 9, 11}, {5, 12, 11, 14, 11, 13}, false, std::nullopt, 0, 0},
        BesideCase{"FromAFirstReachingZero", {5, 0, 0, 1, 0, 0}, {5, 7, 5, 9, 6, 8}, true, std::nullopt, 0, 0}),
    [](const testing::TestParamInfo<BesideCase> &each) { return each.param.name; });

// The text of known runs: each figure's spread in numbers as a person writes them, large ones whole
// and none in powers of ten.
TEST(RepeatedRunsText, GivesEachFiguresSpreadInPlainNumbers)
{
    const std::vector<repeat::Setting> settings{{"pipe", false, false, std::nullopt, {}}};
    const std::vector<repeat::RepeatedRun> runs{
        {0, {"xz", "-T2"}, 0, "", {{"xz #2: cpu ms", 12215.3}, {"xz #2: mean delay, ms", 0.03053}}},
        {0, {"xz", "-T2"}, 0, "", {{"xz #2: cpu ms", 11610.8}, {"xz #2: mean delay, ms", 0.02837}}},
        {0, {"xz", "-T2"}, 0, "", {{"xz #2: cpu ms", 12250.1}, {"xz #2: mean delay, ms", 0.0324}}},
    };
    std::ostringstream text;
    repeat::write_repeat_text(settings, runs, text);
    EXPECT_NE(
        text.str().find("  xz #2: cpu ms                           3     12215     11611     12250  11611 to 12250\n"),
        std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find(
                  "  xz #2: mean delay, ms                   3   0.03053   0.02837    0.0324  0.02837 to 0.0324\n"),
              std::string::npos)
        << text.str();
    EXPECT_EQ(text.str().find("e+"), std::string::npos) << text.str();
}

struct SettingsCase {
    std::string name;
    std::string given;
    std::vector<repeat::Setting> expected;  // none: refused
    std::string refused_with = "is no setting";
};

class CompareSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(CompareSettings, AreReadAsGivenOrRefused)
{
    std::vector<repeat::Setting> settings;
    const std::string wrong = repeat::parse_settings(GetParam().given, settings);
    if (GetParam().expected.empty()) {
        EXPECT_EQ(wrong.rfind("--compare: ", 0), 0u) << wrong;
        EXPECT_NE(wrong.find(GetParam().refused_with), std::string::npos) << wrong;
        return;
    }
    ASSERT_EQ(wrong, "");
    ASSERT_EQ(settings.size(), GetParam().expected.size());
    for (std::size_t at = 0; at < settings.size(); ++at) {
        EXPECT_EQ(settings[at].name, GetParam().expected[at].name);
        EXPECT_EQ(settings[at].console, GetParam().expected[at].console);
        EXPECT_EQ(settings[at].file, GetParam().expected[at].file);
        EXPECT_EQ(settings[at].processors, GetParam().expected[at].processors);
        EXPECT_EQ(settings[at].command, GetParam().expected[at].command);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Given, CompareSettings,
    testing::Values(
        SettingsCase{"PipeConsoleAndFile",
                     "pipe,console,file",
                     {{"pipe", false, false, {}, {}}, {"console", true, false, {}, {}}, {"file", false, true, {}, {}}}},
        SettingsCase{
            "JoinedWithPlus",
            "console+processors=1,wine=a.exe",
            {{"console+processors=1", true, false, 1, {}}, {"wine=a.exe", false, false, {}, {"wine", "a.exe"}}}},
        SettingsCase{"Unknown", "pipe,socket", {}}, SettingsCase{"NoProcessors", "processors=0", {}, "from 1 to 1024"},
        SettingsCase{"ProcessorsPastAnyMachine", "processors=99999999999999999999", {}, "from 1 to 1024"},
        SettingsCase{"ProcessorsNotANumber", "processors=two", {}, "from 1 to 1024"},
        SettingsCase{"Empty", "pipe,", {}}),
    [](const testing::TestParamInfo<SettingsCase> &each) { return each.param.name; });

}  // namespace
