#include "lifecycle/lifecycle.h"

#include <pthread.h>
#include <signal.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#ifdef QVC_LEAK_CHECK_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif

namespace lifecycle {
namespace {

// Written once by the main flow, read by the signal thread at any moment.
std::mutex stateMutex;
std::optional<std::filesystem::path> outputPath;
media::AssetReaderPtr activeReader;
media::AssetWriterPtr activeWriter;

std::atomic<bool> exitClaimed{false};

// Held by the main flow while it creates the output file, and by the signal thread
// from the removal of the output until the process has ended.
std::mutex creationMutex;

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// _exit skips the leak check that a leak-checking build runs at exit; run it here
// instead, so that a leak ends the process with the sanitizer's status. Not on a
// signal: a job stopped half way still holds all it uses.
void checkLeaks() {
#ifdef QVC_LEAK_CHECK_AT_EXIT
    __lsan_do_leak_check();
#endif
}

// The output's remover: a process apart from the job, so that the job itself needs
// no right to delete anything. -1 while there is none (the job deletes the output
// itself, as before the confinement), its pid while it runs, 0 once it has been told
// what to do.
std::mutex removerMutex;
pid_t removerPid = -1;
int removerPipe = -1;
// The output file as made, until the confinement has taken its rule from it. Only
// the main flow touches it, before any other thread exists.
int createdOutput = -1;
constexpr char keepByte = 'k';

// The remover's whole life: it waits for one byte from the job, or for the end of the
// pipe when the job has ended, and unless told to keep the file deletes it, if the
// file at that name is still the one created. It prints nothing, and ignores the
// signals a terminal sends to the whole group, so that an interrupted job's output
// is still removed.
[[noreturn]] void runRemover(int pipe, int folder, const std::string& name, const struct stat& created) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // Nothing of the job's descriptors stays open here, the standard streams
    // included: a host waiting for the end of the job's output must not wait for us.
    dup2(pipe, 0);
    dup2(folder, 1);
    close_range(2, ~0U, 0);
    pipe = 0;
    folder = 1;
    char message = 0;
    ssize_t got = 0;
    while ((got = read(pipe, &message, 1)) < 0 && errno == EINTR) {
    }
    if (got == 1 && message == keepByte) _exit(0);
    struct stat now {};
    if (fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
        now.st_dev == created.st_dev && now.st_ino == created.st_ino) {
        unlinkat(folder, name.c_str(), 0);
    }
    _exit(0);
}

void waitForSignals() {
    pthread_setname_np(pthread_self(), "signals");
    const sigset_t set = terminationSignals();
    int received = 0;
    // sigwait only fails on an invalid set; keep waiting whatever it answers.
    while (sigwait(&set, &received) != 0) {
    }
    handleSignal();
}

}  // namespace

void setOutputURL(const std::filesystem::path& url) {
    std::lock_guard lock(stateMutex);
    outputPath = url;
}

std::optional<std::filesystem::path> outputURL() {
    std::lock_guard lock(stateMutex);
    return outputPath;
}

void setActiveReader(media::AssetReaderPtr reader) {
    std::lock_guard lock(stateMutex);
    activeReader = std::move(reader);
}

void setActiveWriter(media::AssetWriterPtr writer) {
    std::lock_guard lock(stateMutex);
    activeWriter = std::move(writer);
}

void removeOutput() {
    {
        std::lock_guard lock(removerMutex);
        if (removerPid > 0) {
            // Any byte but the one that keeps the file asks for its removal; the
            // remover ends once it is done.
            const char remove = 'r';
            while (write(removerPipe, &remove, 1) < 0 && errno == EINTR) {
            }
            int status = 0;
            while (waitpid(removerPid, &status, 0) < 0 && errno == EINTR) {
            }
            removerPid = 0;
            return;
        }
        if (removerPid == 0) return;
    }
    const auto url = outputURL();
    if (!url) return;
    struct stat info {};
    if (lstat(url->c_str(), &info) != 0) return;
    // A directory at the output path is never ours to delete.
    if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) unlink(url->c_str());
}

void startOutputRemover() {
    const auto url = outputURL();
    if (!url) return;
    // The folder stays the one the file was made in even if the path is renamed.
    const int folder = open(url->parent_path().empty() ? "." : url->parent_path().c_str(),
                            O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    const std::string name = url->filename();
    const int file = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    struct stat created {};
    int fds[2] = {-1, -1};
    if (file < 0 || fstat(file, &created) != 0 || pipe2(fds, O_CLOEXEC) != 0) {
        if (file >= 0) {
            unlinkat(folder, name.c_str(), 0);
            close(file);
        }
        close(folder);
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[1]);
        runRemover(fds[0], folder, name, created);
    }
    close(fds[0]);
    if (child < 0) {
        close(fds[1]);
        unlinkat(folder, name.c_str(), 0);
        close(file);
        close(folder);
        return;
    }
    close(folder);
    createdOutput = file;
    std::lock_guard lock(removerMutex);
    removerPid = child;
    removerPipe = fds[1];
}

int createdOutputFile() { return createdOutput; }

void closeCreatedOutputFile() {
    if (createdOutput >= 0) close(createdOutput);
    createdOutput = -1;
}

void keepOutput() {
    std::lock_guard lock(removerMutex);
    if (removerPid <= 0) return;
    const char keep = keepByte;
    while (write(removerPipe, &keep, 1) < 0 && errno == EINTR) {
    }
    close(removerPipe);
    // The remover ends as soon as it reads the byte; waited for here, it is gone when
    // the job is, and never left for the host (or whoever inherits orphans) to reap.
    int status = 0;
    while (waitpid(removerPid, &status, 0) < 0 && errno == EINTR) {
    }
    removerPid = 0;
}

std::unique_lock<std::mutex> holdOutputCreation() { return std::unique_lock(creationMutex); }

void holdTerminationSignals() {
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void installSignalHandling() {
    // A host that closes its end of a pipe must not kill the job half way through
    // with the output left behind: a failed write is simply dropped.
    signal(SIGPIPE, SIG_IGN);

    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(waitForSignals).detach();
}

void handleSignal() {
    claimExit();
    media::AssetReaderPtr reader;
    media::AssetWriterPtr writer;
    {
        std::lock_guard lock(stateMutex);
        reader = activeReader;
        writer = activeWriter;
    }
    if (reader) reader->cancelReading();
    if (writer) writer->cancelWriting();
    // Never released: a file being created now is there to be removed once creation
    // is over, and no file can come into being after the removal.
    creationMutex.lock();
    removeOutput();
    // Nothing is printed on this path, and every progress line was flushed when it
    // was written: flushing here could only block behind a pump stuck writing to a
    // host that stopped reading.
    _exit(143);
}

void claimExit() {
    if (!exitClaimed.exchange(true)) return;
    // Someone else is ending the process; wait here until it has.
    std::mutex never;
    std::condition_variable forever;
    std::unique_lock lock(never);
    forever.wait(lock, [] { return false; });
}

void endProcess(int status) {
    std::fflush(stdout);
    checkLeaks();
    _exit(status);
}

}  // namespace lifecycle
