#include "platform/process_title.h"

#include <sys/types.h>
#include <stdlib.h>  // getprogname
#include <sys/sysctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/freebsd/ps_arg_cache_limit.h"
#include "platform/freebsd/title_room.h"

// FreeBSD's C library keeps the process title itself, and hands the kernel
// `progname: title`, which the kernel keeps only while it fits its limit
// (see title_room.h); the title is cut to fit, so a listing never goes on
// showing one the program has replaced.

namespace {

// Read at the first title and kept: guarded by the title lock, which every
// caller of znv_platform_set_title holds.
bool limit_known = false;
std::size_t cache_limit = DEFAULT_PS_ARG_CACHE_LIMIT;

}  // namespace

void znv_platform_set_title(const char *title, std::size_t /*length*/, char *const * /*argv*/) {
    const char *name = getprogname();
    const std::size_t name_length = name != nullptr ? std::strlen(name) : 0;
    if (!limit_known) {
        cache_limit = read_ps_arg_cache_limit(sysctlbyname, name_length);
        limit_known = true;
    }
    const std::size_t length = title_cut(title, cache_limit, name_length);
    // The fixed format keeps any '%' in the title literal; the precision
    // hands over only the bytes that fit.
    setproctitle("%.*s", static_cast<int>(length), title);
}

// What a call cut off by fork() left is the C library's own state; the
// child's next title replaces it.
void znv_platform_clear_after_fork() {}
