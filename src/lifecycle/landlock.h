// The confinement's filesystem layer (Landlock), for confine().
#pragma once

#include "lifecycle/rules.h"

namespace lifecycle {

// Restricts the filesystem to the paths of rules, for this thread and those it starts
// later; false where the kernel has no Landlock or refused a rule.
bool restrictFilesystem(const Confinement& rules);

// The Landlock ABI version of the running kernel, 0 without Landlock.
int landlockVersion();

}  // namespace lifecycle
