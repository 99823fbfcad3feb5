#pragma once

namespace Platform {

// Hands the heap's free memory back to the system. The allocator keeps what was freed for later
// allocations of the process; after many devices went at once (a deletion, a project replaced) no
// such allocations follow, and the memory would otherwise stay resident.
void returnFreeMemory();

}  // namespace Platform
