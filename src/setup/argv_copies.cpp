#include "setup/argc_argv.h"

#include <Python.h>

#include <cstdlib>

#include "debug/trace.h"
#include "raii/heap_ptr.h"
#include "setup/encoded_argument.h"

// Where the process listing does not show titles, the module has no business
// in the memory where the system put the arguments: it may not be there to
// read, and nothing is gained by finding it. The command line comes from the
// interpreter's own copy of the arguments instead, each one encoded as
// argv[0] is where the walk checks it, into strings the vector owns.

namespace {

int discovery_failed() {
    znv_debug("get_argc_argv failed");
    return -1;
}

// A vector of `count` copies and its null terminator, all null at first.
// Released with what it holds unless handed over.
struct Copies {
    HeapPtr<char *> vector;
    int count;

    explicit Copies(int n) : count(n) {
        const std::size_t entries = static_cast<std::size_t>(n) + 1;
        vector.reset(static_cast<char **>(std::malloc(entries * sizeof(char *))));
        for (std::size_t i = 0; vector && i < entries; ++i) {
            vector.get()[i] = nullptr;
        }
    }
    ~Copies() {
        for (int i = 0; vector && i < count; ++i) {
            std::free(vector.get()[i]);
        }
    }
    Copies(const Copies &) = delete;
    Copies &operator=(const Copies &) = delete;
};

}  // namespace

int get_argc_argv(int *argc, char ***argv) {
    // The first thing the first title call does here, whatever follows.
    znv_debug("this system's process listing does not show titles");
    znv_debug("reading argc/argv from Python main");
    int count = 0;
    wchar_t **interpreter_argv = nullptr;
    Py_GetArgcArgv(&count, &interpreter_argv);
    if (count <= 0 || interpreter_argv == nullptr) {
        // An embedding program that gave the interpreter no arguments.
        znv_debug("no good news from Py_GetArgcArgv");
        return discovery_failed();
    }
    znv_debug("found %d arguments", count);

    Copies copies{count};
    if (!copies.vector) {
        znv_debug("can't malloc %d args!", count);
        return discovery_failed();
    }
    for (int i = 0; i < count; ++i) {
        copies.vector.get()[i] = encoded_argument(interpreter_argv[i], i);
        if (copies.vector.get()[i] == nullptr) {
            znv_debug("couldn't get a copy of argv[%d]", i);
            return discovery_failed();
        }
    }
    *argc = count;
    *argv = copies.vector.release();  // the strings go with it
    return 0;
}
