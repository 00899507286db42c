// A stand-in for a VA-API driver: loaded from its driver folder, it needs a library
// from another folder, as iHD needs libigdgmm and radeonsi libLLVM.
extern "C" int standinDependencyAnswer();
extern "C" int standinDriverAnswer() { return standinDependencyAnswer(); }
