/*
 * Keeps a registry's running blocks as a doubly linked list from oldest to newest, with the title
 * shown always that of the newest. registry_enter reads the current title, records it or retitles
 * the newest, writes the new title and links the block. registry_leave unlinks and reshows the
 * title, while keep_only and clear drop blocks unended. References given up go to Releases, or to
 * a list, and are released after the list is whole again.
 */
#include "blocks/registry.h"

namespace {

void link_newest(Registry &registry, Block &block) {
    block.older = registry.newest;
    block.newer = nullptr;
    if (registry.newest != nullptr) {
        registry.newest->newer = &block;
    } else {
        registry.oldest = &block;
    }
    registry.newest = &block;
}

// Each side takes the neighbour's link, or the registry's end when there is no neighbour;
// unlinking the only block sets both oldest and newest to null.
void unlink(Registry &registry, Block &block) {
    (block.older != nullptr ? block.older->newer : registry.oldest) = block.newer;
    (block.newer != nullptr ? block.newer->older : registry.newest) = block.older;
    block.older = block.newer = nullptr;
    block.registry = nullptr;
}

// Shows the title the rule gives: the newest block's, or once none runs, the
// one from before them.
void show_newest(Registry &registry) {
    const Block *newest = registry.newest;
    if (newest != nullptr) {
        title_write(registry.calls, newest->text, newest->length);
    } else {
        title_write(registry.calls, registry.before.text, registry.before.length);
    }
}

}  // namespace

int registry_enter(Registry &registry, Block &block, PyObject *title, unsigned long thread,
                   Releases &releases) {
    const char *text = nullptr;
    std::size_t length = 0;
    TitleText now;
    if (title_text(registry.calls, title, text, length) < 0 ||
        title_read(registry.calls, now) < 0) {
        return -1;
    }
    Block *newest = registry.newest;
    // For a first block, the current title is the one restored once all blocks end.
    if (newest == nullptr) {
        registry.before = now;
    } else if (!title_reads_as(registry.calls, now, newest->text, newest->length)) {
        PyObject *kept = PyBytes_FromStringAndSize(now.text, static_cast<Py_ssize_t>(now.length));
        if (kept == nullptr) {
            return -1;
        }
        releases.add(newest->title);
        newest->title = kept;
        newest->text = PyBytes_AS_STRING(kept);
        newest->length = now.length;
    }
    // Written only after every step that can fail, so a failure leaves the title and the list
    // unchanged.
    title_write(registry.calls, text, length);
    block.title = Py_NewRef(title);
    block.text = text;
    block.length = length;
    block.thread = thread;
    block.registry = &registry;
    link_newest(registry, block);
    return 0;
}

void registry_leave(Block &block, Releases &releases) {
    Registry &registry = *block.registry;
    const bool was_newest = &block == registry.newest;
    unlink(registry, block);
    releases.add(block.title);
    block.title = nullptr;
    // A later block's title stays shown; the newest's goes to the block
    // entered before it, or to the title from before them all.
    if (was_newest) {
        show_newest(registry);
    }
}

void registry_keep_only(Registry &registry, unsigned long thread) {
    Block *const shown = registry.newest;
    // Released once the list is whole again: a release may run a finalizer.
    PyObject *released = PyList_New(0);
    // newer is read first because unlink clears the block's links.
    for (Block *block = registry.oldest; block != nullptr;) {
        Block *const newer = block->newer;
        if (block->thread != thread) {
            unlink(registry, *block);
            PyObject *title = block->title;
            block->title = nullptr;
            if (block->dropped != nullptr) {
                block->dropped(*block, released);
            }
            if (released != nullptr && PyList_Append(released, title) == 0) {
                Py_DECREF(title);
            } else {
                PyErr_Clear();  // kept for good: a few bytes, in a child short of memory
            }
        }
        block = newer;
    }
    // Reshows only when the newest changed. With A from thread 1 and a newer B from thread 2,
    // keeping thread 1 makes A the newest again, and its text is shown.
    if (registry.newest != shown) {
        show_newest(registry);
    }
    Py_XDECREF(released);
}

// Drops from the newest down, with a null list so each keeper releases for itself, and writes no
// title.
void registry_clear(Registry &registry) {
    while (registry.newest != nullptr) {
        Block &block = *registry.newest;
        unlink(registry, block);
        PyObject *title = block.title;
        block.title = nullptr;
        if (block.dropped != nullptr) {
            block.dropped(block, nullptr);
        }
        Py_DECREF(title);
    }
}
