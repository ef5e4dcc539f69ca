#pragma once

#include <cstddef>
#include <cstdio>
#ifndef _WIN32
#include <limits.h>  // PIPE_BUF
#endif

// Standard error as the trace writes to it: how long a line may be and still
// go out in one write that no other process's write splits, and the lock that
// keeps one thread's lines apart from another's.

#ifdef _WIN32
// Windows promises no size below which a write to a pipe stays whole; lines
// are cut into parts at the same length as on POSIX systems.
inline constexpr std::size_t WHOLE_WRITE_BYTES = 4096;
inline void lock_stream(std::FILE *stream) { _lock_file(stream); }
inline void unlock_stream(std::FILE *stream) { _unlock_file(stream); }
#else
// The kernel never splits or mixes a write to a pipe of at most PIPE_BUF bytes.
inline constexpr std::size_t WHOLE_WRITE_BYTES = PIPE_BUF;
inline void lock_stream(std::FILE *stream) { flockfile(stream); }
inline void unlock_stream(std::FILE *stream) { funlockfile(stream); }
#endif
