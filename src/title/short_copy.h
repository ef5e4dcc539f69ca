#pragma once

#include <cstddef>
#include <cstring>

// Copies `count` bytes from `source` to `target`, which do not overlap,
// without calling the C library: a title is a few dozen bytes, and where the
// library's memcpy is a byte loop around `rep movs` (musl's) the call costs
// more than the copy. Each fixed-size memcpy below is one load and one store
// (16 bytes: one vector register on x86-64 and arm64); the last block ends
// exactly at `count`, overlapping the one before it, so nothing outside the
// `count` bytes is read or written.
inline void copy_short(char *target, const char *source, std::size_t count) {
    if (count >= 16) {
        for (std::size_t i = 0; i + 16 < count; i += 16) {
            std::memcpy(target + i, source + i, 16);
        }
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
