#include "platform/process_title.h"

// Other systems give a process no call to change what their listing shows:
// only writing over memory the module does not own would (macOS's listing
// reads the argument strings where the kernel put them at exec; Windows'
// reads the command line in the process's parameter block, which the C
// runtime and the interpreter point into). The title lives in the store
// alone, where getzentrave reads it back, and the listing keeps showing the
// command line the process was started with.

void znv_platform_set_title(const char * /*title*/, std::size_t /*length*/,
                            char *const * /*argv*/) {}

// Nothing was written outside the store, so a fork cuts nothing off here.
void znv_platform_clear_after_fork() {}
