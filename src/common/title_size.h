#pragma once

#include <cstddef>

// 255 bytes of title and a terminator: what the store keeps and the most any
// backend is handed.
inline constexpr std::size_t TITLE_BUFFER_SIZE = 256;
