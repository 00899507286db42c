// A library a stand-in driver needs, kept in a folder the confinement does not grant,
// as a real driver's libraries live in the machine's library folder.
extern "C" int standinDependencyAnswer() { return 42; }
