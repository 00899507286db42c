// The confinement's system-call filter (seccomp), for confine().
#pragma once

#include "lifecycle/rules.h"

namespace lifecycle {

// Loads the filter for every thread of the process; false when the system refused it.
bool filterSystemCalls(const Confinement& rules);

// Refuses, in every thread, the calls only a hardware encoder's drivers make, once no
// hardware encoder is in use (the job went on with libx264). The filter can only
// narrow: what confine() allowed beyond these stays. False when the system refused it.
bool withdrawHardwareCalls();

}  // namespace lifecycle
