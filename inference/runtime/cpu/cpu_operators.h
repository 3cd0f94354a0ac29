// The CPU runtime's operator creators, registered once at load by the engine's start-up.
#pragma once

namespace nolkllm {

// Registers the classic creators by lite union type and the LLM creators by LLM op type, each family
// once; a type registered before keeps its first creator.
void registerCPUOperators();

}  // namespace nolkllm
