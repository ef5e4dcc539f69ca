#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "title/sequenced_title.h"

// One thread plays both sides: each is held at every step in turn while the
// other runs, so every way a read and a write can overlap is tried, every run.

namespace {

using Buffer = char[TITLE_BUFFER_SIZE];

const std::string LONG(200, 'a');  // 26 words
const std::string SHORT(20, 'b');  // 3 words: a copy over LONG's start tears it

std::optional<std::string> attempt(const SequencedTitle &stored) {
    Buffer out;
    std::size_t length = 0;
    return stored.try_load(out, length) ? std::optional(std::string(out, length)) : std::nullopt;
}

// Calls `then` at the `at`th pause (counting from 0), once.
struct PauseAt {
    int at;
    std::function<void()> then;
    int *seen;
    void operator()() const {
        if ((*seen)++ == at) then();
    }
};

}  // namespace

TEST(SequencedTitle, AReadOverlappedByAWriteIsThrownAway) {
    for (const auto &[old_title, new_title] : {std::pair{LONG, SHORT}, std::pair{SHORT, LONG}}) {
        int pauses = 0;
        for (int at = 0; at == 0 || at < pauses; ++at) {
            SequencedTitle stored;
            stored.store(CutTitle{old_title.c_str()});
            int seen = 0;
            Buffer out;
            std::size_t length = 0;
            const auto write = [&] { stored.store(CutTitle{new_title.c_str()}); };
            const bool kept = stored.try_load(out, length, PauseAt{at, write, &seen});
            pauses = seen;
            EXPECT_FALSE(kept) << "a read held at its step " << at << " of " << pauses
                               << " kept '" << std::string(out, length) << "'";
            EXPECT_EQ(attempt(stored), new_title);
        }
        EXPECT_GT(pauses, 1);
    }
}

TEST(SequencedTitle, NoReadIsKeptWhileAWriteIsUnderWay) {
    for (const auto &[old_title, new_title] : {std::pair{LONG, SHORT}, std::pair{SHORT, LONG}}) {
        int pauses = 0;
        for (int at = 0; at == 0 || at < pauses; ++at) {
            SequencedTitle stored;
            stored.store(CutTitle{old_title.c_str()});
            int seen = 0;
            std::optional<std::string> read;
            stored.store(CutTitle{new_title.c_str()},
                         PauseAt{at, [&] { read = attempt(stored); }, &seen});
            pauses = seen;
            EXPECT_EQ(read, std::nullopt) << "a read during step " << at << " of the write";
            EXPECT_EQ(attempt(stored), new_title);
        }
        EXPECT_GT(pauses, 1);
    }
}
