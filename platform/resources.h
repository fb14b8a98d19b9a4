// What the process may use: the processors it may run on and the memory it
// may still take, for sizing its work (threads, buffers) to fit.
#pragma once

#include <cstdint>

namespace tarvolisk::platform {

// The logical processors the process may run on (its affinity mask; at
// least 1).
unsigned usable_processors();

struct MemoryRoom {
  // What the process may still take: the least of the memory the system has
  // free, the room under its control group's limit and the room under its
  // address-space limit, in bytes.
  uint64_t bytes = 0;
  // Whether an address-space limit is among them: then what a thread reserves
  // (its stack, its allocator arena) counts against it as well.
  bool address_space_limited = false;
};

MemoryRoom memory_room();

// The address space a thread reserves beyond what it allocates: its stack
// and the allocator's arena it may get.
uint64_t thread_reserve();

}  // namespace tarvolisk::platform
