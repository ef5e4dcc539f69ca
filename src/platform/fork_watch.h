#pragma once

// Has `in_child` run in the child of every later fork() of this process,
// before the child goes on. Returns false when the C library has no room to
// remember it. Where the system has no fork() (Windows), no child ever needs
// it, and the answer is true.
bool watch_forks(void (*in_child)());
