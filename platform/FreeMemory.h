#pragma once

namespace Platform {

// Hands the heap's free memory back to the system. The allocator keeps what was freed for later
// allocations of the process; after many devices went at once (a deletion, a project replaced) no
// such allocations follow, and the memory would otherwise stay resident.
void returnFreeMemory();

// Bounds the allocator's per-thread heaps (arenas) to a few, unless the environment chose
// (MALLOC_ARENA_MAX). With one thread per channel the allocator would otherwise keep up to eight
// heaps per processor, and the memory freed when a network is replaced lies scattered over all of
// them, where much of it stays resident. Called once, before the channel threads start.
void limitHeapArenas();

}  // namespace Platform
