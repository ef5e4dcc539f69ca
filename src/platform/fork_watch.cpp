/*
 * Registers a handler that runs only in the child, through pthread_atfork; on Windows it simply
 * succeeds.
 */
#include "platform/fork_watch.h"

#ifdef _WIN32

bool watch_forks(void (* /*in_child*/)()) { return true; }

#else

#include <pthread.h>

bool watch_forks(void (*in_child)()) { return pthread_atfork(nullptr, nullptr, in_child) == 0; }

#endif
