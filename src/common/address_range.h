#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of memory from `begin` up to, not including, `end`. Compared as plain
// numbers: the places compared may lie in different objects (a string in the
// heap against the initial stack), where comparing pointers means nothing,
// and a bound may be one no object starts at.
struct AddressRange {
    std::uintptr_t begin;
    std::uintptr_t end;
};

inline std::uintptr_t address_of(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }

// The `size` bytes from `start`.
inline AddressRange bytes_at(const void *start, std::size_t size) {
    return AddressRange{address_of(start), address_of(start) + size};
}

// Whether the `size` bytes from `at` all lie in `range`. With `size` 0, any
// place from its first byte to its end, the end included.
inline bool holds(const AddressRange &range, std::uintptr_t at, std::size_t size) {
    return at >= range.begin && at <= range.end && size <= range.end - at;
}

// Whether the two share a byte.
inline bool overlap(const AddressRange &a, const AddressRange &b) {
    return a.begin < b.end && b.begin < a.end;
}
