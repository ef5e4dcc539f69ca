/*
 * Turns titles into UTF-8 text, and reads and writes the process or thread title through the
 * extension's store, choosing by calls.thread.
 */
#include "blocks/title_calls.h"

#include <atomic>
#include <cstring>

#include "common/utf8_prefix.h"
#include "raii/py_ref.h"

int title_text(const TitleCalls &calls, PyObject *title, const char *&text, std::size_t &length) {
    if (PyUnicode_Check(title)) {
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(title, &size);
        // A str with an embedded NUL is refused: strlen stops at the NUL, so it comes out shorter
        // than size.
        if (utf8 != nullptr && std::strlen(utf8) == static_cast<std::size_t>(size)) {
            text = utf8;
            length = static_cast<std::size_t>(size);
            return 0;
        }
        PyErr_Clear();
    }
    // Refused: the setter says why, in its own words.
    PyRef args{PyTuple_Pack(1, title)};
    if (!args) {
        return -1;
    }
    // Calls the setter's C function directly with a one-item tuple, so that its own exception says
    // why the title is refused; module.cpp checked its flags when it took the setter.
    const auto set = reinterpret_cast<PyCFunctionWithKeywords>(
        reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(calls.setter)));
    PyRef none{set(PyCFunction_GET_SELF(calls.setter), args.get(), nullptr)};
    if (none) {
        PyErr_SetString(PyExc_SystemError, "the setter took a title the blocks refused");
    }
    return -1;
}

int title_read(const TitleCalls &calls, TitleText &out) {
    if (calls.thread) {
        char name[THREAD_TITLE_BUFFER_SIZE] = {};
        calls.api->get_thread_title(name);
        out.length = std::strlen(name);
        std::memcpy(out.text, name, out.length + 1);
    } else {
        out.length = calls.api->get_title(out.text);
    }
    // An all-ASCII title is already valid UTF-8 and needs no decoding.
    bool ascii = true;
    for (std::size_t i = 0; i < out.length; ++i) {
        ascii = ascii && static_cast<unsigned char>(out.text[i]) < 0x80;
    }
    if (ascii) {
        return 0;
    }
    // Decoded as the getter does, then encoded as the setter would: either
    // raises for bytes that are not UTF-8.
    const auto length = static_cast<Py_ssize_t>(out.length);
    // For the thread, a byte such as 0xff decodes to a lone surrogate, which encoding to UTF-8
    // then refuses. For the process, strict decoding raises.
    PyRef read{PyUnicode_DecodeUTF8(out.text, length, calls.thread ? "surrogateescape" : nullptr)};
    return read && PyUnicode_AsUTF8AndSize(read.get(), nullptr) != nullptr ? 0 : -1;
}

// Reads the process title once per process, the first time a ProcessLock is built, into a buffer
// that is then dropped. Two first callers may both read it.
void find_first_title(const TitleApi &api) {
    static std::atomic<bool> found{false};
    if (!found.load(std::memory_order_acquire)) {
        char title[TITLE_BUFFER_SIZE];
        api.get_title(title);
        found.store(true, std::memory_order_release);
    }
}

namespace {

// One byte of the buffer is left out of room, so a text is compared only on what utf8_prefix_of
// keeps of it.
std::size_t kept_length(const TitleCalls &calls, const char *text, std::size_t length) {
    const std::size_t room = calls.thread ? THREAD_TITLE_BUFFER_SIZE : TITLE_BUFFER_SIZE;
    return utf8_prefix_of(text, length, room - 1);
}

}  // namespace

void title_write(const TitleCalls &calls, const char *text, std::size_t length) {
    // The thread setter gets only the pointer, so text must end with a NUL, as str UTF-8 and bytes
    // buffers do.
    if (calls.thread) {
        calls.api->set_thread_title(text);
    } else {
        calls.api->set_title(text, length);
    }
}

// Compares against the text as the store would keep it, so a title that was cut still matches the
// block that wrote it.
bool title_reads_as(const TitleCalls &calls, const TitleText &now, const char *text,
                    std::size_t length) {
    return now.length == kept_length(calls, text, length) &&
           std::memcmp(now.text, text, now.length) == 0;
}
