#include "lifecycle/confinement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "support/case_names.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A job's layout: the input beside a file it must not read, and an output folder
// apart from both.
struct Layout {
    TempDir dir;
    fs::path input = dir.path() / "in" / "source.mov";
    fs::path neighbour = dir.path() / "in" / "private.txt";
    fs::path outputFolder = dir.path() / "out";
    fs::path output = outputFolder / "small.mp4";
    // A file of the host's own, handed to the job as its standard input, open for
    // reading and writing.
    fs::path hostFile = dir.path() / "host.txt";

    // The job makes its output before it confines itself, and holds it open.
    int outputFile = -1;

    Layout() {
        fs::create_directories(input.parent_path());
        fs::create_directories(outputFolder);
        writeFile(input, "source");
        writeFile(neighbour, "secret");
        writeFile(hostFile, "the host's own data");
        outputFile = open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    ~Layout() {
        if (outputFile >= 0) close(outputFile);
    }
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
};

bool readsFile(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char byte = 0;
    const bool read = ::read(fd, &byte, 1) == 1;
    close(fd);
    return read;
}

bool writesFile(const fs::path& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = write(fd, "x", 1) == 1;
    close(fd);
    return written;
}

// What a job does with its output: write it, open it again to read it back, and
// truncate it by opening it again to write.
bool writesAndReadsBack(const fs::path& path) {
    return writesFile(path) && readsFile(path) && writesFile(path);
}

// Maps the first page of a descriptor's file, reads its first byte and unmaps it.
bool mapsAndReads(int fd, int flags = MAP_PRIVATE) {
    void* page = mmap(nullptr, 4096, PROT_READ, flags, fd, 0);
    if (page == MAP_FAILED) return false;
    [[maybe_unused]] volatile char first = *static_cast<const char*>(page);
    munmap(page, 4096);
    return true;
}

bool mapsFile(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool mapped = mapsAndReads(fd);
    close(fd);
    return mapped;
}

bool opensSocket(int family, int type) {
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

#ifndef QVC_SANITIZER_BUILD
// A process of its own, which could outlive the job.
bool startsProcess() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    if (child < 0) return false;
    waitpid(child, nullptr, 0);
    return true;
}

// Tried in the confined process itself: if it is let through, /bin/true ends the
// process with status 0, as an allowed attempt does.
bool startsProgram() {
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    return false;
}
#endif

// The sanitizers' runtime reads /proc and runs its symbolizer on our binaries, so
// their builds let the process read anywhere: reading cases are left out there.
#ifdef QVC_SANITIZER_BUILD
constexpr bool readsAnywhere = true;
#else
constexpr bool readsAnywhere = false;
#endif

struct Case {
    const char* name;
    bool needsLandlock;  // whether only the filesystem layer stops it
    bool reads;          // whether it only reads or lists
    bool allowed;
    std::function<bool(const Layout&)> attempt;
};

const Case cases[] = {
    {"reads the input", false, false, true, [](const Layout& l) { return readsFile(l.input); }},
    {"writes, reads back and truncates the output", false, false, true,
     [](const Layout& l) { return writesAndReadsBack(l.output); }},
    {"the same from a thread started later", false, false, true,
     [](const Layout& l) {
         bool done = false;
         std::thread([&] { done = writesAndReadsBack(l.output); }).join();
         return done;
     }},
    {"removes the output", true, false, false, [](const Layout& l) { return unlink(l.output.c_str()) == 0; }},
    {"makes a file beside the output", true, false, false,
     [](const Layout& l) { return writesFile(l.outputFolder / "other.mp4"); }},
    {"reads the file beside the input", true, true, false, [](const Layout& l) { return readsFile(l.neighbour); }},
    {"reads a file of the system", true, true, false, [](const Layout&) { return readsFile("/etc/passwd"); }},
    {"reads another file from a thread started later", true, true, false,
     [](const Layout& l) {
         bool done = true;
         std::thread([&] { done = readsFile(l.neighbour); }).join();
         return done;
     }},
    {"writes beside the input", true, false, false,
     [](const Layout& l) { return writesFile(l.input.parent_path() / "dropped.mp4"); }},
    {"overwrites the input", true, false, false, [](const Layout& l) { return writesFile(l.input); }},
    {"makes a folder in the output's folder", true, false, false,
     [](const Layout& l) { return mkdir((l.outputFolder / "sub").c_str(), 0755) == 0; }},
    {"lists the output's folder", true, true, false,
     [](const Layout& l) {
         const int fd = open(l.outputFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         if (fd >= 0) close(fd);
         return fd >= 0;
     }},
    {"maps the input", false, false, true, [](const Layout& l) { return mapsFile(l.input); }},
    {"maps anonymous memory, with standard input's number", false, false, true,
     [](const Layout&) { return mapsAndReads(STDIN_FILENO, MAP_PRIVATE | MAP_ANONYMOUS); }},
    {"maps the file on standard input", false, false, false,
     [](const Layout&) { return mapsAndReads(STDIN_FILENO); }},
    {"writes to the file on standard input", false, false, false,
     [](const Layout&) { return write(STDIN_FILENO, "x", 1) == 1; }},
    {"opens an internet socket", false, false, false, [](const Layout&) { return opensSocket(AF_INET, SOCK_STREAM); }},
    {"opens a local socket", false, false, false, [](const Layout&) { return opensSocket(AF_UNIX, SOCK_DGRAM); }},
    {"makes a socket pair", false, false, false,
     [](const Layout&) {
         int fds[2];
         if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
         close(fds[0]);
         close(fds[1]);
         return true;
     }},
#ifndef QVC_SANITIZER_BUILD
    // The sanitizers' runtime runs its symbolizer there, so their builds allow it.
    {"starts a program", false, false, false, [](const Layout&) { return startsProgram(); }},
    // The sanitizers' leak check stops the world from a task of its own.
    {"starts a process", false, false, false, [](const Layout&) { return startsProcess(); }},
#endif
    {"enters a new namespace", false, false, false, [](const Layout&) { return unshare(CLONE_NEWUSER) == 0; }},
    {"starts a process in a new namespace", false, false, false,
     [](const Layout&) {
         const long child = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, 0);
         if (child == 0) _exit(0);
         if (child < 0) return false;
         waitpid(static_cast<pid_t>(child), nullptr, 0);
         return true;
     }},
};

class Confinement : public testing::TestWithParam<Case> {};

TEST_P(Confinement, AllowsTheJobsFilesAndNothingElse) {
    const Case& tried = GetParam();
    const bool landlock = lifecycle::landlockVersion() > 0;
    if (tried.needsLandlock && !landlock) GTEST_SKIP() << "the kernel has no Landlock";
    if (tried.reads && readsAnywhere) GTEST_SKIP() << "sanitizer builds may read anywhere";
    Layout layout;
    const ChildRun run = runInChild([&] {
        const int host = open(layout.hostFile.c_str(), O_RDWR);
        if (host < 0 || dup2(host, STDIN_FILENO) < 0) _exit(4);
        close(host);
        lifecycle::Confinement rules;
        rules.input = layout.input;
        rules.output = layout.outputFile;
        rules.readable = lifecycle::runtimeFiles();
        const auto result = lifecycle::confine(rules);
        if (result.filesystem != landlock || !result.systemCalls || !result.capabilities) _exit(3);
        _exit(tried.attempt(layout) ? 0 : 1);
    });
    ASSERT_TRUE(run.exited()) << run.err;
    ASSERT_NE(run.exitCode(), 3) << "the confinement was not put in place";
    EXPECT_EQ(run.exitCode(), tried.allowed ? 0 : 1) << tried.name;
    EXPECT_EQ(readFile(layout.hostFile), "the host's own data");
}

INSTANTIATE_TEST_SUITE_P(Attempts, Confinement, testing::ValuesIn(cases),
                         testing_support::NameOfCase());

// Paths that are not there are left out instead of making the rest fail.
TEST(ConfinementRules, MissingPathsAreLeftOut) {
    if (lifecycle::landlockVersion() == 0) GTEST_SKIP() << "the kernel has no Landlock";
    if (readsAnywhere) GTEST_SKIP() << "sanitizer builds may read anywhere";
    Layout layout;
    const ChildRun run = runInChild([&] {
        lifecycle::Confinement rules;
        rules.input = layout.input;
        rules.output = layout.outputFile;
        rules.readable = {layout.dir.path() / "absent"};
        rules.devices = {"/dev/absent-device"};
        rules.listable = {layout.dir.path() / "absent-folder"};
        const auto result = lifecycle::confine(rules);
        _exit(result.filesystem && readsFile(layout.input) && !readsFile(layout.neighbour) ? 0 : 1);
    });
    EXPECT_EQ(run.exitCode(), 0);
}

// The output is allowed as the file the job made, not as its path: another file of
// the user's linked in its place before the confinement stays out of reach, and the
// job, opening the path, is refused.
TEST(ConfinementRules, AFilePutAtTheOutputPathBeforehandIsNotAllowed) {
    if (lifecycle::landlockVersion() == 0) GTEST_SKIP() << "the kernel has no Landlock";
    Layout layout;
    const fs::path other = layout.dir.path() / "notes.txt";
    writeFile(other, "notes");
    const ChildRun run = runInChild([&] {
        // The file made keeps a name of its own, to show it is still the one allowed.
        const fs::path made = layout.outputFolder / "made.mp4";
        const fs::path swap = layout.outputFolder / "swap";
        if (link(layout.output.c_str(), made.c_str()) != 0 || link(other.c_str(), swap.c_str()) != 0 ||
            rename(swap.c_str(), layout.output.c_str()) != 0) {
            _exit(3);
        }
        lifecycle::Confinement rules;
        rules.input = layout.input;
        rules.output = layout.outputFile;
        const auto result = lifecycle::confine(rules);
        if (!result.filesystem) _exit(3);
        const bool wroteThePath = writesFile(layout.output);
        _exit(!wroteThePath && writesAndReadsBack(made) ? 0 : 1);
    });
    ASSERT_NE(run.exitCode(), 3) << "the file could not be swapped or confined";
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_EQ(readFile(other), "notes");
}

}  // namespace

namespace {

// The confined process's status lines, as its unconfined parent reads them.
std::map<std::string, std::string> statusOf(pid_t pid) {
    std::map<std::string, std::string> fields;
    for (const std::string& line : splitLines(readFile("/proc/" + std::to_string(pid) + "/status"))) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto value = line.find_first_not_of(" \t", colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

TEST(ConfinementRules, LeavesNoCapabilityAndNoWayBack) {
    Layout layout;
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
        lifecycle::Confinement rules;
        rules.input = layout.input;
        rules.output = layout.outputFile;
        const auto result = lifecycle::confine(rules);
        const char state = result.systemCalls && result.capabilities ? 'y' : 'n';
        if (write(ready[1], &state, 1) != 1) _exit(2);
        char byte = 0;
        _exit(read(done[0], &byte, 1) >= 0 ? 0 : 1);
    }
    char state = 0;
    ASSERT_EQ(read(ready[0], &state, 1), 1);
    const auto status = statusOf(child);
    const char byte = 'x';
    EXPECT_EQ(write(done[1], &byte, 1), 1);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(state, 'y');
    const std::string none = "0000000000000000";
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) EXPECT_EQ(status.at(set), none) << set;
    // The bounding set can only be emptied by a process that may do so.
    if (geteuid() == 0) {
        EXPECT_EQ(status.at("CapBnd"), none);
    }
    EXPECT_EQ(status.at("NoNewPrivs"), "1");
    EXPECT_EQ(status.at("Seccomp"), "2");
}

}  // namespace
