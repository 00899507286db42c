// The confinement's system-call filter (seccomp), for confine().
#pragma once

#include "lifecycle/confinement.h"

namespace lifecycle {

// Loads the filter for every thread of the process; false when the system refused it.
bool filterSystemCalls(const Confinement& rules);

}  // namespace lifecycle
