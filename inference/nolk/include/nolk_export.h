// Marks the symbols libnolk_llm exports; everything else is hidden.
#pragma once

#define NOLK_EXPORT __attribute__((visibility("default")))
