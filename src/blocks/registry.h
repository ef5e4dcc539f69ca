#pragma once

#include <Python.h>

#include <cstddef>

#include "blocks/title_calls.h"

struct Registry;

// A running block: a link in its registry's list. It lives where whoever
// entered it keeps it (inside a block object, in a decorated call's frame, in
// an entry of its own), so entering and leaving allocate nothing.
struct Block {
    Block *older = nullptr;
    Block *newer = nullptr;
    Registry *registry = nullptr;  // set while the block runs
    // What the block shows while it is the newest: `text`, `length` bytes,
    // kept by `title` (the block's str, or bytes once retitled), held strong.
    PyObject *title = nullptr;
    const char *text = nullptr;
    std::size_t length = 0;
    unsigned long thread = 0;  // the thread that entered it
    // Called when the block is dropped unended (in a forked child, whose
    // other threads never come back to end theirs): its keeper forgets it,
    // and hands what it released to `released`, a list, or releases it
    // itself when that is null.
    void (*dropped)(Block &block, PyObject *released) = nullptr;
};

// The running blocks of one title, the process's or one thread's, in the
// order entered. While one runs, the title shown is the newest one's; once
// none runs, the title from before the first of them.
//
// Every function below runs no Python code between reading the title,
// writing it and linking or unlinking the block, so a signal handler (which
// runs between bytecodes) finds the list and the title agreeing. The caller
// holds the registry's lock, where it has one.
struct Registry {
    Block *oldest = nullptr;
    Block *newest = nullptr;
    TitleText before;  // the title from before the oldest block
    TitleCalls calls;
};

// References that a registry update gives up, released once its lock is
// free: a release may run a finalizer, which may run a block.
class Releases {
public:
    Releases() = default;
    ~Releases() {
        for (int i = 0; i < count_; ++i) {
            Py_DECREF(held_[i]);
        }
    }
    Releases(const Releases &) = delete;
    Releases &operator=(const Releases &) = delete;
    void add(PyObject *object) {
        if (object != nullptr) {
            held_[count_++] = object;
        }
    }

private:
    PyObject *held_[4] = {};
    int count_ = 0;
};

// Reads the title, writes `title` (a str) and links `block`, entered by
// `thread`, as the newest. A current title that differs from what the newest
// block shows was set directly since: that retitles the newest block for as
// long as it runs. On failure (the title is refused, the current one could
// not be set back) raises, and the title and the list are as they were.
int registry_enter(Registry &registry, Block &block, PyObject *title, unsigned long thread,
                   Releases &releases);

// Unlinks `block`; if it was the newest, shows the title the rule now gives.
void registry_leave(Block &block, Releases &releases);

// In a forked child: drops the blocks of every thread but `thread`, which
// never end there, and shows the title the rule gives for the rest.
void registry_keep_only(Registry &registry, unsigned long thread);

// Drops every block, as when the registry's thread has ended.
void registry_clear(Registry &registry);
