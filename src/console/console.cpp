#include "console/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "lifecycle/lifecycle.h"

namespace console {
namespace {

// All bytes in one write request; a signal or a short write only makes us go on
// with the rest. Any other failure is dropped: the protocol has nowhere to report it.
void writeAll(int fd, const std::string& bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

// The host's standard error: descriptor 2 until setAsideStandardError() moves it.
// Set before any thread starts.
int standardError = STDERR_FILENO;

}  // namespace

int setAsideStandardError() {
    const int kept = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (kept < 0) return -1;
    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0 || dup2(sink, STDERR_FILENO) < 0) {
        if (sink >= 0) close(sink);
        close(kept);
        return -1;
    }
    close(sink);
    standardError = kept;
    return kept;
}

void keepStandardStreamsOpen() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The ones below are open by now, so open() takes this number, the lowest free.
        open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
}

void stderrLine(std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        if (c == '\n') c = ' ';
    }
    line += '\n';
    writeAll(standardError, line);
}

void die(std::string_view text, int code) {
    lifecycle::claimExit();
    lifecycle::removeOutput();
    stderrLine(text);
    lifecycle::endProcess(code);
}

std::string describe(const media::Error& error) {
    std::string text = error.localizedDescription + " [" + error.domain + " " + std::to_string(error.code);
    if (const media::Error* underlying = error.underlyingError()) {
        text += " / " + underlying->domain + " " + std::to_string(underlying->code);
    }
    return text + "]";
}

void writeProgressLine(std::int64_t percent) {
    std::fprintf(stdout, "PROGRESS %lld\n", static_cast<long long>(percent));
    std::fflush(stdout);
}

void writeEncoderLine(std::string_view mode) {
    writeAll(STDOUT_FILENO, "ENCODER " + std::string(mode) + "\n");
}

}  // namespace console
