#include "media/ffmpeg/input/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace media::ff {
namespace {

int interruptCallback(void* opaque) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(opaque);
    return cancel != nullptr && cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

// The input opened once, at start-up; set before any reading starts and never
// changed after, so the readers on other threads only ever read it.
struct HeldFile {
    std::filesystem::path path;
    int fd = -1;
};
HeldFile& heldFile() {
    static HeldFile held;
    return held;
}

// One demuxer's reading of the held descriptor. Each has its own position and reads
// with pread, so demuxers on several threads never move each other's.
struct DescriptorReader {
    int fd;
    std::int64_t position;
    const std::atomic<bool>* cancel;
};

int readDescriptor(void* opaque, std::uint8_t* buffer, int size) {
    auto* reader = static_cast<DescriptorReader*>(opaque);
    if (interruptCallback(const_cast<std::atomic<bool>*>(reader->cancel)) != 0) return AVERROR_EXIT;
    ssize_t got = 0;
    do {
        got = pread(reader->fd, buffer, static_cast<std::size_t>(size), reader->position);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return AVERROR(errno);
    if (got == 0) return AVERROR_EOF;
    reader->position += got;
    return static_cast<int>(got);
}

std::int64_t seekDescriptor(void* opaque, std::int64_t offset, int whence) {
    auto* reader = static_cast<DescriptorReader*>(opaque);
    whence &= ~AVSEEK_FORCE;
    struct stat info {};
    if (whence == AVSEEK_SIZE || whence == SEEK_END) {
        if (fstat(reader->fd, &info) != 0) return AVERROR(errno);
        if (whence == AVSEEK_SIZE) return info.st_size;
    }
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = reader->position;
    } else if (whence == SEEK_END) {
        base = info.st_size;
    } else if (whence != SEEK_SET) {
        return AVERROR(EINVAL);
    }
    if (offset < -base || offset > INT64_MAX - base) return AVERROR(EINVAL);
    reader->position = base + offset;
    return reader->position;
}

// A reader of the held descriptor from its start, with the file protocol's buffer size.
Result<IOContextPtr> readerOfHeldFile(int fd, const std::atomic<bool>* cancel) {
    constexpr int kBufferSize = 32768;
    auto* state = static_cast<DescriptorReader*>(av_malloc(sizeof(DescriptorReader)));
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    AVIOContext* io = state != nullptr && buffer != nullptr
                          ? avio_alloc_context(buffer, kBufferSize, 0, state, readDescriptor, nullptr, seekDescriptor)
                          : nullptr;
    if (io == nullptr) {
        av_free(buffer);
        av_free(state);
        return errorFromAV(AVERROR(ENOMEM), "cannot open the file");
    }
    *state = DescriptorReader{fd, 0, cancel};
    return IOContextPtr(io);
}

}  // namespace

void holdInputFile(const std::filesystem::path& path) {
    HeldFile& held = heldFile();
    if (held.fd >= 0) close(held.fd);
    held = HeldFile{};
    // A stat first: opening a pipe would wait for a writer, and opening a device may
    // do something of its own. Those are refused as sources later, by path.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return;
    }
    held = HeldFile{path, fd};
}

int checkInput(const std::filesystem::path& path) {
    const HeldFile& held = heldFile();
    if (held.fd >= 0 && held.path == path) return AVIO_FLAG_READ;
    return avio_check(fileURL(path).c_str(), AVIO_FLAG_READ);
}

Result<InputFormatPtr> openInput(const std::filesystem::path& path, const AVInputFormat* format,
                                 const std::atomic<bool>* cancel) {
    IOContextPtr reader;
    const HeldFile& held = heldFile();
    if (held.fd >= 0 && held.path == path) {
        auto made = readerOfHeldFile(held.fd, cancel);
        if (!made) return made.error();
        reader = std::move(made.value());
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) return errorFromAV(AVERROR(ENOMEM), "cannot open the file");
    if (cancel != nullptr) {
        raw->interrupt_callback.callback = interruptCallback;
        raw->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(cancel);
    }
    // A reader given here stays ours until the open succeeds.
    raw->pb = reader.get();
    // On failure avformat_open_input frees the context itself.
    const int ret = avformat_open_input(&raw, fileURL(path).c_str(), format, nullptr);
    if (ret < 0) return errorFromAV(ret);
    // From here on the context closes it (InputFormatDeleter).
    static_cast<void>(reader.release());
    return InputFormatPtr(raw);
}

std::optional<Error> probeStreams(AVFormatContext* context) {
    const int ret = avformat_find_stream_info(context, nullptr);
    if (ret < 0) return errorFromAV(ret, "cannot read the stream layout");
    return std::nullopt;
}

Result<InputFormatPtr> openProbed(const std::filesystem::path& path, const AVInputFormat* format,
                                  const std::atomic<bool>* cancel) {
    auto opened = openInput(path, format, cancel);
    if (!opened) return opened.error();
    if (auto error = probeStreams(opened.value().get())) return *error;
    return opened;
}

bool followCancel(AVFormatContext* context, const std::atomic<bool>* cancel) {
    if (context->pb == nullptr || context->pb->read_packet != readDescriptor) return false;
    static_cast<DescriptorReader*>(context->pb->opaque)->cancel = cancel;
    context->interrupt_callback.callback = cancel != nullptr ? interruptCallback : nullptr;
    context->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(cancel);
    return true;
}

}  // namespace media::ff
