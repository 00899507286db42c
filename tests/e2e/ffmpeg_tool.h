// The ffmpeg tool as the end-to-end tests use it to make their sources: quiet, never
// asking, replacing what it writes. Every test program here is built with QVC_FFMPEG.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace e2e {

// Runs the tool with arguments, then output when one is given; the run must succeed
// (test with HasFatalFailure() where the caller cannot go on without the file).
inline void ffmpeg(const std::vector<std::string>& arguments, const std::filesystem::path& output = {}) {
    std::vector<std::string> argv = {QVC_FFMPEG, "-nostdin", "-y", "-v", "error"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (!output.empty()) argv.push_back(output.string());
    const testing_support::ChildRun run = testing_support::runProgram(QVC_FFMPEG, argv);
    ASSERT_EQ(run.exitCode(), 0) << run.err;
}

// A one-second 160x120 clip with sound, H.264 and AAC: a job's everyday input.
inline void makeClipWithSound(const std::filesystem::path& output) {
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-f", "lavfi", "-i", "sine=sample_rate=48000", "-t",
            "1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"},
           output);
}

}  // namespace e2e
