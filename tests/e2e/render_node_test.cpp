// A machine with a render node the job cannot use: one with no driver behind it, and
// one that opens but is no DRM device. The job opens the node before it confines
// itself, goes on with libx264 in auto mode, fails cleanly when hardware is required,
// and a driver that speaks on descriptor 2 as it loads never reaches the host.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/ffmpeg_tool.h"
#include "support/child_process.h"
#include "support/render_node.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildRun;
using testing_support::RenderNode;

// Where in the trace a line holding text first comes, or npos.
std::size_t lineOf(const std::vector<std::string>& lines, const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return i;
    }
    return std::string::npos;
}

class RenderNodeJob : public testing::TestWithParam<RenderNode> {
protected:
    void SetUp() override {
        e2e::makeClipWithSound(source);
    }

    // The job on a machine with the node, under strace when given a trace file; the
    // stand-in VA-API driver is the one libva would load.
    ChildRun run(const std::vector<std::string>& options, const fs::path& output, const fs::path& trace = {}) {
        std::vector<std::string> arguments = {QVC_PROGRAM, source.string(), output.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        if (!trace.empty()) {
            arguments.insert(arguments.begin(), {QVC_STRACE, "-f", "-qq", "-o", trace.string(), "-e",
                                                 "trace=openat,seccomp,landlock_restrict_self"});
        }
        return testing_support::runInChild([&](int) {
            if (!testing_support::withPrivateRenderNode(GetParam())) _exit(testing_support::kCannotMakeRenderNode);
            if (!trace.empty()) {
                // LeakSanitizer cannot stop the world of a traced process; the job of the
                // other case, not traced, keeps the leak check.
                const char* asan = getenv("ASAN_OPTIONS");
                setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(), 1);
            }
            setenv("LIBVA_DRIVERS_PATH", QVC_STANDIN_DRIVERS, 1);
            setenv("LIBVA_DRIVER_NAME", "standin", 1);
            testing_support::execute(arguments.front(), arguments);
        });
    }

    testing_support::TempDir dir;
    fs::path source = dir / "in.mp4";
};

TEST_P(RenderNodeJob, IsOpenedBeforeTheFilterAndAutoGoesOnWithoutIt) {
    const fs::path output = dir / "auto.mp4";
    const fs::path trace = dir / "trace.txt";
    const ChildRun job = run({"--profile", "camera-balanced"}, output, trace);
    if (job.exitCode() == testing_support::kCannotMakeRenderNode) GTEST_SKIP() << "cannot make a private /dev here";
    ASSERT_EQ(job.exitCode(), 0) << job.err;
    EXPECT_EQ(job.err, "") << "a driver's own words reached the host";
    EXPECT_NE(job.out.find("ENCODER auto\nPROGRESS 100\n"), std::string::npos) << job.out;
    EXPECT_TRUE(fs::exists(output));

    // The node is opened for use while the process may still do so; the filter comes
    // after, and (for a node that opens) after it the drivers' calls are withdrawn.
    const auto lines = testing_support::splitLines(testing_support::readFile(trace));
    const std::size_t opened = lineOf(lines, "\"/dev/dri/renderD128\", O_RDWR");
    const std::size_t filtered = lineOf(lines, "seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC");
    ASSERT_NE(opened, std::string::npos) << "the render node was never opened";
    ASSERT_NE(filtered, std::string::npos) << "no filter in the trace";
    EXPECT_LT(opened, filtered) << lines[opened];
    std::size_t filters = 0;
    for (const std::string& line : lines) {
        filters += line.find("seccomp(SECCOMP_SET_MODE_FILTER") != std::string::npos && line.find(") = 0") != std::string::npos;
    }
    EXPECT_EQ(filters, GetParam() == RenderNode::NotDrmDevice ? 2U : 1U)
        << "the drivers' calls must be withdrawn once the job goes on with libx264, and never granted without a node";
}

TEST_P(RenderNodeJob, RequiredHardwareFailsWithOneLineAndNoFile) {
    const fs::path output = dir / "hardware.mp4";
    const ChildRun job = run({"--encoder", "hardware", "--profile", "camera-balanced"}, output);
    if (job.exitCode() == testing_support::kCannotMakeRenderNode) GTEST_SKIP() << "cannot make a private /dev here";
    EXPECT_EQ(job.exitCode(), 1);
    EXPECT_EQ(job.err, "the encoder refused the video settings\n");
    EXPECT_EQ(job.out, "");
    EXPECT_FALSE(fs::exists(output));
}

INSTANTIATE_TEST_SUITE_P(Machines, RenderNodeJob, testing::Values(RenderNode::NoDriver, RenderNode::NotDrmDevice),
                         [](const testing::TestParamInfo<RenderNode>& param) {
                             return param.param == RenderNode::NoDriver ? "NoDriverBehindTheNode" : "NodeThatIsNoDrmDevice";
                         });

}  // namespace
