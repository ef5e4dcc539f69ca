#pragma once

#include <cwchar>

// Argument `index` of the interpreter's command line, `text` as the
// interpreter decoded it, encoded back to bytes strictly in the default
// encoding: a malloc'd string the caller frees. Null when it has no such form
// (a name that was not valid text; traced, no interpreter error left pending)
// or the copy cannot be had (untraced).
char *encoded_argument(const wchar_t *text, int index);
