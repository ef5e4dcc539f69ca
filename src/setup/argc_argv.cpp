#include "setup/argc_argv.h"

#include <Python.h>

#include "debug/trace.h"
#include "raii/heap_ptr.h"
#include "setup/encoded_argument.h"
#include "setup/locate_argv.h"
#include "setup/proc_cmdline.h"

namespace {

int discovery_failed() {
    znv_debug("get_argc_argv failed");
    return -1;
}

}  // namespace

int get_argc_argv(int *argc, char ***argv) {
    znv_debug("reading argc/argv from Python main");
    int count = 0;
    wchar_t **interpreter_argv = nullptr;
    Py_GetArgcArgv(&count, &interpreter_argv);

    HeapPtr<char> arg0;
    if (count > 0 && interpreter_argv != nullptr) {
        // Encoded as the argument area holds it, so the walk can compare it
        // byte for byte.
        znv_debug("found %d arguments", count);
        arg0.reset(encoded_argument(interpreter_argv[0], 0));
        if (!arg0) {
            znv_debug("couldn't get a copy of argv[0]");
            return discovery_failed();
        }
    } else {
        znv_debug("no good news from Py_GetArgcArgv");
        znv_debug("looking for args into proc fs");
        char *proc_arg0 = nullptr;
        if (read_proc_cmdline(&count, &proc_arg0) != 0) {
            znv_debug("failed to get args from proc fs");
            return discovery_failed();
        }
        arg0.reset(proc_arg0);
    }

    // The copy of argv[0] is only needed for the walk's check.
    char **found = locate_argv(count, arg0.get());
    arg0.reset();
    if (found == nullptr) {
        return discovery_failed();
    }
    *argc = count;
    *argv = found;
    return 0;
}
