// The registrations the library makes when it loads: net-space creators 0 and 1, the processor count,
// the CPU runtime creator and its operator creators.
#pragma once

namespace nolkllm {

// Makes the registrations unless they were made. The library's initialiser calls it, and so does every
// registry entry the host can reach, because a loader that refused a load after mapping the library may
// hand it out on the next try without running its initialisers. Allocates nothing.
void ensureStartUp();

}  // namespace nolkllm
