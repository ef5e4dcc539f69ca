#pragma once

#include <cstddef>

// What a byte of UTF-8 says of itself, before any check that the sequence
// around it is well-formed.

inline bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The number of bytes a character starting with `lead` takes, by the lead
// byte's pattern alone, or 0 when `lead` cannot start a multi-byte character.
inline std::size_t sequence_width(unsigned char lead) {
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}
