// What a confined job may still touch: the rules confine() puts in place.
#pragma once

#include <filesystem>
#include <vector>

namespace lifecycle {

struct Confinement {
    // Read only.
    std::filesystem::path input;
    // The output file, made by now and held open by this descriptor (or -1, for no
    // output file): it may be read, written and truncated; nothing else in its folder
    // may be touched. The rule is the file's own, not its path's.
    int output = -1;
    // Files (or folders, with everything beneath) that may be read.
    std::vector<std::filesystem::path> readable;
    // Folders that may be listed, not read.
    std::vector<std::filesystem::path> listable;
    // Device nodes that may be opened for reading and writing and take ioctls.
    std::vector<std::filesystem::path> devices;
    // Descriptors of the host's besides 0, 1 and 2 (its standard error, set apart from
    // what drivers write): guarded as the standard streams are.
    std::vector<int> hostStreams;
    // A hardware encoder may be tried: the calls its drivers make at their start and
    // per picture are allowed too, until withdrawHardwareCalls().
    bool hardware = false;
};

}  // namespace lifecycle
