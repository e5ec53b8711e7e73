// The process's limit on open descriptors. Every connection of the loopback service holds a few
// (its socket, its event loop), and the soft limit most Linux desktops start programs with
// (1024) is far below what a browser and other programs can open at once.
//
//   raise_descriptor_limit();  // once, as the service starts; any thread
#pragma once

#include <cstdint>

namespace norta {

// Raises this process's soft limit on open descriptors to its hard limit. Returns the soft limit
// in force afterwards; 0 where the system has no such limit (Windows: sockets are handles, bound
// only by memory).
std::uint64_t raise_descriptor_limit();

}  // namespace norta
