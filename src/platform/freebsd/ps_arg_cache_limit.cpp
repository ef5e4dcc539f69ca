#include "platform/freebsd/ps_arg_cache_limit.h"

#include <cstdint>
#include <cstring>

#include "debug/trace.h"
#include "platform/freebsd/title_room.h"

std::size_t read_ps_arg_cache_limit(SysctlByName read) {
    // Room for the widest answer: the kernel refuses a buffer narrower than
    // its value (ENOMEM) and reports in `size` how many bytes it wrote.
    alignas(std::uint64_t) unsigned char answer[sizeof(std::uint64_t)] = {};
    std::size_t size = sizeof answer;
    if (read("kern.ps_arg_cache_limit", answer, &size, nullptr, 0) == 0) {
        if (size == sizeof(std::uint64_t)) {
            std::uint64_t limit;
            std::memcpy(&limit, answer, sizeof limit);
            return static_cast<std::size_t>(limit);
        }
        if (size == sizeof(std::uint32_t)) {
            std::uint32_t limit;
            std::memcpy(&limit, answer, sizeof limit);
            return limit;
        }
    }
    znv_debug("can't read kern.ps_arg_cache_limit: titles are cut to fit %d bytes",
              static_cast<int>(DEFAULT_PS_ARG_CACHE_LIMIT));
    return DEFAULT_PS_ARG_CACHE_LIMIT;
}
