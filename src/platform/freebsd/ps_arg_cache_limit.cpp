#include "platform/freebsd/ps_arg_cache_limit.h"

#include <cstdint>
#include <cstring>

#include "debug/trace.h"
#include "platform/freebsd/title_room.h"

namespace {

// Tells an operator why titles are cut where they are.
std::size_t traced(std::size_t limit, std::size_t name_length) {
    znv_debug("kern.ps_arg_cache_limit is %zu bytes: titles are cut to fit %zu bytes beside the "
              "program name",
              limit, title_room(limit, name_length));
    return limit;
}

}  // namespace

std::size_t read_ps_arg_cache_limit(SysctlByName read, std::size_t name_length) {
    // Room for the widest answer: the kernel refuses a buffer narrower than
    // its value (ENOMEM) and reports in `size` how many bytes it wrote.
    alignas(std::uint64_t) unsigned char answer[sizeof(std::uint64_t)] = {};
    std::size_t size = sizeof answer;
    if (read("kern.ps_arg_cache_limit", answer, &size, nullptr, 0) == 0) {
        if (size == sizeof(std::uint64_t)) {
            std::uint64_t limit;
            std::memcpy(&limit, answer, sizeof limit);
            return traced(static_cast<std::size_t>(limit), name_length);
        }
        if (size == sizeof(std::uint32_t)) {
            std::uint32_t limit;
            std::memcpy(&limit, answer, sizeof limit);
            return traced(limit, name_length);
        }
    }
    znv_debug("can't read kern.ps_arg_cache_limit: titles are cut to fit %d bytes",
              static_cast<int>(DEFAULT_PS_ARG_CACHE_LIMIT));
    return DEFAULT_PS_ARG_CACHE_LIMIT;
}
