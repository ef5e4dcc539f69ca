/*
 * Converts one interpreter argument back to bytes: wide text becomes a str, which is strictly
 * encoded in the default encoding, then strdup'd so the copy outlives both references.
 */
#include "setup/encoded_argument.h"

#include <Python.h>

#include <cstring>

#include "debug/trace.h"
#include "raii/py_ref.h"

char *encoded_argument(const wchar_t *text, int index) {
    PyRef decoded{PyUnicode_FromWideChar(text, -1)};
    if (!decoded) {
        znv_debug("failed to convert argv[%d] to unicode", index);
        // Cleared so the failure leaves no pending exception for the caller's later interpreter
        // calls.
        PyErr_Clear();
        return nullptr;
    }
    PyRef encoded{
        PyUnicode_AsEncodedString(decoded.get(), PyUnicode_GetDefaultEncoding(), "strict")};
    if (!encoded) {
        znv_debug("failed to encode argv[%d]", index);
        PyErr_Clear();
        return nullptr;
    }
    // A bytes object's buffer cannot be missing once the object exists.
    return strdup(PyBytes_AS_STRING(encoded.get()));
}
