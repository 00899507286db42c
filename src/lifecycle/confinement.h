// The confinement a job puts itself in before it parses a byte of its input, so that
// a decoder taken over by a crafted file can change nothing outside the job: it can
// read the input, read and write its own output file, and little else.
//
// Three layers:
// - Landlock, as far as the running kernel has it: nothing on the filesystem may be
//   opened but the paths of the Confinement below, with the rights given there; and
//   (ABI 6 and later) no signal to, and no abstract UNIX socket of, a process outside
//   the job.
// - Capabilities: a job started with any (as root) gives up every one of them, the
//   bounding set included.
// - seccomp: a list of the system calls a job makes once it runs, some only with the
//   arguments it uses; every other call fails with EPERM (clone3 with ENOSYS, so that
//   the C library falls back to clone, whose flags the filter can see).
// All apply to the whole process for the rest of its life. Landlock binds only the
// calling thread and the threads it starts later, so confine() must run before any
// other thread exists.
#pragma once

#include <filesystem>
#include <vector>

#include "lifecycle/landlock.h"
#include "lifecycle/rules.h"
#include "lifecycle/system_calls.h"

namespace lifecycle {

// What confine() managed to set up. Without the filesystem layer (a kernel without
// Landlock) a job still runs; without the other two it must not.
struct ConfinementResult {
    bool filesystem = false;    // Landlock is in force
    bool capabilities = false;  // no capability is left
    bool systemCalls = false;   // the seccomp filter is in force
};

// The files the C library itself opens once a job runs, whatever it does.
std::vector<std::filesystem::path> runtimeFiles();

// Sets no_new_privs, restricts the filesystem, gives up every capability and then
// restricts the system calls. Paths that do not exist are left out. Never prints.
ConfinementResult confine(const Confinement& rules);

}  // namespace lifecycle
