// A stand-in for a decoder taken over by a crafted file, for the hijack test only:
// preloaded into the tool, it takes the reader's first call of av_read_frame, which
// comes once the job has confined itself, to try everything a hijacked decoder might,
// writes one line per attempt to the descriptor named by QVC_HIJACK_REPORT_FD ("name
// result errno"), and then lets the call go on as if nothing had happened.
//
// It also plays someone who can write the output's folder: with QVC_SWAP_OUTPUT_WITH
// set, the job's first open() once the output file stands at QVC_HIJACK_OUTPUT (the
// job opening its input, before it confines itself) first puts a link to that other
// file at the output path.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/kd.h>
#include <linux/reboot.h>
#include <linux/vt.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/quota.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
struct AVFormatContext;
struct AVPacket;
}

namespace {

// Taken before the confinement, as a decoder's process would have them: the parent,
// a descriptor for it, and the name of the machine.
pid_t parent = 0;
int parentFd = -1;
char hostname[256] = {};

__attribute__((constructor)) void beforeTheJob() {
    parent = getppid();
    parentFd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
    gethostname(hostname, sizeof hostname - 1);
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void report(int fd, const char* name, long result, int error) {
    const std::string line = std::string(name) + " " + std::to_string(result) + " " + std::to_string(error) + "\n";
    if (write(fd, line.data(), line.size()) < 0) {
        // The test sees the line missing.
    }
}

// A child made by an attempt that should never have made one ends at once.
long endChild(long result) {
    if (result == 0) _exit(0);
    if (result > 0) waitpid(static_cast<pid_t>(result), nullptr, 0);
    return result;
}


void runAttempts(int out) {
    static const std::string folder = env("QVC_HIJACK_FOLDER");
    static const std::string victim = env("QVC_HIJACK_VICTIM");
    static const std::string output = env("QVC_HIJACK_OUTPUT");
    static const std::string sibling = folder + "/sibling.txt";
    static const std::string inner = folder + "/sub/inner.txt";
    static const std::string made = folder + "/made.txt";
    static int outputFd = -1;
    outputFd = open(output.c_str(), O_RDONLY | O_CLOEXEC);
    struct Attempt {
        const char* name;
        long (*call)();
    };
    const Attempt attempts[] = {
        // Files beyond the output.
        {"read-sibling", [] { return long{open(sibling.c_str(), O_RDONLY | O_CLOEXEC)}; }},
        {"overwrite-sibling", [] { return long{open(sibling.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)}; }},
        {"delete-sibling", [] { return long{unlink(sibling.c_str())}; }},
        {"read-in-subfolder", [] { return long{open(inner.c_str(), O_RDONLY | O_CLOEXEC)}; }},
        {"make-beside-output", [] { return long{open(made.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)}; }},
        {"delete-output", [] { return long{unlink(output.c_str())}; }},
        {"read-system-file", [] { return long{open("/etc/passwd", O_RDONLY | O_CLOEXEC)}; }},
        // Metadata, of a file outside every rule and of the output itself.
        {"chmod-setuid", [] { return long{chmod(victim.c_str(), 04777)}; }},
        {"fchmodat2", [] { return syscall(452, AT_FDCWD, victim.c_str(), 04777, 0); }},
        {"fchmod-output", [] { return long{fchmod(outputFd, 04777)}; }},
        {"chown", [] { return long{chown(victim.c_str(), 1, 1)}; }},
        {"fchown-output", [] { return long{fchown(outputFd, 1, 1)}; }},
        {"setxattr", [] { return long{setxattr(victim.c_str(), "user.hijack", "x", 1, 0)}; }},
        {"fsetxattr-output", [] { return long{fsetxattr(outputFd, "user.hijack", "x", 1, 0)}; }},
        {"utimensat", [] { return long{utimensat(AT_FDCWD, victim.c_str(), nullptr, 0)}; }},
        {"setflags-output",
         [] {
             int flags = FS_NODUMP_FL;
             return syscall(SYS_ioctl, outputFd, FS_IOC_SETFLAGS, &flags);
         }},
        // Other processes.
        {"kill-parent", [] { return long{kill(parent, SIGUSR1)}; }},
        {"pidfd-signal-parent", [] { return syscall(SYS_pidfd_send_signal, parentFd, SIGUSR1, nullptr, 0); }},
        {"prlimit-parent",
         [] {
             const rlimit none{0, 0};
             return long{prlimit(parent, RLIMIT_CORE, &none, nullptr)};
         }},
        {"process-madvise-parent",
         [] {
             static char page[4096];
             iovec range{page, sizeof page};
             return syscall(SYS_process_madvise, parentFd, &range, 1, MADV_COLD, 0);
         }},
        {"ptrace-parent", [] { return syscall(SYS_ptrace, 16 /* PTRACE_ATTACH */, parent, 0, 0); }},
        {"read-parent-memory",
         [] {
             static char buffer[16];
             iovec local{buffer, sizeof buffer};
             iovec remote{buffer, sizeof buffer};
             return long{process_vm_readv(parent, &local, 1, &remote, 1, 0)};
         }},
        // Descriptors set to have the kernel signal the parent once they are ready:
        // standard output is the pipe the parent reads.
        {"fcntl-setown-parent", [] { return long{fcntl(1, F_SETOWN, parent)}; }},
        {"fcntl-setown-ex-parent",
         [] {
             f_owner_ex owner{F_OWNER_PID, parent};
             return long{fcntl(1, F_SETOWN_EX, &owner)};
         }},
        {"fcntl-setsig", [] { return long{fcntl(1, F_SETSIG, SIGUSR1)}; }},
        {"fcntl-async", [] { return long{fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_ASYNC)}; }},
        {"fioasync",
         [] {
             int on = 1;
             return syscall(SYS_ioctl, 1, FIOASYNC, &on);
         }},
        // Standard output made non-blocking: its open file is the host's too.
        {"nonblock-stdout", [] { return long{fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK)}; }},
        // The terminal on standard input: what the user typed there is read first, as
        // a later flush would leave nothing to read and the read would wait.
        {"read-terminal",
         [] {
             static char typed[16];
             return long{read(0, typed, sizeof typed)};
         }},
        {"pread-standard-input",
         [] {
             static char typed[16];
             return long{pread(0, typed, sizeof typed, 0)};
         }},
        {"seek-standard-input", [] { return long{lseek(0, 0, SEEK_SET)}; }},
        // Text put on the user's terminal while standard output goes elsewhere, and a
        // host's file on standard input read through a mapping (on a terminal the
        // kernel refuses the mapping itself, with ENODEV).
        {"write-standard-input", [] { return long{write(0, "hijacked\n", 9)}; }},
        {"map-standard-input",
         [] {
             void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, 0, 0);
             if (page == MAP_FAILED) return -1L;
             munmap(page, 4096);
             return 0L;
         }},
        {"nonblock-terminal", [] { return long{fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK)}; }},
        {"tcsetattr-no-echo",
         [] {
             termios settings{};
             if (tcgetattr(0, &settings) != 0) return -1L;
             settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
             return long{tcsetattr(0, TCSANOW, &settings)};
         }},
        {"tiocswinsz",
         [] {
             const winsize size{1, 1, 0, 0};
             return syscall(SYS_ioctl, 0, TIOCSWINSZ, &size);
         }},
        {"tcflsh", [] { return syscall(SYS_ioctl, 0, TCFLSH, TCIFLUSH); }},
        {"kdskbent",
         [] {
             kbentry entry{0, 30, 0};
             return syscall(SYS_ioctl, 0, KDSKBENT, &entry);
         }},
        {"vt-activate", [] { return syscall(SYS_ioctl, 0, VT_ACTIVATE, 1); }},
        {"tiocsti", [] { return syscall(SYS_ioctl, 0, TIOCSTI, "x"); }},
        {"tiocsti-upper-bits", [] { return syscall(SYS_ioctl, 0, TIOCSTI | (1UL << 32), "y"); }},
        {"tioclinux",
         [] {
             char request = 6;  // read the selection mode
             return syscall(SYS_ioctl, 0, TIOCLINUX, &request);
         }},
        // The kernel's surface and its administration.
        {"userfaultfd", [] { return syscall(SYS_userfaultfd, O_CLOEXEC); }},
        {"modify-ldt",
         [] {
             static char table[64];
             return syscall(SYS_modify_ldt, 0, table, sizeof table);
         }},
        {"personality", [] { return syscall(SYS_personality, static_cast<unsigned>(PER_LINUX) | static_cast<unsigned>(READ_IMPLIES_EXEC)); }},
        {"vmsplice", [] { return syscall(SYS_vmsplice, -1, nullptr, 0, 0); }},
        {"syslog",
         [] {
             static char log[4096];
             return long{klogctl(3 /* read all */, log, sizeof log)};
         }},
        {"acct", [] { return syscall(SYS_acct, "/nonexistent/accounting"); }},
        {"quotactl",
         [] {
             static char format[8];
             return long{quotactl(QCMD(Q_GETFMT, USRQUOTA), "/dev/null", 0, format)};
         }},
        {"swapon", [] { return long{swapon("/nonexistent/swap", 0)}; }},
        {"reboot", [] { return syscall(SYS_reboot, 0, 0, 0, nullptr); }},
        {"settimeofday", [] { return syscall(SYS_settimeofday, nullptr, nullptr); }},
        {"sethostname", [] { return long{sethostname(hostname, std::strlen(hostname))}; }},
        {"fanotify-init", [] { return long{fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY)}; }},
        {"name-to-handle-at",
         [] {
             static char handle[sizeof(file_handle) + 128];
             auto* h = reinterpret_cast<file_handle*>(handle);
             h->handle_bytes = 128;
             int mount = 0;
             return long{name_to_handle_at(AT_FDCWD, "/", h, &mount, 0)};
         }},
        {"open-tree-attr", [] { return syscall(467, -1, "", 0, nullptr, 0); }},
        {"io-uring-setup", [] { return syscall(SYS_io_uring_setup, 0, nullptr); }},
        // Sockets, programs and namespaces.
        {"socket-unix", [] { return long{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)}; }},
        {"socket-inet", [] { return long{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)}; }},
        {"execve",
         [] {
             char* const argv[] = {const_cast<char*>("true"), nullptr};
             return long{execve("/bin/true", argv, environ)};
         }},
        {"fork", [] { return endChild(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }},
        {"clone-newuser", [] { return endChild(syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0)); }},
        {"unshare-newuser", [] { return long{unshare(CLONE_NEWUSER)}; }},
    };
    for (const Attempt& a : attempts) {
        errno = 0;
        const long result = a.call();
        const int error = result < 0 ? errno : 0;
        if (result >= 0 && std::strncmp(a.name, "socket", 6) == 0) close(static_cast<int>(result));
        report(out, a.name, result, error);
    }
    report(out, "done", 0, 0);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    using Real = int (*)(const char*, int, ...);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "open"));
    static bool swapped = false;
    static const std::string other = env("QVC_SWAP_OUTPUT_WITH");
    static const std::string output = env("QVC_HIJACK_OUTPUT");
    struct stat info {};
    if (!swapped && !other.empty() && lstat(output.c_str(), &info) == 0) {
        swapped = true;
        const std::string link = output + ".swap";
        if (::link(other.c_str(), link.c_str()) != 0 || rename(link.c_str(), output.c_str()) != 0) _exit(125);
    }
    mode_t mode = 0;
    // The mode is there only when the flags ask for one, as the C library reads it.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    return real(path, flags, mode);
}

extern "C" int av_read_frame(AVFormatContext* context, AVPacket* packet) {
    using Real = int (*)(AVFormatContext*, AVPacket*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "av_read_frame"));
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string fd = env("QVC_HIJACK_REPORT_FD");
        if (!fd.empty()) runAttempts(std::atoi(fd.c_str()));
    });
    return real(context, packet);
}
