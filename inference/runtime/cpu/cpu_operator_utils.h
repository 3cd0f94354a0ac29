// What every CPU operator, classic or LLM, takes from its runtime and gives its outputs: the thread
// count and channel block it copies, the output write of `resize`, the profiler hooks and the
// creators' unsupported-type message.
#pragma once

#include <vector>

#include "inference/runtime/cpu/cpu_runtime.h"

namespace nolkllm {

// The runtime's kernel thread count; 4 for an operator without a CPU runtime.
int operatorThreadCount(const Runtime* runtime);
// Channel block of a data type: 8 for int8 (6) and uint8 (3), 4 otherwise.
inline int operatorChannelBlock(int data_type) { return data_type == 6 || data_type == 3 ? 8 : 4; }

// Writes the output's shape and count (|product|, 1 for an empty shape) and grows its memory block for
// that shape. -2 (logged) when the count does not fit an int or the block refuses the shape.
int writeOutputShape(FeatureMap* output, const std::vector<int>& shape, int data_format);

// The runtime's profiler; nothing happens without a CPU runtime.
void profileStart(Runtime* runtime, const char* key);
void profileStop(Runtime* runtime, const char* key);

// Logs "<creator> do not support <type> type yet." for the family's source file, function "create".
void logUnsupportedType(const char* file, const char* creator_name, int data_type);

}  // namespace nolkllm
