// Memory for a component's bytes. Fresh pages are costly to fault in one by
// one (a 256 MiB block took far longer than reading the file); these buffers
// are backed by pages made resident in one go where the platform allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// `size` bytes, not initialised; null when no memory can be had.
std::shared_ptr<std::uint8_t[]> AllocateFillBuffer(std::size_t size);

// The buffer has been filled: pages held resident only for the fill are let
// go. A fill that ends without it (a read error) lets them go with the buffer.
void FillDone(std::uint8_t* buffer, std::size_t size);

// What the process's working set is raised by now for fills (0 where the
// platform makes the pages resident otherwise).
std::size_t WorkingSetRaise();

}  // namespace platform
