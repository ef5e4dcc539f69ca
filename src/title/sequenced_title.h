#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <thread>

#include "common/short_copy.h"
#include "common/title_size.h"
#include "common/utf8_prefix.h"

// The stored title's bytes: written by one writer at a time (the caller
// serialises writers), read by any number of readers that take no lock and
// write nothing shared, so readers on many threads don't take turns at one
// cache line. The sequence is odd while a writer is copying; a reader keeps a
// copy only when it made it between two equal, even readings of it. 64 bits,
// so that it never wraps round to a value a reader has seen. Words are
// atomics so that a copy racing a writer is well-defined (and then thrown
// away).

inline constexpr std::size_t TITLE_WORDS = TITLE_BUFFER_SIZE / sizeof(std::uint64_t);
static_assert(TITLE_WORDS * sizeof(std::uint64_t) == TITLE_BUFFER_SIZE);

// The title as stored: cut to at most 255 bytes before any character the cut
// would split, and terminated, in whole words with zeros after the
// terminator. Made before the title lock is taken: it reads only the
// caller's text.
struct CutTitle {
    std::uint64_t words[TITLE_WORDS];
    std::size_t length;

    CutTitle(const char *source, std::size_t source_length)
        : length(utf8_prefix_of(source, source_length, TITLE_BUFFER_SIZE - 1)) {
        words[length / sizeof(std::uint64_t)] = 0;  // the terminator and what follows it
        copy_short(reinterpret_cast<char *>(words), source, length);
    }
    explicit CutTitle(const char *source)
        : CutTitle(source, strnlen(source, TITLE_BUFFER_SIZE)) {}
    CutTitle() : words{}, length(0) {}  // the empty title

    std::size_t word_count() const { return length / sizeof(std::uint64_t) + 1; }
    const char *text() const { return reinterpret_cast<const char *>(words); }
};

// What a writer or a reader calls between its steps: nothing, and compiled
// away. A unit test passes its own, to hold one side at each step while the
// other runs.
struct NoPause {
    void operator()() const {}
};

// Aligned apart from the title lock, which writers keep writing.
class alignas(64) SequencedTitle {
public:
    // Caller serialises writers. Only the words up to the terminator are
    // written: readers stop there.
    template <class Pause = NoPause>
    void store(const CutTitle &title, Pause pause = {}) {
        const std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
        sequence_.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);  // odd before any word
        pause();
        const std::size_t words = title.word_count();
        for (std::size_t i = 0; i < words; ++i) {
            words_[i].store(title.words[i], std::memory_order_relaxed);
            pause();
        }
        sequence_.store(sequence + 2, std::memory_order_release);
    }

    // One attempt at a copy of the title, terminator included, into `out`:
    // false when a writer was at work meanwhile, else true with the title's
    // length in `length`.
    template <class Pause = NoPause>
    bool try_load(char (&out)[TITLE_BUFFER_SIZE], std::size_t &length, Pause pause = {}) const {
        const std::uint64_t before = sequence_.load(std::memory_order_acquire);
        if ((before & 1U) != 0) {
            return false;
        }
        pause();
        // Up to the word holding the terminator, whose place gives the
        // length; a torn copy may hold none, and is thrown away below.
        length = TITLE_BUFFER_SIZE - 1;
        for (std::size_t i = 0; i < TITLE_WORDS; ++i) {
            const std::uint64_t word = words_[i].load(std::memory_order_relaxed);
            std::memcpy(out + i * sizeof word, &word, sizeof word);
            pause();
            if (zero_bytes(word) != 0) {
                length = i * sizeof word + first_zero_byte(word);
                break;
            }
        }
        std::atomic_thread_fence(std::memory_order_acquire);  // words before the recheck
        if (sequence_.load(std::memory_order_relaxed) != before) {
            return false;
        }
        out[length] = '\0';  // bounds the text were no terminator copied
        return true;
    }

    // Copies the title into `out` and returns its length, retrying until no
    // writer was at work meanwhile.
    std::size_t load(char (&out)[TITLE_BUFFER_SIZE]) const {
        std::size_t length = 0;
        for (unsigned attempt = 1; !try_load(out, length); ++attempt) {
            if (attempt % 64 == 0) {
                std::this_thread::yield();  // the writer may have been preempted mid-copy
            }
        }
        return length;
    }

    // In a child of fork() whose writer was cut off mid-copy: even again, as
    // store() expects. The words are then whatever the writer left.
    void settle_after_fork() {
        const std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
        sequence_.store(sequence + (sequence & 1U), std::memory_order_relaxed);
    }

private:
    // Non-zero when one of the word's bytes is zero; then its lowest set bit
    // lies in the first zero byte in memory order (the bits above it may not).
    static std::uint64_t zero_bytes(std::uint64_t word) {
        constexpr std::uint64_t ones = 0x0101010101010101U;
        constexpr std::uint64_t highs = 0x8080808080808080U;
        return (word - ones) & ~word & highs;
    }

    // The offset of the first zero byte in a word that has one.
    static std::size_t first_zero_byte(std::uint64_t word) {
        if constexpr (std::endian::native == std::endian::little) {
            return static_cast<std::size_t>(std::countr_zero(zero_bytes(word))) / 8;
        } else {
            return strnlen(reinterpret_cast<const char *>(&word), sizeof word);
        }
    }

    std::atomic<std::uint64_t> sequence_{0};
    std::atomic<std::uint64_t> words_[TITLE_WORDS]{};
};
