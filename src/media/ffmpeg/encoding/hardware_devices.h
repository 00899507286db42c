// The hardware encoders' devices and drivers, made ready before the job confines
// itself: once it has, a driver can neither open the libraries it needs from the
// machine's library folder nor find its device the way it would unconfined. What is
// prepared here stays for the life of the process; hardware_encoders.cpp builds the
// encoders' devices from it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "media/framework.h"

namespace media::ff {

// Opens the render nodes (and keeps their descriptors), loads the VA-API driver libva
// would choose for each and the Quick Sync and NVIDIA runtimes that are installed,
// finds the V4L2 nodes that are H.264 encoders, and returns what the encoders will
// still open once confined. Starts no thread. Call once, before the confinement.
HardwareAccess prepareHardwareEncoders();

// A render node opened by prepareHardwareEncoders().
struct PreparedRenderNode {
    std::filesystem::path path;
    // Open for reading and writing; handed over to whoever takes it (-1 then).
    int descriptor = -1;
    // The kernel's name for its driver ("i915", "amdgpu"), empty when it has none.
    std::string driver;
};

// The render node prepared first, for the one VA-API device; its descriptor is the
// caller's from now on. Null once taken, or when none could be opened.
PreparedRenderNode* takeRenderNode();

// Whether a V4L2 node that encodes H.264 was found.
bool hasV4l2Encoder();

// Whether NVIDIA's control node was there, and its libraries loaded.
bool hasNvidiaDevice();

// The VA-API drivers libva would try for a render node whose kernel driver is named
// drm, in its order: LIBVA_DRIVER_NAME when set (and the process is not set-user-ID),
// else libva's own table, else the kernel driver's name itself.
std::vector<std::string> vaapiDriverNames(const std::string& drm);

// The folders libva looks for drivers in: LIBVA_DRIVERS_PATH's, else its default.
std::vector<std::filesystem::path> vaapiDriverFolders();

// Loads, from the first folder that has it, each named VA-API driver with the
// libraries it needs, so that libva later finds them loaded; returns the files
// loaded.
std::vector<std::filesystem::path> loadVaapiDrivers(const std::vector<std::string>& names,
                                                    const std::vector<std::filesystem::path>& folders);

}  // namespace media::ff
