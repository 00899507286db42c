#include "lifecycle/confinement.h"

#include <errno.h>
#include <fcntl.h>
#include <asm/termbits.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>
#include <initializer_list>
#include <span>

namespace lifecycle {
namespace {

// Rights newer than the kernel headers the build may have; each belongs to the ABI
// version noted, and is only asked for when the running kernel knows it.
constexpr std::uint64_t accessRefer = 1ULL << 13;      // ABI 2
constexpr std::uint64_t accessTruncate = 1ULL << 14;   // ABI 3
constexpr std::uint64_t accessIoctlDev = 1ULL << 15;   // ABI 5
constexpr std::uint64_t accessNetBindTcp = 1ULL << 0;  // ABI 4
constexpr std::uint64_t accessNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t scopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t scopeSignal = 1ULL << 1;
constexpr unsigned createRulesetVersion = 1U << 0;
constexpr int pathBeneath = 1;  // LANDLOCK_RULE_PATH_BENEATH

constexpr std::uint64_t accessExecute = 1ULL << 0;
constexpr std::uint64_t accessWriteFile = 1ULL << 1;
constexpr std::uint64_t accessReadFile = 1ULL << 2;
constexpr std::uint64_t accessReadDir = 1ULL << 3;
[[maybe_unused]] constexpr std::uint64_t accessMakeReg = 1ULL << 8;  // sanitizer builds' log folders
// Every right of ABI 1: executing, writing, reading, listing, removing and making
// anything.
constexpr std::uint64_t abi1Rights = (1ULL << 13) - 1;
// The rights that apply to a file rather than to a folder's entries.
constexpr std::uint64_t fileRights = accessExecute | accessWriteFile | accessReadFile | accessTruncate | accessIoctlDev;

// The attribute with every field up to ABI 6; the size passed tells the kernel how
// many of them this call uses.
struct RulesetAttr {
    std::uint64_t handledAccessFs;
    std::uint64_t handledAccessNet;
    std::uint64_t scoped;
};

struct PathBeneathAttr {
    std::uint64_t allowedAccess;
    std::int32_t parentFd;
} __attribute__((packed));

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::uint64_t handledRights(int abi) {
    std::uint64_t rights = abi1Rights;
    if (abi >= 2) rights |= accessRefer;
    if (abi >= 3) rights |= accessTruncate;
    if (abi >= 5) rights |= accessIoctlDev;
    return rights;
}

// Allows rights beneath path (or on it, for a file); false when the rule cannot be
// added for any reason other than the path being absent.
bool allow(int ruleset, const std::filesystem::path& path, std::uint64_t rights, std::uint64_t handled) {
    Descriptor target(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (target.get() < 0) return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
    struct stat info {};
    if (fstat(target.get(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) rights &= fileRights;
    PathBeneathAttr rule{rights & handled, target.get()};
    if (rule.allowedAccess == 0) return true;
    return syscall(SYS_landlock_add_rule, ruleset, pathBeneath, &rule, 0) == 0;
}

// The output file: read, write and truncate, and only when it is a regular file (a
// rule on a folder would cover everything beneath it). The rule is taken from the
// descriptor the file was made with, so a file put at the path since (a link to
// another file of the user's, say) is not the one allowed: the writer, opening the
// path, is then refused. Without a descriptor there is no rule, and the writer fails
// on creating the file, as it would unconfined.
bool allowOutputFile(int ruleset, int file, std::uint64_t handled) {
    if (file < 0) return true;
    struct stat info {};
    if (fstat(file, &info) != 0) return false;
    if (!S_ISREG(info.st_mode)) return true;
    PathBeneathAttr rule{(accessReadFile | accessWriteFile | accessTruncate) & handled, file};
    return syscall(SYS_landlock_add_rule, ruleset, pathBeneath, &rule, 0) == 0;
}

#ifdef QVC_SANITIZER_BUILD
// The folders of the log files the sanitizers' options name ("log_path=folder/name").
std::vector<std::filesystem::path> sanitizerLogFolders() {
    std::vector<std::filesystem::path> folders;
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        if (value == nullptr) continue;
        const std::string_view options(value);
        const std::string_view key = "log_path=";
        for (std::size_t at = options.find(key); at != std::string_view::npos; at = options.find(key, at + 1)) {
            if (at != 0 && options[at - 1] != ':' && options[at - 1] != ' ') continue;
            const std::string_view rest = options.substr(at + key.size());
            const std::filesystem::path file(std::string(rest.substr(0, rest.find_first_of(": "))));
            if (file.has_parent_path()) folders.push_back(file.parent_path());
        }
    }
    return folders;
}
#endif

bool restrictFilesystem(const Confinement& rules) {
    const int abi = landlockVersion();
    if (abi <= 0) return false;
    const std::uint64_t handled = handledRights(abi);
    // Signals and abstract UNIX sockets of processes outside the job, from ABI 6.
    RulesetAttr attr{handled, accessNetBindTcp | accessNetConnectTcp, scopeAbstractUnixSocket | scopeSignal};
    const std::size_t size = abi >= 6 ? sizeof(RulesetAttr) : abi >= 4 ? 2 * sizeof(std::uint64_t) : sizeof(std::uint64_t);
    Descriptor ruleset(static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
    if (ruleset.get() < 0) return false;

    bool ok = allow(ruleset.get(), rules.input, accessReadFile, handled);
    ok = ok && allowOutputFile(ruleset.get(), rules.output, handled);
    for (const auto& path : rules.readable) ok = ok && allow(ruleset.get(), path, accessReadFile | accessReadDir, handled);
    for (const auto& path : rules.listable) ok = ok && allow(ruleset.get(), path, accessReadDir, handled);
    for (const auto& path : rules.devices) {
        ok = ok && allow(ruleset.get(), path, accessReadFile | accessWriteFile | accessIoctlDev, handled);
    }
#ifdef QVC_SANITIZER_BUILD
    // The sanitizers' runtime reads /proc/self (maps, task list) to stop the world and
    // to symbolize, and runs the symbolizer on our binaries: read and execute anywhere.
    ok = ok && allow(ruleset.get(), "/", accessReadFile | accessReadDir | accessExecute, handled);
    // A runtime told to log to files (log_path) opens its file when it first reports,
    // or at the end to list the suppressions it matched; refused, it dies with its
    // own exit status. Its folder may take new files.
    for (const auto& folder : sanitizerLogFolders()) {
        ok = ok && allow(ruleset.get(), folder, accessMakeReg | accessWriteFile | accessTruncate, handled);
    }
#endif
    if (!ok) return false;
    return syscall(SYS_landlock_restrict_self, ruleset.get(), 0) == 0;
}

// Gives up every capability: the bounding set (which needs CAP_SETPCAP, so it goes
// first), the ambient set, then the effective, permitted and inheritable sets. Does
// nothing for a process that has none; false when one is left.
bool dropCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, sets) != 0) return false;
    bool any = false;
    for (const auto& set : sets) any = any || set.effective != 0 || set.permitted != 0 || set.inheritable != 0;
    for (int cap = 0; !any && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) >= 0; ++cap) {
        any = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1;
    }
    if (!any) return true;
    // The bounding set is read until the kernel says the number is past its last
    // capability.
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return false;
    for (auto& set : sets) set = {};
    header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, sets) == 0;
}

// A condition on one argument of a call (libseccomp's SCMP_A0..5 make the same as C
// compound literals).
constexpr scmp_arg_cmp argument(unsigned index, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
    return scmp_arg_cmp{index, op, a, b};
}

// What the filter does with a call it does not allow: fail it with EPERM; in a build
// made to find what a new driver needs (QVC_LOG_REFUSED_CALLS, never a release), let
// it through and have the kernel log it.
#ifdef QVC_LOG_REFUSED_CALLS
constexpr std::uint32_t refused = SCMP_ACT_LOG;
[[gnu::used]] const char logBuildMark[] = "this build logs refused system calls instead of refusing them";
#else
constexpr std::uint32_t refused = SCMP_ACT_ERRNO(EPERM);
#endif

// The seccomp filter: what a running job needs, found by tracing jobs of every profile
// and encoder mode, with and without sound, and their failures (a damaged input, a
// full disk, a termination signal); everything else fails with EPERM.
class SystemCallFilter {
public:
    explicit SystemCallFilter(std::uint32_t otherwise = refused) : filter_(seccomp_init(otherwise)) {
        ok_ = filter_ != nullptr;
        // Any thread that might exist gets the same filter. no_new_privs is set by
        // confine() itself, before the first filter: a later one, stacked on it, could
        // not set it again (prctl is refused).
        ok_ = ok_ && seccomp_attr_set(filter_, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
        ok_ = ok_ && seccomp_attr_set(filter_, SCMP_FLTATR_CTL_NNP, 0) == 0;
    }
    ~SystemCallFilter() {
        if (filter_ != nullptr) seccomp_release(filter_);
    }
    SystemCallFilter(const SystemCallFilter&) = delete;
    SystemCallFilter& operator=(const SystemCallFilter&) = delete;

    void allow(std::initializer_list<int> calls) {
        for (int call : calls) add(SCMP_ACT_ALLOW, call, {});
    }
    // Allowed when every comparison holds; several rules for one call allow it when
    // any of them does.
    void allowIf(int call, std::initializer_list<scmp_arg_cmp> comparisons) {
        add(SCMP_ACT_ALLOW, call, {comparisons.begin(), comparisons.size()});
    }
    void refuse(int call, int error) { add(SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), call, {}); }

    // A call allowed whenever one of its arguments, taken as the 32 bits the kernel
    // reads, matches none of the patterns given (each a mask and the value of the
    // bits under it). The values outside the patterns are split, bit by bit, into
    // groups that share a value under some mask and hold no pattern: one rule each.
    struct Pattern {
        std::uint32_t mask;
        std::uint32_t value;
    };
    // Every rule may carry further comparisons, on other arguments, that must hold too.
    void allowOutside(int call, unsigned index, const std::vector<Pattern>& patterns,
                      const std::vector<scmp_arg_cmp>& also = {}) {
        allowOutside(call, index, patterns, also, 0, 0);
    }

    bool load() {
        ok_ = ok_ && seccomp_load(filter_) == 0;
        return ok_;
    }

private:
    void allowOutside(int call, unsigned index, const std::vector<Pattern>& patterns,
                      const std::vector<scmp_arg_cmp>& also, std::uint32_t fixed, std::uint32_t value) {
        if (patterns.empty()) {
            std::vector<scmp_arg_cmp> comparisons = also;
            comparisons.push_back(argument(index, SCMP_CMP_MASKED_EQ, fixed, value));
            add(SCMP_ACT_ALLOW, call, comparisons);
            return;
        }
        std::uint32_t wanted = 0;
        std::uint32_t shared = ~0U;
        for (const Pattern& p : patterns) {
            // A pattern whose every bit is fixed holds the whole group: nothing here
            // is allowed.
            if ((p.mask & ~fixed) == 0) return;
            wanted |= p.mask & ~fixed;
            shared &= p.mask & ~fixed;
        }
        // A bit every pattern has first, so that each pattern is settled in as few
        // steps as its own bits take.
        const std::uint32_t candidates = shared != 0 ? shared : wanted;
        const std::uint32_t bit = 1U << (31 - std::countl_zero(candidates));
        for (const std::uint32_t side : {0U, bit}) {
            std::vector<Pattern> left;
            for (const Pattern& p : patterns) {
                if ((p.mask & bit) == 0 || (p.value & bit) == side) left.push_back(p);
            }
            allowOutside(call, index, left, also, fixed | bit, value | side);
        }
    }

    void add(std::uint32_t action, int call, std::span<const scmp_arg_cmp> comparisons) {
        ok_ = ok_ && seccomp_rule_add_array(filter_, action, call, static_cast<unsigned>(comparisons.size()),
                                            comparisons.data()) == 0;
    }

    scmp_filter_ctx filter_;
    bool ok_ = false;
};

// Every flag of clone that makes a namespace.
constexpr scmp_datum_t namespaces =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// The calls only a hardware encoder's drivers make, as libva, libdrm, Mesa's and
// Intel's VA-API drivers, NVIDIA's CUDA and encoder libraries and V4L2's encoders
// make them when a device is set up and for each picture. Chromium's GPU process
// allows the same to the same drivers. Allowed only while a hardware encoder may be
// tried (withdrawHardwareCalls() refuses them again), each as narrowly as its
// arguments let the filter see.
// - poll, ppoll: V4L2's encoder waits for its packets, libcuda for its events.
// - readlink, readlinkat: libdrm finds a node's bus and device through the links in
//   /sys/dev/char/M:m/. A link's target is all they reveal: what may be opened
//   stays the filesystem layer's to say.
// - uname, sysinfo and the user and group identities: drivers check the kernel's
//   version, the memory, and whether they run set-user-ID (then they ignore the
//   environment).
// - nanosleep, clock_nanosleep: drivers wait briefly for a busy device.
// - sched_setaffinity: a driver pins its own thread (0, the caller) or the job.
// - memfd_create, ftruncate: NVIDIA's driver shares memory through a sealed memory
//   file it sizes; never the size of a host's stream.
// - seccomp: only to stack the filter of withdrawHardwareCalls() on this one, in
//   every thread; a filter can only narrow what is allowed.
// The list, for withdrawHardwareCalls(): every call named above.
constexpr int hardwareCalls[] = {SCMP_SYS(seccomp),SCMP_SYS(poll),      SCMP_SYS(ppoll),           SCMP_SYS(readlink),
                                 SCMP_SYS(readlinkat), SCMP_SYS(uname),          SCMP_SYS(sysinfo),
                                 SCMP_SYS(getuid),     SCMP_SYS(geteuid),        SCMP_SYS(getgid),
                                 SCMP_SYS(getegid),    SCMP_SYS(getresuid),      SCMP_SYS(getresgid),
                                 SCMP_SYS(nanosleep),  SCMP_SYS(clock_nanosleep), SCMP_SYS(sched_setaffinity),
                                 SCMP_SYS(memfd_create), SCMP_SYS(ftruncate)};

void addHardwareCalls(SystemCallFilter& filter, scmp_datum_t self,
                      const std::vector<SystemCallFilter::Pattern>& hostStreams) {
    filter.allow({SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(uname),
                  SCMP_SYS(sysinfo), SCMP_SYS(getuid), SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid),
                  SCMP_SYS(getresuid), SCMP_SYS(getresgid), SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep)});
    filter.allowIf(SCMP_SYS(sched_setaffinity), {argument(0, SCMP_CMP_EQ, 0)});
    filter.allowIf(SCMP_SYS(sched_setaffinity), {argument(0, SCMP_CMP_EQ, self)});
    filter.allowIf(SCMP_SYS(memfd_create),
                   {argument(1, SCMP_CMP_MASKED_EQ, ~static_cast<scmp_datum_t>(MFD_CLOEXEC | MFD_ALLOW_SEALING), 0)});
    filter.allowOutside(SCMP_SYS(ftruncate), 0, hostStreams);
    constexpr scmp_datum_t threads = SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_TSYNC_ESRCH;
    filter.allowIf(SCMP_SYS(seccomp), {argument(0, SCMP_CMP_EQ, SECCOMP_SET_MODE_FILTER),
                                       argument(1, SCMP_CMP_MASKED_EQ, ~threads, 0)});
    // libdrm and Mesa compare two descriptors' files with kcmp, which could compare
    // any process's: without it (ENOSYS) they compare the devices' numbers instead.
    filter.refuse(SCMP_SYS(kcmp), ENOSYS);
}

#ifdef QVC_SANITIZER_BUILD
// What the sanitizers' runtimes call besides, traced as the jobs above were. Each
// thread gets an alternate signal stack; a pipe serves to probe whether memory can
// be read (the vptr check); a report reads the executable's name and command line
// and may start the symbolizer as a program of its own. LeakSanitizer stops the
// other threads from a thread that debugs them (ptrace), which must die with its
// parent and be let in by Yama, and which lists the threads and watches its parent.
void addSanitizerCalls(SystemCallFilter& filter) {
    // LeakSanitizer's tracer is a task of its own, not a thread.
    filter.allowIf(SCMP_SYS(clone), {argument(0, SCMP_CMP_MASKED_EQ, namespaces, 0)});
    filter.allow({SCMP_SYS(sigaltstack), SCMP_SYS(pipe2), SCMP_SYS(readlink), SCMP_SYS(open), SCMP_SYS(execve),
                  SCMP_SYS(execveat), SCMP_SYS(ptrace), SCMP_SYS(getdents), SCMP_SYS(getppid)});
    // ThreadSanitizer's background thread sleeps between its rounds, and its runtime
    // takes the size of a file with the old fstat.
    filter.allow({SCMP_SYS(nanosleep), SCMP_SYS(fstat)});
    for (int option : {PR_SET_PDEATHSIG, PR_GET_DUMPABLE, PR_SET_DUMPABLE, PR_SET_PTRACER}) {
        filter.allowIf(SCMP_SYS(prctl), {argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(option))});
    }
}
#endif

bool filterSystemCalls(const Confinement& rules) {
    const auto self = static_cast<scmp_datum_t>(getpid());
    SystemCallFilter filter;
    // Memory: the allocators (glibc's realloc moves a block it mapped by itself with
    // mremap), thread stacks, and libraries' tables made read-only; mmap with the
    // standard streams, below.
    filter.allow({SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mprotect), SCMP_SYS(madvise), SCMP_SYS(mremap)});
    // Threads: the pumps, the decoders' and libx264's workers, and their locks.
    filter.allow({SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_getaffinity),
                  SCMP_SYS(sched_yield), SCMP_SYS(gettid), SCMP_SYS(exit), SCMP_SYS(exit_group)});
    // A thread is made through clone, never in a namespace of its own, and never a
    // process: one would outlive the job, holding the host's pipes open and the
    // output file. clone3 passes its flags in memory the filter cannot read: the C
    // library falls back to clone on ENOSYS.
    constexpr scmp_datum_t thread = CLONE_THREAD | CLONE_VM | CLONE_SIGHAND;
    filter.allowIf(SCMP_SYS(clone), {argument(0, SCMP_CMP_MASKED_EQ, namespaces | thread, thread)});
    filter.refuse(SCMP_SYS(clone3), ENOSYS);
    // Thread names, for the signal thread and the pumps; nothing else of prctl.
    filter.allowIf(SCMP_SYS(prctl), {argument(0, SCMP_CMP_EQ, PR_SET_NAME)});
    // Signals: the mask and waiting of the signal thread, handlers, and the return from
    // them (restart_syscall: the kernel's own restart of a call a stop interrupted).
    // A signal may be sent only to the job itself (abort, raise).
    filter.allow({SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigtimedwait), SCMP_SYS(rt_sigreturn),
                  SCMP_SYS(restart_syscall), SCMP_SYS(getpid)});
    for (int call : {SCMP_SYS(kill), SCMP_SYS(tkill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo),
                     SCMP_SYS(rt_tgsigqueueinfo)}) {
        filter.allowIf(call, {argument(0, SCMP_CMP_EQ, self)});
    }
    // Limits, read or set, of the job alone.
    filter.allowIf(SCMP_SYS(prlimit64), {argument(0, SCMP_CMP_EQ, 0)});
    filter.allowIf(SCMP_SYS(prlimit64), {argument(0, SCMP_CMP_EQ, self)});
    // The execution domain: only the plain Linux one, or the query of the current one.
    filter.allowIf(SCMP_SYS(personality), {argument(0, SCMP_CMP_MASKED_EQ, 0xffffffffU, PER_LINUX)});
    filter.allowIf(SCMP_SYS(personality), {argument(0, SCMP_CMP_MASKED_EQ, 0xffffffffU, 0xffffffffU)});
    // Files, as far as the filesystem layer lets them be opened: the input, the
    // output, the standard streams, the pipe to the output's remover; /dev/dri and
    // the device nodes for the hardware encoders' drivers.
    // The input is read through the descriptor opened before, at each reader's own
    // offset (pread64).
    filter.allow({SCMP_SYS(openat), SCMP_SYS(close), SCMP_SYS(newfstatat), SCMP_SYS(access), SCMP_SYS(getdents64)});
    // The standard streams' open files are the host's or the shell's too. Nothing is
    // read from standard input: the job never needs it, and what is typed into the
    // terminal is for the shell. No stream is moved (a log file the host writes to
    // would be written over) or given other status flags (one made non-blocking fails
    // the host's reads and writes with EAGAIN).
    // The same holds for the host's standard error where it was set apart.
    const std::vector<SystemCallFilter::Pattern> standardInput = {{~0U, STDIN_FILENO}};
    std::vector<SystemCallFilter::Pattern> standardStreams = {
        {~0U, STDIN_FILENO}, {~0U, STDOUT_FILENO}, {~0U, STDERR_FILENO}};
    for (const int stream : rules.hostStreams) {
        if (stream >= 0) standardStreams.push_back({~0U, static_cast<std::uint32_t>(stream)});
    }
    filter.allowOutside(SCMP_SYS(read), 0, standardInput);
    filter.allowOutside(SCMP_SYS(pread64), 0, standardInput);
    filter.allowOutside(SCMP_SYS(lseek), 0, standardStreams);
    // Nor is anything written to standard input: a host may hand the job a file it
    // opened for reading and writing there, or the user's terminal while standard
    // output goes to the host. Nor is a standard stream mapped into memory, which
    // would read what the refusals above keep unread. Anonymous memory is mapped
    // whatever descriptor comes with it, as the kernel ignores it then.
    filter.allowOutside(SCMP_SYS(write), 0, standardInput);
    filter.allowOutside(SCMP_SYS(mmap), 4, standardStreams);
    filter.allowIf(SCMP_SYS(mmap), {argument(3, SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, MAP_ANONYMOUS)});
    // Descriptor flags, but never an owner or a signal for a descriptor: with them
    // the kernel itself would signal another process (the host, through the pipe it
    // reads, or the shell in the terminal's foreground) when the descriptor is ready.
    filter.allowOutside(SCMP_SYS(fcntl), 1, {{~0U, F_SETOWN}, {~0U, F_SETOWN_EX}, {~0U, F_SETSIG}, {~0U, F_SETFL}});
    filter.allowOutside(SCMP_SYS(fcntl), 0, standardStreams,
                        {argument(1, SCMP_CMP_MASKED_EQ, ~0U, F_SETFL), argument(2, SCMP_CMP_MASKED_EQ, O_ASYNC, 0)});
    // The drivers' requests to their devices (DRM, V4L2, NVIDIA's), and of a
    // terminal's only what the C library asks of its standard streams. Refused: the
    // terminal's requests ('T': its settings, window size, foreground, input, and
    // TIOCSTI and TIOCLINUX, which type into it), the console's ('K': key maps,
    // modes, fonts) and the virtual terminals' ('V' without an argument; V4L2's all
    // take one), a file's attributes ('f', 'X') and sockets' (0x89, FIOSETOWN). The
    // kernel reads the request as 32 bits: the type is bits 8 to 15, the argument's
    // size bits 16 to 29.
    filter.allowOutside(SCMP_SYS(ioctl), 1,
                        {{0xff00U, 'T' << 8}, {0xff00U, 'K' << 8}, {0x3fffff00U, 'V' << 8}, {0xff00U, 'f' << 8},
                         {0xff00U, 'X' << 8}, {0xff00U, 0x89U << 8}});
    for (const unsigned long query : std::initializer_list<unsigned long>{TCGETS, TCGETS2, TIOCGWINSZ, FIONREAD,
                                                                          FIOCLEX, FIONCLEX}) {
        filter.allowIf(SCMP_SYS(ioctl), {argument(1, SCMP_CMP_MASKED_EQ, 0xffffffffU, query)});
    }
    // Clocks, for the rare kernel that serves them as calls instead of from the vDSO.
    filter.allow({SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday)});
    // The end of the output's remover, once it has done its work.
    filter.allow({SCMP_SYS(wait4)});
    if (rules.hardware) addHardwareCalls(filter, self, standardStreams);
#ifdef QVC_SANITIZER_BUILD
    addSanitizerCalls(filter);
#endif
    return filter.load();
}

}  // namespace

int landlockVersion() {
    const long version = syscall(SYS_landlock_create_ruleset, nullptr, 0, createRulesetVersion);
    return version < 0 ? 0 : static_cast<int>(version);
}

std::vector<std::filesystem::path> runtimeFiles() {
    // The C library's allocator reads the overcommit policy the first time it trims
    // the heap of a thread's arena; it does without when refused, but need not.
    return {"/proc/sys/vm/overcommit_memory"};
}

ConfinementResult confine(const Confinement& rules) {
    ConfinementResult result;
    // Required by Landlock and seccomp for a process without privileges, and keeps
    // any set-user-ID program out of reach whatever else is missing.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return result;
    // Landlock first: the paths of its rules are opened with the capabilities the
    // job still has.
    result.filesystem = restrictFilesystem(rules);
    result.capabilities = dropCapabilities();
    result.systemCalls = filterSystemCalls(rules);
    return result;
}

bool withdrawHardwareCalls() {
    // A second filter, stacked on the first: of two verdicts the stricter holds.
    SystemCallFilter filter(SCMP_ACT_ALLOW);
    for (const int call : hardwareCalls) {
#ifdef QVC_SANITIZER_BUILD
        // The sanitizers' runtimes need these whatever the encoder.
        if (call == SCMP_SYS(nanosleep) || call == SCMP_SYS(readlink)) continue;
#endif
        filter.refuse(call, EPERM);
    }
    return filter.load();
}

}  // namespace lifecycle
