// Test hook of the log stand-in: while a sink is installed, every written line goes to it instead of stderr.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*android_log_sink)(int prio, const char* tag, const char* text, void* user);

// Writes one message to stderr as the log does while no sink is installed ("P/tag: text", one line per
// message), so a sink can pass messages on unchanged.
void android_log_write_default(int prio, const char* tag, const char* text);

// Installs `sink` (null restores stderr). Not thread-safe against concurrent logging; tests install it first.
void android_log_set_sink(android_log_sink sink, void* user);

#ifdef __cplusplus
}
#endif
