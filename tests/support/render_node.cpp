/*
 * Builds the private /dev in strict order: leave the shared mount namespace, stop mount
 * propagation, mount an empty tmpfs on /dev, then create each device node; the first failing step
 * returns false and leaves earlier steps in place.
 */
#include "support/render_node.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace testing_support {

bool withPrivateRenderNode(RenderNode node) {
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Nothing mounted from here on reaches the machine's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) return false;
    struct Device {
        const char* path;
        unsigned major;
        unsigned minor;
    };
    // NotDrmDevice gives makedev(1, 3), the same numbers as /dev/null.
    const unsigned renderMajor = node == RenderNode::NoDriver ? 226 : 1;
    const unsigned renderMinor = node == RenderNode::NoDriver ? 128 : 3;
    const Device devices[] = {{"/dev/null", 1, 3},   {"/dev/zero", 1, 5},    {"/dev/full", 1, 7},
                              {"/dev/random", 1, 8}, {"/dev/urandom", 1, 9}, {"/dev/dri/renderD128", renderMajor, renderMinor}};
    // The fresh tmpfs is empty, so this directory must exist before renderD128 is created.
    if (mkdir("/dev/dri", 0755) != 0) return false;
    for (const Device& device : devices) {
        if (mknod(device.path, S_IFCHR | 0666, makedev(device.major, device.minor)) != 0) return false;
        // Whatever the umask: everyone may use them, as on a machine.
        if (chmod(device.path, 0666) != 0) return false;
    }
    return true;
}

}  // namespace testing_support
