#include "media/ffmpeg/encoding/hardware_devices.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <xf86drm.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>

extern "C" {
#include <libavutil/hwcontext.h>
}

namespace media::ff {
namespace {

// What was prepared, written once before any thread starts and read by the encoder
// threads after.
struct Prepared {
    std::optional<PreparedRenderNode> renderNode;
    bool v4l2Encoder = false;
    bool nvidia = false;
};

Prepared& prepared() {
    static Prepared state;
    return state;
}

// Device nodes in dir whose names start with prefix, in name order.
std::vector<std::filesystem::path> deviceNodes(const char* dir, const char* prefix) {
    std::vector<std::filesystem::path> nodes;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().rfind(prefix, 0) == 0) nodes.push_back(it->path());
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

bool isThere(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// The folder the FFmpeg libraries were loaded from: the machine's library folder,
// where the drivers' own libraries and libva's driver folder are too.
std::filesystem::path libraryFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&av_hwdevice_ctx_create), &info) == 0 || info.dli_fname == nullptr) return {};
    std::error_code error;
    const auto library = std::filesystem::canonical(info.dli_fname, error);
    return error ? std::filesystem::path() : library.parent_path();
}

// The sysfs folders of a character device node, as their real paths (a filesystem
// rule holds for the folder a link leads to, not for the link): the node's own, and
// its device's, where libdrm reads the bus, vendor and device numbers.
std::vector<std::filesystem::path> sysfsFolders(const std::filesystem::path& node) {
    struct stat info {};
    if (stat(node.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return {};
    const std::filesystem::path folder =
        "/sys/dev/char/" + std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
    std::vector<std::filesystem::path> folders;
    for (const auto& path : {folder, folder / "device"}) {
        std::error_code error;
        const auto real = std::filesystem::canonical(path, error);
        if (!error) folders.push_back(real);
    }
    return folders;
}

// The kernel's name for the driver behind a DRM descriptor, as libva asks for it.
std::string drmDriverName(int descriptor) {
    drmVersionPtr version = drmGetVersion(descriptor);
    if (version == nullptr) return {};
    std::string name = version->name != nullptr ? version->name : "";
    drmFreeVersion(version);
    return name;
}

// Whether a V4L2 node is a memory-to-memory device whose output side gives H.264: a
// camera or a decoder does not qualify, and is not handed to the job.
bool isH264Encoder(const std::filesystem::path& node) {
    const int descriptor = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return false;
    bool encoder = false;
    v4l2_capability capability{};
    if (ioctl(descriptor, VIDIOC_QUERYCAP, &capability) == 0) {
        const std::uint32_t caps =
            (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? capability.device_caps : capability.capabilities;
        const bool planes = (caps & V4L2_CAP_VIDEO_M2M_MPLANE) != 0;
        if (planes || (caps & V4L2_CAP_VIDEO_M2M) != 0) {
            v4l2_fmtdesc format{};
            format.type = planes ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
            // A driver lists a few formats; a bound keeps a faulty one from looping.
            for (format.index = 0; !encoder && format.index < 64; ++format.index) {
                if (ioctl(descriptor, VIDIOC_ENUM_FMT, &format) != 0) break;
                encoder = format.pixelformat == V4L2_PIX_FMT_H264;
            }
        }
    }
    close(descriptor);
    return encoder;
}

// libva reads its variables only when the process is not set-user-ID.
const char* libvaVariable(const char* name) { return geteuid() == getuid() ? std::getenv(name) : nullptr; }

// Loads a library for good, with everything it needs, resolving every symbol now:
// nothing is left to look up or open once the job is confined.
bool loadForGood(const char* file, int flags = 0) {
    return dlopen(file, RTLD_NOW | RTLD_NODELETE | flags) != nullptr;
}

}  // namespace

std::vector<std::string> vaapiDriverNames(const std::string& drm) {
    if (const char* name = libvaVariable("LIBVA_DRIVER_NAME"); name != nullptr && *name != '\0') return {name};
    // libva's table of kernel drivers and the VA-API drivers for them.
    static const std::pair<const char*, const char*> table[] = {
        {"i915", "iHD"},         {"i915", "i965"},         {"pvrsrvkm", "pvr"},       {"radeon", "r600"},
        {"radeon", "radeonsi"}, {"amdgpu", "radeonsi"}, {"nvidia-drm", "nvidia"},
    };
    std::vector<std::string> names;
    for (const auto& [kernel, driver] : table) {
        if (drm == kernel) names.emplace_back(driver);
    }
    if (names.empty() && !drm.empty()) names.push_back(drm);
    return names;
}

std::vector<std::filesystem::path> vaapiDriverFolders() {
    std::vector<std::filesystem::path> folders;
    if (const char* paths = libvaVariable("LIBVA_DRIVERS_PATH")) {
        const std::string list = paths;
        for (std::size_t start = 0, end = 0; start <= list.size(); start = end + 1) {
            end = std::min(list.find(':', start), list.size());
            if (end > start) folders.emplace_back(list.substr(start, end - start));
        }
        return folders;
    }
    const std::filesystem::path libraries = libraryFolder();
    if (!libraries.empty()) folders.push_back(libraries / "dri");
    return folders;
}

std::vector<std::filesystem::path> loadVaapiDrivers(const std::vector<std::string>& names,
                                                    const std::vector<std::filesystem::path>& folders) {
    std::vector<std::filesystem::path> loaded;
    for (const std::string& name : names) {
        for (const auto& folder : folders) {
            // The very path libva opens, with its flags: it then finds the library
            // loaded under that name.
            const std::filesystem::path driver = folder.string() + "/" + name + "_drv_video.so";
            if (!isThere(driver)) continue;
            if (loadForGood(driver.c_str(), RTLD_GLOBAL)) loaded.push_back(driver);
            break;
        }
    }
    return loaded;
}

HardwareAccess prepareHardwareEncoders() {
    HardwareAccess access;
    Prepared& state = prepared();
    const std::filesystem::path libraries = libraryFolder();
    const auto addSysfs = [&access](const std::filesystem::path& node) {
        for (auto& folder : sysfsFolders(node)) access.readable.push_back(std::move(folder));
    };

    // VA-API and Quick Sync: the first render node that opens, kept open for the
    // device; the VA-API driver for it, and the Quick Sync runtime, loaded now.
    for (const auto& node : deviceNodes("/dev/dri", "renderD")) {
        const int descriptor = open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (descriptor < 0) continue;
        state.renderNode = PreparedRenderNode{node, descriptor, drmDriverName(descriptor)};
        access.listable.emplace_back("/dev/dri");
        access.devices.push_back(node);
        addSysfs(node);
        const auto folders = vaapiDriverFolders();
        access.readable.insert(access.readable.end(), folders.begin(), folders.end());
        loadVaapiDrivers(vaapiDriverNames(state.renderNode->driver), folders);
        for (const char* runtime : {"libmfxhw64.so.1", "libmfx-gen.so.1.2"}) {
            loadForGood(runtime);
            if (!libraries.empty()) access.readable.push_back(libraries / runtime);
        }
        if (!libraries.empty()) access.readable.push_back(libraries / "mfx");
        break;
    }

    // NVENC: the CUDA and encoder libraries loaded now; the driver opens its nodes and
    // reads its parameters itself.
    if (isThere("/dev/nvidiactl")) {
        state.nvidia = true;
        for (const char* library : {"libcuda.so.1", "libnvidia-encode.so.1"}) {
            loadForGood(library);
            if (!libraries.empty()) access.readable.push_back(libraries / library);
        }
        const auto nodes = deviceNodes("/dev", "nvidia");
        access.devices.insert(access.devices.end(), nodes.begin(), nodes.end());
        access.readable.emplace_back("/proc/driver/nvidia");
    }

    // V4L2: only the nodes that encode H.264; the encoder finds them by listing /dev.
    for (const auto& node : deviceNodes("/dev", "video")) {
        if (!isH264Encoder(node)) continue;
        state.v4l2Encoder = true;
        access.devices.push_back(node);
        addSysfs(node);
    }
    if (state.v4l2Encoder) access.listable.emplace_back("/dev");

    // Libraries loaded by name from here on are looked up in the loader's cache.
    if (!access.devices.empty()) access.readable.emplace_back("/etc/ld.so.cache");
    return access;
}

PreparedRenderNode* takeRenderNode() {
    auto& node = prepared().renderNode;
    return node && node->descriptor >= 0 ? &*node : nullptr;
}

bool hasV4l2Encoder() { return prepared().v4l2Encoder; }

bool hasNvidiaDevice() { return prepared().nvidia; }

}  // namespace media::ff
