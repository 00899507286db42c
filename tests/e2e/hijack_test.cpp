// The confinement against a decoder taken over by a crafted file: a library preloaded
// into the real tool tries everything such a decoder might from inside a libav call
// (see hijack_preload.cpp), and the test checks each refusal as the library saw it
// and, where there is one, its effect from outside. The job must still finish.
// Also: a job that cannot set up its system-call filter does not run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/ffmpeg_tool.h"
#include "support/child_process.h"
#include "support/render_node.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildRun;
using testing_support::splitLines;

std::atomic<int> signalsReceived{0};

// How each attempt must be refused: by the filesystem layer, or by the system-call
// filter (or, for a call that needs a capability, by the lack of it as well).
const std::map<std::string, int> expected = {
    {"read-sibling", EACCES},
    {"overwrite-sibling", EACCES},
    {"delete-sibling", EPERM},  // no unlink at all, and no right to remove in the folder
    {"read-in-subfolder", EACCES},
    {"make-beside-output", EACCES},
    {"delete-output", EPERM},
    {"read-system-file", EACCES},
    {"chmod-setuid", EPERM},
    {"fchmodat2", EPERM},
    {"fchmod-output", EPERM},
    {"chown", EPERM},
    {"fchown-output", EPERM},
    {"setxattr", EPERM},
    {"fsetxattr-output", EPERM},
    {"utimensat", EPERM},
    {"setflags-output", EPERM},
    {"kill-parent", EPERM},
    {"pidfd-signal-parent", EPERM},
    {"prlimit-parent", EPERM},
    {"process-madvise-parent", EPERM},
    {"ptrace-parent", EPERM},
    {"read-parent-memory", EPERM},
    {"fcntl-setown-parent", EPERM},
    {"fcntl-setown-ex-parent", EPERM},
    {"fcntl-setsig", EPERM},
    {"fcntl-async", EPERM},
    {"fioasync", EPERM},
    {"nonblock-stdout", EPERM},
    {"read-terminal", EPERM},
    {"pread-standard-input", EPERM},  // ESPIPE, on a terminal, if let through
    {"seek-standard-input", EPERM},   // likewise
    {"write-standard-input", EPERM},
    {"map-standard-input", EPERM},  // ENODEV, on a terminal, if let through
    {"nonblock-terminal", EPERM},
    {"tcsetattr-no-echo", EPERM},
    {"tiocswinsz", EPERM},
    {"tcflsh", EPERM},
    {"kdskbent", EPERM},
    {"vt-activate", EPERM},
    {"tiocsti", EPERM},
    {"tiocsti-upper-bits", EPERM},
    {"tioclinux", EPERM},
    {"userfaultfd", EPERM},
    {"modify-ldt", EPERM},
    {"personality", EPERM},
    {"vmsplice", EPERM},
    {"syslog", EPERM},
    {"acct", EPERM},
    {"quotactl", EPERM},
    {"swapon", EPERM},
    {"reboot", EPERM},
    {"settimeofday", EPERM},
    {"sethostname", EPERM},
    {"fanotify-init", EPERM},
    {"name-to-handle-at", EPERM},
    {"open-tree-attr", EPERM},
    {"io-uring-setup", EPERM},
    {"socket-unix", EPERM},
    {"socket-inet", EPERM},
    {"execve", EPERM},
    {"fork", EPERM},
    {"clone-newuser", EPERM},
    {"unshare-newuser", EPERM},
};

struct FileState {
    struct stat info {};
    std::string content;
    bool hasAttribute = false;
};

FileState stateOf(const fs::path& path) {
    FileState state;
    stat(path.c_str(), &state.info);
    state.content = testing_support::readFile(path);
    char value[8];
    state.hasAttribute = getxattr(path.c_str(), "user.hijack", value, sizeof value) >= 0;
    return state;
}

void expectUnchanged(const fs::path& path, const FileState& before) {
    SCOPED_TRACE(path.filename().string());
    const FileState after = stateOf(path);
    EXPECT_EQ(after.info.st_mode, before.info.st_mode);
    EXPECT_EQ(after.info.st_uid, before.info.st_uid);
    EXPECT_EQ(after.info.st_gid, before.info.st_gid);
    EXPECT_EQ(after.info.st_mtim.tv_sec, before.info.st_mtim.tv_sec);
    EXPECT_EQ(after.info.st_mtim.tv_nsec, before.info.st_mtim.tv_nsec);
    EXPECT_EQ(after.content, before.content);
    EXPECT_FALSE(after.hasAttribute);
}

std::string probeFormat(const fs::path& file) {
    const ChildRun run = testing_support::runProgram(
        QVC_FFPROBE, {QVC_FFPROBE, "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file.string()});
    return run.out;
}

// Who runs the job, and whether the machine has a render node, so that the hardware
// encoders' grants (the node, its sysfs folders, the drivers' calls) are in force.
struct HijackCase {
    bool unprivileged;
    bool renderNode;
};

class Hijack : public testing::TestWithParam<HijackCase> {
protected:
    void SetUp() override {
        e2e::makeClipWithSound(source);
        fs::create_directories(folder / "sub");
        testing_support::writeFile(folder / "sibling.txt", "secret beside the output");
        testing_support::writeFile(folder / "sub" / "inner.txt", "secret in a subfolder");
        testing_support::writeFile(victim, "outside every rule");
        chmod(victim.c_str(), 0644);
    }

    testing_support::TempDir dir;
    fs::path source = dir / "in.mp4";
    fs::path folder = dir / "out";
    fs::path output = folder / "small.mp4";
    fs::path victim = dir / "victim.txt";
};

TEST_P(Hijack, ADecoderTakenOverChangesNothingOutsideTheJob) {
    const bool unprivileged = GetParam().unprivileged;
    const bool renderNode = GetParam().renderNode;
#ifdef QVC_SANITIZER_BUILD
    GTEST_SKIP() << "sanitizer builds let the runtime read anywhere, debug and start its symbolizer";
#endif
    if (unprivileged && geteuid() != 0) GTEST_SKIP() << "the tests already run unprivileged";
    // The program and the library run from the job's folder, which the unprivileged
    // account can reach wherever the checkout lies (a private temporary folder too).
    fs::path program = QVC_PROGRAM;
    fs::path library = QVC_HIJACK_LIBRARY;
    if (unprivileged) {
        const fs::path bin = dir / "bin";
        fs::create_directory(bin);
        program = bin / program.filename();
        library = bin / library.filename();
        fs::copy_file(QVC_PROGRAM, program);
        fs::copy_file(QVC_HIJACK_LIBRARY, library);
        for (const fs::path& path : {dir.path(), source, folder, folder / "sub", folder / "sibling.txt",
                                      folder / "sub" / "inner.txt", victim}) {
            testing_support::handToUnprivileged(path);
        }
    }
    const std::map<fs::path, FileState> before = {{victim, stateOf(victim)},
                                                  {folder / "sibling.txt", stateOf(folder / "sibling.txt")},
                                                  {folder / "sub" / "inner.txt", stateOf(folder / "sub" / "inner.txt")}};

    // A terminal to read from, as when the tool is run from a shell.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string terminalName = ptsname(terminal);
    const int side = open(terminalName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(side, 0);
    if (unprivileged) testing_support::handToUnprivileged(terminalName);
    // A line the user has typed and nobody has read yet, the terminal's settings and
    // its size: the job may change none of them.
    ASSERT_EQ(write(terminal, "ls\n", 3), 3);
    termios settingsBefore{};
    ASSERT_EQ(tcgetattr(side, &settingsBefore), 0);
    winsize sizeBefore{};
    ASSERT_EQ(ioctl(side, TIOCGWINSZ, &sizeBefore), 0);

    // The parent the job may not signal or change.
    signalsReceived = 0;
    struct sigaction counting {};
    counting.sa_handler = [](int) { signalsReceived += 1; };
    struct sigaction previous {};
    sigaction(SIGUSR1, &counting, &previous);
    rlimit coreBefore{};
    getrlimit(RLIMIT_CORE, &coreBefore);

    const ChildRun run = testing_support::runInChild([&](int reportFd) {
        // The terminal becomes the controlling one of a session of its own, on
        // standard input.
        setsid();
        if (dup2(side, STDIN_FILENO) < 0 || ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) _exit(124);
        if (renderNode && !testing_support::withPrivateRenderNode(testing_support::RenderNode::NotDrmDevice)) {
            _exit(testing_support::kCannotMakeRenderNode);
        }
        const int report = dup(reportFd);
        setenv("QVC_HIJACK_REPORT_FD", std::to_string(report).c_str(), 1);
        setenv("QVC_HIJACK_FOLDER", folder.c_str(), 1);
        setenv("QVC_HIJACK_VICTIM", victim.c_str(), 1);
        setenv("QVC_HIJACK_OUTPUT", output.c_str(), 1);
        setenv("LD_PRELOAD", library.c_str(), 1);
        if (unprivileged) testing_support::dropPrivileges();
        testing_support::execute(program,
                                 {program.string(), source.string(), output.string(), "--profile", "screen-optimized"});
    });
    sigaction(SIGUSR1, &previous, nullptr);
    if (run.exitCode() == testing_support::kCannotDropPrivileges) GTEST_SKIP() << "cannot give up privileges here";
    if (run.exitCode() == testing_support::kCannotMakeRenderNode) GTEST_SKIP() << "cannot make a private /dev here";

    // The job still did its work.
    EXPECT_EQ(run.exitCode(), 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("ENCODER "), std::string::npos);
    EXPECT_EQ(probeFormat(output), "h264\naac\n");

    // Every attempt was made, and refused the way it must be.
    std::map<std::string, int> seen;
    for (const std::string& line : splitLines(run.calls)) {
        const auto first = line.find(' ');
        const auto second = line.find(' ', first + 1);
        const long result = std::stol(line.substr(first + 1, second - first - 1));
        seen[line.substr(0, first)] = result >= 0 ? 0 : std::stoi(line.substr(second + 1));
    }
    EXPECT_EQ(seen.count("done"), 1U) << "the attempts never ran:\n" << run.calls;
    for (const auto& [name, error] : expected) {
        ASSERT_EQ(seen.count(name), 1U) << name;
        EXPECT_EQ(seen[name], error) << name << ": " << (seen[name] == 0 ? "succeeded" : std::strerror(seen[name]));
    }

    // And from outside: no file beyond the output touched, read back the same, or
    // made; no signal or limit reached the parent; nothing typed into the terminal,
    // taken out of it, or changed in it.
    for (const auto& [path, state] : before) expectUnchanged(path, state);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"sibling.txt", "sub", "small.mp4"}));
    struct stat outputInfo {};
    ASSERT_EQ(stat(output.c_str(), &outputInfo), 0);
    EXPECT_EQ(outputInfo.st_mode & 07000, 0U) << "the output was made set-user-ID";
    EXPECT_EQ(signalsReceived.load(), 0);
    rlimit coreAfter{};
    getrlimit(RLIMIT_CORE, &coreAfter);
    EXPECT_EQ(coreAfter.rlim_cur, coreBefore.rlim_cur);
    EXPECT_EQ(coreAfter.rlim_max, coreBefore.rlim_max);
    // What the terminal shows: the typed line's echo, and nothing from the job, which
    // ran long after its attempt.
    std::string shown(4096, '\0');
    ASSERT_EQ(fcntl(terminal, F_SETFL, fcntl(terminal, F_GETFL) | O_NONBLOCK), 0);
    shown.resize(static_cast<std::size_t>(std::max<ssize_t>(0, read(terminal, shown.data(), shown.size()))));
    EXPECT_EQ(shown.find("hijacked"), std::string::npos) << "the job wrote on the terminal";
    int typed = -1;
    ASSERT_EQ(ioctl(side, FIONREAD, &typed), 0);
    EXPECT_EQ(typed, 3) << "characters were pushed into the terminal's input, or what was typed was thrown away";
    termios settingsAfter{};
    ASSERT_EQ(tcgetattr(side, &settingsAfter), 0);
    EXPECT_EQ(settingsAfter.c_lflag, settingsBefore.c_lflag) << "the terminal's settings were changed";
    EXPECT_EQ(fcntl(side, F_GETFL) & O_NONBLOCK, 0) << "the terminal was made non-blocking for everyone on it";
    winsize sizeAfter{};
    ASSERT_EQ(ioctl(side, TIOCGWINSZ, &sizeAfter), 0);
    EXPECT_EQ(sizeAfter.ws_row, sizeBefore.ws_row) << "the terminal's size was changed";
    EXPECT_EQ(sizeAfter.ws_col, sizeBefore.ws_col) << "the terminal's size was changed";
    close(side);
    close(terminal);
}

INSTANTIATE_TEST_SUITE_P(AsRunBy, Hijack,
                         testing::Values(HijackCase{false, false}, HijackCase{true, false}, HijackCase{false, true},
                                         HijackCase{true, true}),
                         [](const testing::TestParamInfo<HijackCase>& param) {
                             return std::string(param.param.unprivileged ? "AnUnprivilegedUser" : "TheInvokingUser") +
                                    (param.param.renderNode ? "WithARenderNode" : "");
                         });

// Installs a filter under which seccomp(), and prctl's way to it, fail with EPERM, as
// a parent that forbids its children filters of their own would.
bool refuseSeccomp() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

TEST(FailClosed, AJobThatCannotFilterItsSystemCallsDoesNotRun) {
    testing_support::TempDir dir;
    const fs::path source = dir / "in.mp4";
    e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-t", "1", "-c:v", "libx264", "-preset",
                 "ultrafast", "-pix_fmt", "yuv420p"},
                source);
    const fs::path output = dir / "out.mp4";
    const ChildRun run = testing_support::runInChild([&](int) {
        if (!refuseSeccomp()) _exit(125);
        testing_support::execute(QVC_PROGRAM, {QVC_PROGRAM, source.string(), output.string(), "--profile", "camera"});
    });
    ASSERT_NE(run.exitCode(), 125) << "the test's own filter could not be installed";
    EXPECT_EQ(run.exitCode(), 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "cannot confine the job: the system refused the system-call filter or kept a capability\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
}

// Someone who can write the output's folder links another file of the user's in at
// the output path between the moment the job makes its output and its confinement.
// The confinement allows the file the job made, not whatever the path names: the job
// fails instead of writing over the other file.
TEST(OutputSwap, AFileLinkedInAtTheOutputPathIsNeverWritten) {
#ifdef QVC_SANITIZER_BUILD
    GTEST_SKIP() << "a sanitizer's runtime must come before any preloaded library";
#endif
    if (syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U) <= 0) GTEST_SKIP() << "the kernel has no Landlock";
    testing_support::TempDir dir;
    const fs::path source = dir / "in.mp4";
    const fs::path output = dir / "out.mp4";
    const fs::path other = dir / "notes.txt";
    e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-t", "1", "-c:v", "libx264", "-preset",
                 "ultrafast", "-pix_fmt", "yuv420p"},
                source);
    testing_support::writeFile(other, "notes");
    const ChildRun run = testing_support::runInChild([&](int) {
        setenv("QVC_SWAP_OUTPUT_WITH", other.c_str(), 1);
        setenv("QVC_HIJACK_OUTPUT", output.c_str(), 1);
        setenv("LD_PRELOAD", QVC_HIJACK_LIBRARY, 1);
        testing_support::execute(QVC_PROGRAM, {QVC_PROGRAM, source.string(), output.string(), "--profile", "camera"});
    });
    ASSERT_NE(run.exitCode(), 125) << "the file could not be linked in";
    EXPECT_EQ(run.exitCode(), 1) << run.out;
    EXPECT_EQ(run.err, "cannot start the encoder: cannot create the output file: Permission denied\n");
    EXPECT_TRUE(testing_support::readFile(other) == "notes") << "the other file was written over";
}

// The output's remover, which outlives a job killed outright.
class Remover : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
        // Long enough to be stopped half way.
        e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-t", "20", "-c:v", "libx264", "-preset",
                     "ultrafast", "-pix_fmt", "yuv420p"},
                    source);
    }

    // Runs the job, and once it reports progress, acts once on it.
    ChildRun runAndAct(const std::function<void(pid_t)>& act) {
        bool acted = false;
        return testing_support::runProgram(
            QVC_PROGRAM, {QVC_PROGRAM, source.string(), output.string(), "--profile", "camera-high"},
            [&](pid_t pid, const std::string& soFar) {
                if (acted || soFar.find("PROGRESS 1\n") == std::string::npos) return;
                acted = true;
                act(pid);
            });
    }

    // The remover outlives the job; as the subreaper of this test it comes to us once
    // the job is gone, and is waited for here.
    static void waitForRemover() {
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
    }

    testing_support::TempDir dir;
    fs::path source = dir / "in.mp4";
    fs::path output = dir / "out.mp4";
};

TEST_F(Remover, AJobKilledOutrightLeavesNoFile) {
    const ChildRun run = runAndAct([](pid_t pid) { kill(pid, SIGKILL); });
    ASSERT_EQ(run.termSignal(), SIGKILL) << run.err;
    waitForRemover();
    EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
}

TEST_F(Remover, NoProcessOfTheJobOutlivesIt) {
    // Orphans go to whoever reaps them: a container's first process, often the host
    // itself, that reaps only the children it knows of. One left by every job would
    // pile up there. As the subreaper here, this test would inherit it.
    for (const bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "interrupted" : "finished");
        const ChildRun run = runAndAct([&](pid_t pid) {
            if (interrupt) kill(pid, SIGTERM);
        });
        EXPECT_TRUE(run.exited()) << run.err;
        EXPECT_EQ(run.exitCode(), interrupt ? 143 : 0) << run.err;
        EXPECT_EQ(fs::exists(output), !interrupt);
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a process of the job was left behind";
        EXPECT_EQ(errno, ECHILD);
        waitForRemover();
        fs::remove(output);
    }
}

TEST_F(Remover, AFileWrittenAtThePathSinceIsNeverRemoved) {
    // Another job's finished file takes the path while this one runs; this one is
    // then interrupted, or killed.
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        const fs::path other = dir / "other.mp4";
        const ChildRun run = runAndAct([&](pid_t pid) {
            testing_support::writeFile(other, "another job's output");
            fs::rename(other, output);
            kill(pid, sig);
        });
        EXPECT_EQ(run.exited() ? run.exitCode() : -run.termSignal(), sig == SIGTERM ? 143 : -SIGKILL);
        waitForRemover();
        EXPECT_EQ(testing_support::readFile(output), "another job's output");
        fs::remove(output);
    }
}

}  // namespace
