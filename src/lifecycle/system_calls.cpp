// The confinement's system-call filter (seccomp): what a job calls, some calls only
// with the arguments it uses, and what the hardware encoders' drivers call besides.
#include "lifecycle/system_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <asm/termbits.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace lifecycle {
namespace {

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
// The calls allowed whatever their arguments, and those allowed only with the
// arguments below; withdrawHardwareCalls() refuses both again.
constexpr int plainHardwareCalls[] = {
    SCMP_SYS(poll),   SCMP_SYS(ppoll),     SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(uname),
    SCMP_SYS(sysinfo), SCMP_SYS(getuid),   SCMP_SYS(geteuid),  SCMP_SYS(getgid),     SCMP_SYS(getegid),
    SCMP_SYS(getresuid), SCMP_SYS(getresgid), SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep)};
constexpr int checkedHardwareCalls[] = {SCMP_SYS(sched_setaffinity), SCMP_SYS(memfd_create), SCMP_SYS(ftruncate),
                                        SCMP_SYS(seccomp)};

void addHardwareCalls(SystemCallFilter& filter, scmp_datum_t self,
                      const std::vector<SystemCallFilter::Pattern>& hostStreams) {
    for (const int call : plainHardwareCalls) filter.allow({call});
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

}  // namespace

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

bool withdrawHardwareCalls() {
    // A second filter, stacked on the first: of two verdicts the stricter holds.
    SystemCallFilter filter(SCMP_ACT_ALLOW);
    const auto refuse = [&filter](int call) {
#ifdef QVC_SANITIZER_BUILD
        // The sanitizers' runtimes need these whatever the encoder.
        if (call == SCMP_SYS(nanosleep) || call == SCMP_SYS(readlink)) return;
#endif
        filter.refuse(call, EPERM);
    };
    for (const int call : plainHardwareCalls) refuse(call);
    for (const int call : checkedHardwareCalls) refuse(call);
    return filter.load();
}

}  // namespace lifecycle
