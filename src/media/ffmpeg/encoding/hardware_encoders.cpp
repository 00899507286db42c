// Hardware H.264 encoders. One counts as present only once its device has been
// created, the encoder opened with the job's settings and a test picture encoded: a
// compiled-in encoder whose driver or device is missing is not present. Each kind is
// skipped at once when nothing was prepared for it before the confinement
// (hardware_devices.h), so probing is quick and prints nothing on a machine without
// hardware.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_drm.h>
#include <libavutil/opt.h>
}

#include "media/ffmpeg/encoding/hardware_devices.h"
#include "media/ffmpeg/encoding/video_encoder.h"

namespace media::ff {
namespace {

std::atomic<bool> opened{false};

// A new reference to the process's device of this type, made by create on first use;
// null when it cannot be made. The answer does not change while the process runs, so
// a failure is not retried.
BufferRefPtr sharedDevice(AVHWDeviceType type, const std::function<AVBufferRef*()>& create) {
    static std::mutex mutex;
    static std::map<AVHWDeviceType, BufferRefPtr> devices;  // null: creation failed
    std::lock_guard<std::mutex> lock(mutex);
    auto it = devices.find(type);
    if (it == devices.end()) it = devices.emplace(type, BufferRefPtr(create())).first;
    return BufferRefPtr(it->second ? av_buffer_ref(it->second.get()) : nullptr);
}

// The DRM device of the render node opened before the confinement (it cannot be
// opened by its path now), which owns the descriptor from then on.
BufferRefPtr renderNodeDevice() {
    PreparedRenderNode* node = takeRenderNode();
    if (node == nullptr) return nullptr;
    BufferRefPtr device(av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_DRM));
    if (!device) return nullptr;
    auto* context = reinterpret_cast<AVHWDeviceContext*>(device->data);
    static_cast<AVDRMDeviceContext*>(context->hwctx)->fd = node->descriptor;
    node->descriptor = -1;
    context->free = [](AVHWDeviceContext* self) { close(static_cast<AVDRMDeviceContext*>(self->hwctx)->fd); };
    if (av_hwdevice_ctx_init(device.get()) < 0) return nullptr;
    return device;
}

// A device of type derived from another, or null.
AVBufferRef* derivedDevice(AVHWDeviceType type, const BufferRefPtr& from) {
    AVBufferRef* device = nullptr;
    if (!from || av_hwdevice_ctx_create_derived(&device, type, from.get(), 0) < 0) return nullptr;
    return device;
}

// VA-API on the render node; Quick Sync on top of it.
BufferRefPtr vaapiDevice() {
    return sharedDevice(AV_HWDEVICE_TYPE_VAAPI, [] { return derivedDevice(AV_HWDEVICE_TYPE_VAAPI, renderNodeDevice()); });
}

CodecContextPtr allocate(const char* encoderName, const AVCodec*& codec) {
    codec = avcodec_find_encoder_by_name(encoderName);
    if (codec == nullptr) return nullptr;
    return CodecContextPtr(avcodec_alloc_context3(codec));
}

Result<OpenedVideoEncoder> openVaapi(const VideoConfig& config) {
    BufferRefPtr device = vaapiDevice();
    if (!device) return mediaError("the VAAPI device cannot be created");

    const AVCodec* codec = nullptr;
    CodecContextPtr context = allocate("h264_vaapi", codec);
    if (!context) return mediaError("no VAAPI H.264 encoder");
    configureVideoContext(context.get(), config);
    context->pix_fmt = AV_PIX_FMT_VAAPI;

    // The encoder reads surfaces: each NV12 picture is uploaded into one of these.
    BufferRefPtr frames(av_hwframe_ctx_alloc(device.get()));
    if (!frames) return mediaError("cannot allocate VAAPI surfaces");
    auto* surfaces = reinterpret_cast<AVHWFramesContext*>(frames->data);
    surfaces->format = AV_PIX_FMT_VAAPI;
    surfaces->sw_format = AV_PIX_FMT_NV12;
    surfaces->width = config.width;
    surfaces->height = config.height;
    surfaces->initial_pool_size = 32;
    int ret = av_hwframe_ctx_init(frames.get());
    if (ret < 0) return errorFromAV(ret, "cannot allocate VAAPI surfaces");
    context->hw_frames_ctx = av_buffer_ref(frames.get());
    if (context->hw_frames_ctx == nullptr) return errorFromAV(AVERROR(ENOMEM));

    // Variable bit rate around the average: the driver's nearest to single-pass ABR.
    ret = av_opt_set(context->priv_data, "rc_mode", "VBR", 0);
    if (ret >= 0) ret = avcodec_open2(context.get(), codec, nullptr);
    if (ret < 0) return errorFromAV(ret, "cannot open the VAAPI H.264 encoder");
    return OpenedVideoEncoder{std::move(context), std::move(frames)};
}

// Encoders that read NV12 pictures from memory and need no device of ours, or take
// one as a hint.
Result<OpenedVideoEncoder> openMemoryInput(const char* encoderName, BufferRefPtr device,
                                           const std::vector<std::pair<const char*, const char*>>& options,
                                           const VideoConfig& config) {
    const AVCodec* codec = nullptr;
    CodecContextPtr context = allocate(encoderName, codec);
    if (!context) return mediaError(std::string("no encoder ") + encoderName);
    configureVideoContext(context.get(), config);
    context->pix_fmt = AV_PIX_FMT_NV12;
    if (device) {
        context->hw_device_ctx = av_buffer_ref(device.get());
        if (context->hw_device_ctx == nullptr) return errorFromAV(AVERROR(ENOMEM));
    }
    int ret = 0;
    for (const auto& [name, value] : options) {
        if (ret >= 0) ret = av_opt_set(context->priv_data, name, value, 0);
    }
    if (ret >= 0) ret = avcodec_open2(context.get(), codec, nullptr);
    if (ret < 0) return errorFromAV(ret, std::string("cannot open ") + encoderName);
    return OpenedVideoEncoder{std::move(context), nullptr};
}

Result<OpenedVideoEncoder> openNvenc(const VideoConfig& config) {
    if (!hasNvidiaDevice()) return mediaError("no NVIDIA device");
    BufferRefPtr device = sharedDevice(AV_HWDEVICE_TYPE_CUDA, [] {
        AVBufferRef* cuda = nullptr;
        return av_hwdevice_ctx_create(&cuda, AV_HWDEVICE_TYPE_CUDA, nullptr, nullptr, 0) < 0 ? nullptr : cuda;
    });
    if (!device) return mediaError("the CUDA device cannot be created");
    return openMemoryInput("h264_nvenc", std::move(device), {{"rc", "vbr"}, {"profile", "high"}}, config);
}

Result<OpenedVideoEncoder> openQsv(const VideoConfig& config) {
    BufferRefPtr vaapi = vaapiDevice();
    if (!vaapi) return mediaError("no Quick Sync device");
    BufferRefPtr device = sharedDevice(AV_HWDEVICE_TYPE_QSV, [&vaapi] { return derivedDevice(AV_HWDEVICE_TYPE_QSV, vaapi); });
    if (!device) return mediaError("the Quick Sync device cannot be created");
    return openMemoryInput("h264_qsv", std::move(device), {}, config);
}

Result<OpenedVideoEncoder> openV4l2(const VideoConfig& config) {
    // The encoder finds its memory-to-memory device among the video nodes itself.
    if (!hasV4l2Encoder()) return mediaError("no V4L2 H.264 encoder");
    return openMemoryInput("h264_v4l2m2m", nullptr, {}, config);
}

// Encodes one grey picture and drains the encoder: true when a packet came out.
bool encodesTestPicture(OpenedVideoEncoder& encoder, const VideoConfig& config) {
    FramePtr picture = makeFrame();
    PacketPtr packet = makePacket();
    if (!picture || !packet) return false;
    picture->format = AV_PIX_FMT_NV12;
    picture->width = config.width;
    picture->height = config.height;
    if (av_frame_get_buffer(picture.get(), 0) < 0) return false;
    for (int plane = 0; plane < 2; ++plane) {
        const int rows = plane == 0 ? config.height : config.height / 2;
        for (int y = 0; y < rows; ++y) {
            std::fill_n(picture->data[plane] + static_cast<std::ptrdiff_t>(y) * picture->linesize[plane],
                        config.width, std::uint8_t{128});
        }
    }
    int packets = 0;
    const PacketSink count = [&packets](AVPacket*) -> std::optional<Error> {
        ++packets;
        return std::nullopt;
    };
    if (encodePicture(encoder, picture.get(), 0, packet.get(), count)) return false;
    if (encodePicture(encoder, nullptr, 0, packet.get(), count)) return false;
    return packets > 0;
}

}  // namespace

Result<OpenedVideoEncoder> openHardwareVideoEncoder(const VideoConfig& config) {
    using Opener = Result<OpenedVideoEncoder> (*)(const VideoConfig&);
    const Opener openers[] = {openVaapi, openNvenc, openQsv, openV4l2};
    for (Opener open : openers) {
        auto probe = open(config);
        if (!probe || !encodesTestPicture(probe.value(), config)) continue;
        // The probe's encoder has been flushed; the job gets a fresh one.
        auto encoder = open(config);
        if (encoder) {
            opened = true;
            return encoder;
        }
    }
    return mediaError("no hardware H.264 encoder is available");
}

bool hardwareEncoderOpened() { return opened; }

}  // namespace media::ff
