#include "lifecycle/confinement.h"

#include <errno.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lifecycle/landlock.h"
#include "lifecycle/system_calls.h"

namespace lifecycle {
namespace {

// Gives up every capability: the bounding set (which needs CAP_SETPCAP, so it goes
// first), the ambient set, then the effective, permitted and inheritable sets. Does
// nothing for a process that has none; false when one is left.
bool dropCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, sets) != 0) return false;
    bool any = false;
    for (const auto& set : sets) any = any || set.effective != 0 || set.permitted != 0 || set.inheritable != 0;
    for (int cap = 0; !any && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) >= 0; ++cap) {
        any = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1;
    }
    if (!any) return true;
    // The bounding set is read until the kernel says the number is past its last
    // capability.
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return false;
    for (auto& set : sets) set = {};
    header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, sets) == 0;
}

}  // namespace

std::vector<std::filesystem::path> runtimeFiles() {
    // The C library's allocator reads the overcommit policy the first time it trims
    // the heap of a thread's arena; it does without when refused, but need not.
    return {"/proc/sys/vm/overcommit_memory"};
}

ConfinementResult confine(const Confinement& rules) {
    ConfinementResult result;
    // Required by Landlock and seccomp for a process without privileges, and keeps
    // any set-user-ID program out of reach whatever else is missing.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return result;
    // Landlock first: the paths of its rules are opened with the capabilities the
    // job still has.
    result.filesystem = restrictFilesystem(rules);
    result.capabilities = dropCapabilities();
    result.systemCalls = filterSystemCalls(rules);
    return result;
}

}  // namespace lifecycle
