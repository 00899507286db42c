// The rule that keeps a stream's packets in line, which the measure and every reading
// share: which samples are out of line, and that each comes out once, in file order,
// with memory bounded however long the stream runs untimed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "media/ffmpeg/timeline/in_line.h"

namespace {

using media::ff::InLine;

constexpr std::optional<int> kUntimed;

struct Case {
    const char* name;
    std::vector<std::optional<int>> seconds;  // each sample's time; none for an untimed one
    std::string outOfLine;                    // one mark a sample: '-' in line, 'x' out of line
};

// Runs the samples through the rule, taking each as soon as it is decided.
std::string verdicts(const std::vector<std::optional<int>>& seconds) {
    InLine<int> line(AVRational{1, 1});
    std::string marks(seconds.size(), '?');
    std::vector<int> order;
    const auto takeDecided = [&] {
        while (line.ready()) {
            const auto decided = line.take();
            order.push_back(decided.sample);
            marks[static_cast<std::size_t>(decided.sample)] = decided.inLine ? '-' : 'x';
        }
    };
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        line.push(static_cast<int>(i), seconds[i] ? *seconds[i] : AV_NOPTS_VALUE);
        takeDecided();
    }
    line.finish();
    takeDecided();
    EXPECT_TRUE(line.empty());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int>(i)) << "file order";
    return marks;
}

TEST(InLine, LeavesOutOnlyWhatIsFarFromBothNeighbours) {
    const auto untimedRun = [](std::size_t n) { return std::vector<std::optional<int>>(n, kUntimed); };
    std::vector<std::optional<int>> pastTheLookAhead = {0, 1, 3000};
    for (const auto& t : untimedRun(InLine<int>::kLookAhead + 1)) pastTheLookAhead.push_back(t);
    pastTheLookAhead.push_back(2);
    const Case cases[] = {
        {"all near", {0, 1, 2, 3}, "----"},
        {"one far ahead", {0, 1, 3000, 2, 3}, "--x--"},
        {"one far behind", {100, 101, 50, 102}, "--x-"},
        {"a jump the data makes", {0, 1, 60, 61, 62}, "-----"},
        {"far at the end: nothing after it", {0, 1, 3000}, "---"},
        {"far, then untimed, then near: the timed one decides", {0, 1, 3000, kUntimed, kUntimed, 2}, "--x---"},
        {"far, then untimed, then far: a jump", {0, 1, 60, kUntimed, 61}, "-----"},
        {"two far in a row: each a jump from the one before", {0, 1, 3000, 5000, 2}, "-----"},
        {"untimed before the first timed", {kUntimed, kUntimed, 0, 1}, "----"},
        {"11 s is far, 10 s is not", {0, 10, 21, 11}, "--x-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verdicts(c.seconds), c.outOfLine) << c.name;
    }
    // Past the look-ahead with nothing timed, the far one has no neighbour to be out of
    // line with: it stays, and what follows is judged from it.
    EXPECT_EQ(verdicts(pastTheLookAhead), std::string(pastTheLookAhead.size(), '-'));
}

// However long a stream runs untimed after a far sample, no more than the look-ahead
// waits undecided.
TEST(InLine, HoldsNoMoreThanTheLookAhead) {
    InLine<int> line(AVRational{1, 1000});
    std::size_t waiting = 0, most = 0;
    line.push(0, 0);
    line.push(1, 3'000'000);
    waiting = 2;
    for (int i = 0; i < 10'000; ++i) {
        line.push(2 + i, AV_NOPTS_VALUE);
        ++waiting;
        while (line.ready()) {
            line.take();
            --waiting;
        }
        most = std::max(most, waiting);
    }
    EXPECT_LE(most, InLine<int>::kLookAhead + 1);
}

}  // namespace
