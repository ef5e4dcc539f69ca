#pragma once

#include <cstddef>

#include "common/title_size.h"
#include "platform/thread_title.h"

// The process title and the calling thread's name as the blocks' extension
// (setzentrave._blocks) reaches them: the extension's own store and hooks,
// called without a Python call and without a second copy of the store.
// Importing _setzentrave leaves a capsule holding this record in the
// interpreter's dictionary under TITLE_API_KEY; the module itself gains no
// attribute.
struct TitleApi {
    // What getzentrave reads, and setzentrave stores: the first title is
    // found first, as by them.
    std::size_t (*get_title)(char (&out)[TITLE_BUFFER_SIZE]);
    void (*set_title)(const char *title, std::size_t length);
    // What getthreadtitle reads into a zeroed buffer, and setthreadtitle sets.
    void (*get_thread_title)(char (&out)[THREAD_TITLE_BUFFER_SIZE]);
    void (*set_thread_title)(const char *title);
};

inline constexpr char TITLE_API_KEY[] = "_setzentrave.title_api";
