// The confinement's filesystem layer (Landlock), for confine().
#pragma once

#include "lifecycle/confinement.h"

namespace lifecycle {

// Restricts the filesystem to the paths of rules, for this thread and those it starts
// later; false where the kernel has no Landlock or refused a rule.
bool restrictFilesystem(const Confinement& rules);

}  // namespace lifecycle
