#pragma once

#include <Python.h>

// The wrapper that a block's decorator gives a plain function: each call runs
// in a block of its own, kept in the call's frame. Made by
// setzentrave._decorating as decorated(block, function, coroutine_of), where
// coroutine_of(block, coroutine) titles a coroutine that the function
// returns from its first step to its end.
extern PyType_Spec decorated_layout;
