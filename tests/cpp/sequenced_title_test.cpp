#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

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

// For both orders of the two titles and each step `at` of the side that
// `hold` runs: a store that holds the old title, then `hold(stored, new_title,
// pause)`, where `pause` runs the other side at step `at`. The new title is
// whole afterwards.
template <class Hold>
void at_every_step(Hold hold) {
    for (const auto &[old_title, new_title] : {std::pair{LONG, SHORT}, std::pair{SHORT, LONG}}) {
        int steps = 0;
        for (int at = 0; at == 0 || at < steps; ++at) {
            SequencedTitle stored;
            stored.store(CutTitle{old_title.c_str()});
            int seen = 0;
            hold(stored, new_title, [&](const std::function<void()> &other) {
                return PauseAt{at, other, &seen};
            });
            steps = seen;
            EXPECT_EQ(attempt(stored), new_title);
        }
        EXPECT_GT(steps, 1);
    }
}

TEST(SequencedTitle, AReadOverlappedByAWriteIsThrownAway) {
    at_every_step([](SequencedTitle &stored, const std::string &new_title, auto pause_at) {
        Buffer out;
        std::size_t length = 0;
        const bool kept = stored.try_load(
            out, length, pause_at([&] { stored.store(CutTitle{new_title.c_str()}); }));
        EXPECT_FALSE(kept) << "a read overlapped by a write kept '" << std::string(out, length)
                           << "'";
    });
}

TEST(SequencedTitle, NoReadIsKeptWhileAWriteIsUnderWay) {
    at_every_step([](SequencedTitle &stored, const std::string &new_title, auto pause_at) {
        std::optional<std::string> read;
        stored.store(CutTitle{new_title.c_str()}, pause_at([&] { read = attempt(stored); }));
        EXPECT_EQ(read, std::nullopt) << "a read during a write kept it";
    });
}
