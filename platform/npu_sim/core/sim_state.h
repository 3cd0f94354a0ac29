// Process-wide state of the simulator that the fronts update (the tests read it via sim_control.h).
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "base/utils/entry_guard.h"
#include "npu_sim/sim_control.h"

namespace npu_sim {

// Records a failed check and logs it; returns kCheckFailed for convenience. Never throws: without
// memory to keep it, the message is only logged.
int fail(const std::string& message) noexcept;
constexpr int kCheckFailed = 0x51;
// Logs and records "<entry>: <what>" the same way; allocates only to keep the record.
void fail_entry(const char* entry, const char* what) noexcept;

// Runs the body of an entry point. The library stood in for returns an error code and never throws, so
// an exception (a malformed file no check caught, memory running out) becomes a failed check, logged as
// every entry guard words it ("<entry>: out of memory").
template <typename Body>
int guarded(const char* entry, Body body) noexcept {
  return nolkguard::guarded(entry, kCheckFailed, body, fail_entry);
}

// Opens `path` to read when it names a regular file (a folder or a device is never read as a file);
// false when it cannot be read. An open that failed for want of memory (base/file/open_file.h) is
// memory running out, not a missing file: it is thrown as std::bad_alloc for the entry's guard to report.
bool open_regular_file(std::ifstream& f, const std::string& path);

// Returns the injected failure code for `op` (consuming it), or 0.
int take_fault(const char* op);

void count_load(const std::string& graph);
void count_deinit(const std::string& graph);
void count_execution(const std::string& graph, int power = -1);
void add_live_handles(int delta);

// Heap registry: buffers are identified by descriptor plus the file's device and inode, so a
// descriptor number reused for something else is not mistaken for the old buffer.
void record_heap_buffer(int fd, const std::string& heap, uint64_t size);
void forget_heap_buffer(int fd);

void record_env(int backend, const char* runtime, const char* dir);
void record_env_deinit();
void record_load(int power, const void* options, size_t options_len);
void record_inputs(const std::vector<int>& offsets, const std::vector<int>& sizes);
// The version's own room in the state: valid, and never freed, for as long as the process runs.
const char* htp_version();
// Stores a flat call and runs the test's hook on it.
void record_flat_call(const FlatCall& call);

}  // namespace npu_sim
