// The process's shareable arena: memory in sealed memfds that peers on this
// host may map, so that their one-sided operations on registrations in it
// become plain copies through their mapping.  The core services hand it
// out through memory contexts made with HORVU_MEM_DERIVE_SHAREABLE
// (trelk/horvu.h).
//
// Chunks of at least kArenaChunkBytes are made on demand and stay for the
// life of the process; each is published in the process's registration
// segment (SegArena) once it is mapped.  Blocks are 64-byte aligned and
// handed out zeroed; the pages of a block given back return to the system.  A
// forked child keeps what its blocks held as private memory of its own:
// its chunks are no longer shared or published.
#ifndef PLATFORM_TRANSPORT_TK_ARENA_H
#define PLATFORM_TRANSPORT_TK_ARENA_H

#include <stdint.h>

namespace tk {

constexpr uint64_t kArenaChunkBytes = uint64_t{4} << 20;

// A zeroed block of size bytes, or nullptr.
void *arena_alloc(uint64_t size);
// Gives a block back; false when p is not a block of the arena.
bool arena_free(void *p);
// 1 + the slot (in the registration segment's table) of the published
// chunk that holds [addr, addr + len) wholly, or 0.
uint16_t arena_slot(uint64_t addr, uint64_t len);

}  // namespace tk

#endif  // PLATFORM_TRANSPORT_TK_ARENA_H
