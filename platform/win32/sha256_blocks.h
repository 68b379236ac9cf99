// SHA-256's compression on the processor's own SHA instructions (x86-64 SHA
// extensions), for the Windows build: where CNG's own hash is slow (under
// Wine) a package is still hashed about as fast as it is read. Used only when
// the processor has them; the padding and the buffering are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

bool HasShaInstructions();
// Runs `blocks` 64-byte blocks of `data` through `state` (a, b, ..., h).
void Sha256Blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

}  // namespace platform
