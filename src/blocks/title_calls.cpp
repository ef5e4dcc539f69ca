#include "blocks/title_calls.h"

#include "raii/py_ref.h"

PyObject *title_function(PyObject *extension, const char *name, bool takes_title) {
    PyRef function{PyObject_GetAttrString(extension, name)};
    if (!function) {
        return nullptr;
    }
    const int flags = takes_title ? (METH_VARARGS | METH_KEYWORDS) : METH_NOARGS;
    if (!PyCFunction_Check(function.get()) || PyCFunction_GET_FLAGS(function.get()) != flags) {
        PyErr_Format(PyExc_ImportError, "_setzentrave.%s is not the extension's own function",
                     name);
        return nullptr;
    }
    return function.release();
}

PyObject *title_read(const TitleCalls &calls) {
    PyObject *title = PyCFunction_GET_FUNCTION(calls.get)(PyCFunction_GET_SELF(calls.get), nullptr);
    // Refused here, before the block, rather than when it ends: a title the
    // setter could not take back.
    if (title != nullptr && PyUnicode_AsUTF8AndSize(title, nullptr) == nullptr) {
        Py_CLEAR(title);
    }
    return title;
}

int title_write(const TitleCalls &calls, PyObject *args) {
    const auto set = reinterpret_cast<PyCFunctionWithKeywords>(
        reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(calls.set)));
    PyObject *none = set(PyCFunction_GET_SELF(calls.set), args, nullptr);
    if (none == nullptr) {
        return -1;
    }
    Py_DECREF(none);
    return 0;
}
