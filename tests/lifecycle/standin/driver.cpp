// A stand-in for a VA-API driver: loaded from its driver folder, it needs a library
// from another folder, as iHD needs libigdgmm and radeonsi libLLVM.
extern "C" int standinDependencyAnswer();
extern "C" int standinDriverAnswer() { return standinDependencyAnswer(); }

#include <unistd.h>

// Drivers speak on descriptor 2 themselves; a job must keep it from its host.
[[gnu::constructor]] static void speak() {
    static const char line[] = "stand-in driver: loaded\n";
    [[maybe_unused]] const ssize_t written = write(2, line, sizeof line - 1);
}
