// Test hook of the log stand-in: while a sink is installed, every written line goes to it instead of stderr.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*android_log_sink)(int prio, const char* tag, const char* text, void* user);

// Installs `sink` (null restores stderr). Not thread-safe against concurrent logging; tests install it first.
void android_log_set_sink(android_log_sink sink, void* user);

#ifdef __cplusplus
}
#endif
