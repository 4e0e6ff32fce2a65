// A shared library without agent classes, for the host's warning about one.
extern "C" int vemoE2eNoClasses() { return 0; }
