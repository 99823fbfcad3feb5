#include "platform/FreeMemory.h"

#include <malloc.h>

#include <cstdlib>

namespace Platform {

namespace {

// Enough that channel threads serving at once seldom wait for each other's heap.
constexpr int kHeapArenas = 8;

}  // namespace

void returnFreeMemory() { ::malloc_trim(0); }

void limitHeapArenas()
{
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr)
        ::mallopt(M_ARENA_MAX, kHeapArenas);
}

}  // namespace Platform
