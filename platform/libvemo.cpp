// libvemo.so's own translation unit. A shared library needs one; all of its
// code comes whole from the static layers (vemo_values, vemo_runtime).
namespace vemo {}
