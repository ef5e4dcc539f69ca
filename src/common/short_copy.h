#pragma once

#include <cstddef>
#include <cstring>

// Copies `count` bytes from `source` to `target`, which do not overlap,
// without calling the C library for the titles most programs set: up to 64
// bytes, where a call into memcpy costs more than the copy when the library's
// memcpy is a byte loop around `rep movs` (musl's). Each fixed-size memcpy
// below is one or two vector loads and stores; the second block of a pair
// ends exactly at `count`, overlapping the first, so nothing outside the
// `count` bytes is read or written. Straight-line code, since compilers turn
// a copying loop back into a call to memcpy. A longer title is the library's
// to copy: there the copy itself is the cost.
inline void copy_short(char *target, const char *source, std::size_t count) {
    if (count > 64) {
        std::memcpy(target, source, count);
    } else if (count >= 32) {
        std::memcpy(target, source, 32);
        std::memcpy(target + count - 32, source + count - 32, 32);
    } else if (count >= 16) {
        std::memcpy(target, source, 16);
        std::memcpy(target + count - 16, source + count - 16, 16);
    } else if (count >= 8) {
        std::memcpy(target, source, 8);
        std::memcpy(target + count - 8, source + count - 8, 8);
    } else if (count >= 4) {
        std::memcpy(target, source, 4);
        std::memcpy(target + count - 4, source + count - 4, 4);
    } else if (count > 0) {
        target[0] = source[0];
        target[count / 2] = source[count / 2];
        target[count - 1] = source[count - 1];
    }
}
