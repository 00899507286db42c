// The hardware encoders under the confinement: a driver prepared before it loads
// inside it, and the calls drivers make are allowed with the arguments they use, only
// while a hardware encoder may be tried. Each case runs in a child process of its own.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "lifecycle/confinement.h"
#include "media/ffmpeg/encoding/hardware_devices.h"
#include "support/case_names.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The sanitizers' runtime reads anywhere, so their builds cannot show a refused read.
#ifdef QVC_SANITIZER_BUILD
constexpr bool readsAnywhere = true;
#else
constexpr bool readsAnywhere = false;
#endif

// A job's two files, made before the confinement.
struct Files {
    TempDir dir;
    fs::path input = dir.path() / "in.mov";
    int output = -1;
    Files() {
        writeFile(input, "source");
        output = open((dir.path() / "out.mp4").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    ~Files() {
        if (output >= 0) close(output);
    }
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;
};

lifecycle::Confinement rulesFor(const Files& files, bool hardware) {
    lifecycle::Confinement rules;
    rules.input = files.input;
    rules.output = files.output;
    rules.readable = lifecycle::runtimeFiles();
    rules.hardware = hardware;
    return rules;
}

// The stand-in driver sits in a folder the job may read, as libva's driver folder;
// the library it needs does not (its folder stands for the machine's library folder).
// Loaded as libva loads it, unprepared, it fails; loaded for good beforehand, as a
// job does, libva's later load finds it. LIBVA_DRIVER_NAME chooses it over what the
// kernel driver's name (i915) would.
TEST(StandInDriver, LoadsInsideTheConfinementOnlyWhenLoadedBefore) {
    if (lifecycle::landlockVersion() == 0) GTEST_SKIP() << "the kernel has no Landlock";
    if (readsAnywhere) GTEST_SKIP() << "sanitizer builds may read anywhere";
    for (const bool prepared : {false, true}) {
        Files files;
        const ChildRun run = runInChild([&] {
            setenv("LIBVA_DRIVERS_PATH", QVC_STANDIN_DRIVERS, 1);
            setenv("LIBVA_DRIVER_NAME", "standin", 1);
            const auto folders = media::ff::vaapiDriverFolders();
            if (prepared && media::ff::loadVaapiDrivers(media::ff::vaapiDriverNames("i915"), folders).size() != 1) {
                _exit(3);
            }
            lifecycle::Confinement rules = rulesFor(files, true);
            rules.readable.insert(rules.readable.end(), folders.begin(), folders.end());
            rules.readable.emplace_back("/etc/ld.so.cache");
            if (!lifecycle::confine(rules).filesystem) _exit(3);
            const std::string driver = std::string(QVC_STANDIN_DRIVERS) + "/standin_drv_video.so";
            void* handle = dlopen(driver.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
            if (handle == nullptr) _exit(1);
            auto* answer = reinterpret_cast<int (*)()>(dlsym(handle, "standinDriverAnswer"));
            _exit(answer != nullptr && answer() == 42 ? 0 : 2);
        });
        ASSERT_TRUE(run.exited()) << run.err;
        ASSERT_NE(run.exitCode(), 3) << "not prepared or not confined";
        EXPECT_EQ(run.exitCode(), prepared ? 0 : 1) << (prepared ? "loaded before" : "not loaded before");
    }
}

// A call a driver makes, tried in the confined child: 0 when it went through, else
// the error it failed with.
struct Call {
    const char* name;
    int withHardware;     // hardware encoders may be tried
    int withoutHardware;  // --encoder software, or no device on the machine
    int withdrawn;        // hardware allowed, then withdrawn: the job went on with libx264
    std::function<int(const Files&)> attempt;
};

int result(long value) { return value >= 0 ? 0 : errno; }

// The test process, parent of every confined child; taken before the confinement,
// which refuses getppid.
pid_t parent = 0;
// Where the child keeps its standard error apart, as a job does.
constexpr int keptStandardError = 20;

int memoryFile(unsigned flags) {
    const int fd = static_cast<int>(syscall(SYS_memfd_create, "pictures", flags));
    if (fd >= 0) close(fd);
    return result(fd);
}

const Call calls[] = {
    {"polls a descriptor", 0, EPERM, EPERM,
     [](const Files& f) {
         pollfd wait{f.output, POLLIN, 0};
         return result(poll(&wait, 1, 0));
     }},
    {"polls with a signal mask", 0, EPERM, EPERM,
     [](const Files& f) {
         pollfd wait{f.output, POLLIN, 0};
         const timespec none{0, 0};
         return result(ppoll(&wait, 1, &none, nullptr));
     }},
    {"reads a link", 0, EPERM, EPERM,
     [](const Files&) {
         // As readlinkat, which the sanitizers' runtimes do not need.
         char target[256];
         return result(syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", target, sizeof target));
     }},
    {"names the kernel", 0, EPERM, EPERM,
     [](const Files&) {
         utsname name{};
         return result(uname(&name));
     }},
    {"reads the memory's size", 0, EPERM, EPERM,
     [](const Files&) {
         struct sysinfo info {};
         return result(sysinfo(&info));
     }},
    {"asks who it runs as", 0, EPERM, EPERM,
     [](const Files&) {
         uid_t real = 0, effective = 0, saved = 0;
         return result(getresuid(&real, &effective, &saved));
     }},
    {"sleeps", 0, EPERM, EPERM,
     [](const Files&) {
         const timespec moment{0, 1000};
         return clock_nanosleep(CLOCK_MONOTONIC, 0, &moment, nullptr);
     }},
    {"pins itself to its processors", 0, EPERM, EPERM,
     [](const Files&) {
         cpu_set_t set;
         if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
         return result(sched_setaffinity(0, sizeof set, &set));
     }},
    {"pins its parent to processors", EPERM, EPERM, EPERM,
     [](const Files&) {
         cpu_set_t set;
         if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
         return result(sched_setaffinity(parent, sizeof set, &set));
     }},
    {"makes a sealable memory file and sizes it", 0, EPERM, EPERM,
     [](const Files&) {
         const int fd = static_cast<int>(syscall(SYS_memfd_create, "pictures", MFD_CLOEXEC | MFD_ALLOW_SEALING));
         if (fd < 0) return errno;
         const int sized = result(ftruncate(fd, 4096));
         close(fd);
         return sized;
     }},
    {"makes a memory file of huge pages", EPERM, EPERM, EPERM, [](const Files&) { return memoryFile(MFD_HUGETLB); }},
    {"truncates standard output", EPERM, EPERM, EPERM,
     [](const Files&) { return result(ftruncate(STDOUT_FILENO, 0)); }},
    {"truncates the host's standard error set apart", EPERM, EPERM, EPERM,
     [](const Files&) { return result(ftruncate(keptStandardError, 0)); }},
    {"compares two processes' files", ENOSYS, EPERM, ENOSYS,
     [](const Files&) { return result(syscall(SYS_kcmp, getpid(), parent, 0, 0, 0)); }},
};

enum class Grant { WithHardware, WithoutHardware, Withdrawn };

class DriverCalls : public testing::TestWithParam<Call> {};

TEST_P(DriverCalls, AreAllowedWithTheirArgumentsOnlyWhileHardwareMayBeTried) {
    const Call& call = GetParam();
    for (const Grant grant : {Grant::WithHardware, Grant::WithoutHardware, Grant::Withdrawn}) {
        Files files;
        parent = getpid();
        const ChildRun run = runInChild([&] {
            if (dup2(STDERR_FILENO, keptStandardError) != keptStandardError) _exit(255);
            lifecycle::Confinement rules = rulesFor(files, grant != Grant::WithoutHardware);
            rules.hostStreams = {keptStandardError};
            const auto confined = lifecycle::confine(rules);
            if (!confined.systemCalls) _exit(255);
            if (grant == Grant::Withdrawn && !lifecycle::withdrawHardwareCalls()) _exit(254);
            _exit(call.attempt(files));
        });
        ASSERT_TRUE(run.exited()) << run.err;
        const int expected = grant == Grant::WithHardware      ? call.withHardware
                             : grant == Grant::WithoutHardware ? call.withoutHardware
                                                               : call.withdrawn;
        ASSERT_LT(run.exitCode(), 254) << "not confined, or the calls not withdrawn";
        EXPECT_EQ(run.exitCode(), expected)
            << call.name << (grant == Grant::WithHardware      ? ", hardware may be tried"
                             : grant == Grant::WithoutHardware ? ", no hardware"
                                                               : ", hardware withdrawn");
    }
}

INSTANTIATE_TEST_SUITE_P(Attempts, DriverCalls, testing::ValuesIn(calls),
                         testing_support::NameOfCase());

}  // namespace
