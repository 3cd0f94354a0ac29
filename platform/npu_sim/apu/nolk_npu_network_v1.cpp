// APU wrapper stand-in: the 23 entry points the APU backend binds by name. Dma-buf heaps are memfds;
// graphs are simulator graphs (core/graph_desc.h). Calls the backend never makes return -1.
#include <android/log.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "apu/apu_graph.h"
#include "core/fd_mapping.h"
#include "core/sim_state.h"

// Gives every entry point C linkage and default visibility, so the library exports each one under
// its plain name.
#define NPU_API extern "C" __attribute__((visibility("default")))

namespace {

// Size of the load-options block. Bytes 0 to 3 are read as the power value; every later byte must
// be 0, except byte 8, which must be 5, and byte 40, which must be 1.
constexpr size_t kLoadOptionsSize = 56;

// Only an object to hand out as an opaque allocator handle; no code here reads its field.
struct Allocator {
  int magic = 0x414C4C43;
};

// Logs a warning naming the entry point and answers -1.
int unused(const char* name) {
  __android_log_print(ANDROID_LOG_WARN, "npu_sim", "%s is not provided by the simulator", name);
  return -1;
}

// memcpy reads a host-order int32 at any byte offset without an alignment demand.
int32_t read_i32(const uint8_t* p, size_t at) {
  int32_t v;
  std::memcpy(&v, p + at, 4);
  return v;
}

// Binds the descriptor lists in the graph's tensor order and runs the graph.
int run(const npu_sim::ApuGraph& g, const int* in_fds, const int* offsets, const int* sizes, const int* out_fds) {
  // Null offsets become 0 and null sizes become -1, the "not given" mark. A v2 call with offsets
  // {0, 0, 256} therefore records lengths {-1, -1, -1}. Both lists go to record_inputs exactly as
  // bound, before any check.
  std::vector<npu_sim::ApuBinding> in(g.desc.input_count()), out(g.desc.output_count());
  std::vector<int> offs, lens;
  for (size_t i = 0; i < in.size(); ++i) {
    in[i].fd = in_fds[i];
    in[i].offset = offsets ? offsets[i] : 0;
    in[i].size = sizes ? sizes[i] : -1;
    offs.push_back(in[i].offset);
    lens.push_back(sizes ? sizes[i] : -1);
  }
  for (size_t i = 0; i < out.size(); ++i) out[i].fd = out_fds[i];
  npu_sim::record_inputs(offs, lens);
  return npu_sim::run_apu_graph(g, in, out);
}

// Runs one execution of any form; `sizes` is null for v1 and v2, `offsets` null for v1.
int execute(void* handle, const int* in_fds, const int* offsets, const int* sizes, const int* out_fds) {
  // A null handle fails before anything is counted.
  if (!handle) return npu_sim::fail("execution with a null graph handle");
  const auto* g = static_cast<const npu_sim::ApuGraph*>(handle);
  // The execution is counted before the injected fault and the descriptor checks, so faulted and
  // rejected runs still count.
  npu_sim::count_execution(g->name, g->power);
  if (int code = npu_sim::take_fault("exec")) return code;
  if (!in_fds || !out_fds) return npu_sim::fail(g->name + ": null descriptor list");
  return run(*g, in_fds, offsets, sizes, out_fds);
}

// Reads and parses a graph from a file or a buffer into a new handle.
int load_graph(void** handle, const char* path_or_buffer, uint32_t size, const std::string& name, const uint8_t* opts) {
  std::vector<uint8_t> bytes;
  // A non-zero size means the pointer is the graph bytes themselves; zero means it is a path to
  // read.
  if (size) {
    bytes.assign(reinterpret_cast<const uint8_t*>(path_or_buffer),
                 reinterpret_cast<const uint8_t*>(path_or_buffer) + size);
  } else {
    std::ifstream f;
    if (!npu_sim::open_regular_file(f, path_or_buffer)) return npu_sim::fail(name + ": cannot open graph file");
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  auto g = std::make_unique<npu_sim::ApuGraph>();
  std::string error;
  if (!npu_sim::parse_graph(bytes.data(), bytes.size(), &g->desc, &error)) {
    npu_sim::fail(name + ": " + error);
    // A graph that does not parse answers -3 after its message is recorded, and no handle is
    // written.
    return -3;
  }
  g->name = name;
  // The graph's power value comes from the first four option bytes.
  g->power = read_i32(opts, 0);
  npu_sim::count_load(name);
  npu_sim::add_live_handles(1);
  *handle = g.release();  // last: a load that throws hands out nothing
  return 0;
}

}  // namespace

// The arguments are recorded first, then any injected fault is taken. Only backend 1 with both
// strings present succeeds.
NPU_API int nolk_npu_env_init(int backend, const char* runtime, const char* dir) {
  return npu_sim::guarded("nolk_npu_env_init", [&] {
    npu_sim::record_env(backend, runtime, dir);
    if (int code = npu_sim::take_fault("env")) return code;
    return backend == 1 && runtime && dir ? 0 : npu_sim::fail("nolk_npu_env_init: unexpected arguments");
  });
}
NPU_API int nolk_npu_env_unsignedinit(int, const char*, const char*) { return unused("nolk_npu_env_unsignedinit"); }
NPU_API int nolk_npu_env_deinit() { return unused("nolk_npu_env_deinit"); }
NPU_API int nolk_npu_init(void*, void*, int, void*, int, int, int, int) { return unused("nolk_npu_init"); }
NPU_API int nolk_npu_init_common(void*, void*, int, void*, int, void*) { return unused("nolk_npu_init_common"); }

// The checks run in order: null arguments, recording the options, injected fault, the extra
// arguments, the option bytes, then the load itself. A fault is taken only after the options are
// recorded.
NPU_API int nolk_npu_init_mtk_large_common(void** handle, const char* path_or_buffer, uint32_t size,
                                           const char* extra, int32_t zero, const void* options) {
  return npu_sim::guarded("nolk_npu_init_mtk_large_common", [&] {
    if (!handle || !path_or_buffer || !options) return npu_sim::fail("graph load: null argument");
    const auto* opts = static_cast<const uint8_t*>(options);
    npu_sim::record_load(read_i32(opts, 0), opts, kLoadOptionsSize);
    // Graphs loaded from memory all carry the name "<buffer>" in counts and messages.
    std::string name = size ? "<buffer>" : path_or_buffer;
    if (int code = npu_sim::take_fault("load")) return code;
    if (!extra || extra[0] != '\0' || zero != 0) return npu_sim::fail(name + ": extra arguments must be \"\" and 0");
    for (size_t i = 4; i < kLoadOptionsSize; ++i) {
      uint8_t want = i == 8 ? 5 : i == 40 ? 1 : 0;
      if (opts[i] != want)
        return npu_sim::fail(name + ": load options byte " + std::to_string(i) + " is " + std::to_string(opts[i]));
    }
    return load_graph(handle, path_or_buffer, size, name, opts);
  });
}

NPU_API int nolk_npu_deinit(void*) { return unused("nolk_npu_deinit"); }

// Clearing the slot makes a second deinit of the same slot fail with "no graph in the slot" rather
// than delete twice.
NPU_API int nolk_npu_deinit_common(void** slot) {
  return npu_sim::guarded("nolk_npu_deinit_common", [&] {
    if (!slot || !*slot) return npu_sim::fail("nolk_npu_deinit_common: no graph in the slot");
    auto* g = static_cast<npu_sim::ApuGraph*>(*slot);
    // The graph goes whether or not its count can be kept.
    npu_sim::guarded("nolk_npu_deinit_common", [&] {
      npu_sim::count_deinit(g->name);
      return 0;
    });
    // The live-handle count falls even if counting the deinit failed, keeping it in step with the
    // delete.
    npu_sim::add_live_handles(-1);
    delete g;
    *slot = nullptr;
    return 0;
  });
}

NPU_API int nolk_npu_excute(void*, void*, void*) { return unused("nolk_npu_excute"); }
NPU_API int nolk_npu_excute_usefd(void*, void*, int, void*, int) { return unused("nolk_npu_excute_usefd"); }
NPU_API int nolk_npu_excute_common(void*, void*, void*) { return unused("nolk_npu_excute_common"); }

// Only the descriptor lists are used; the address lists are ignored, and inputs are read at offset
// 0.
NPU_API int nolk_npu_excute_common_usefd(void* handle, void** in_addrs, int* in_fds, void** out_addrs,
                                         int* out_fds) {
  return npu_sim::guarded("nolk_npu_excute_common_usefd",
                          [&] { return execute(handle, in_fds, nullptr, nullptr, out_fds); });
}

// Like v1, but every input is read from its given offset.
NPU_API int nolk_npu_excute_common_usefd_v2(void* handle, void** in_addrs, int* in_fds, int* in_offsets,
                                            void** out_addrs, int* out_fds) {
  return npu_sim::guarded("nolk_npu_excute_common_usefd_v2", [&] {
    if (!in_offsets) return npu_sim::fail("v2 execution without offsets");
    return execute(handle, in_fds, in_offsets, nullptr, out_fds);
  });
}

#ifndef NPU_SIM_WITHOUT_V3
// Offsets and sizes are both required; each given size is checked against the graph's contract in
// run_apu_graph.
NPU_API int nolk_npu_excute_common_usefd_v3(void* handle, void** in_addrs, int* in_fds, int* in_offsets,
                                            int* in_sizes, void** out_addrs, int* out_fds) {
  return npu_sim::guarded("nolk_npu_excute_common_usefd_v3", [&] {
    if (!in_offsets || !in_sizes) return npu_sim::fail("v3 execution without offsets or sizes");
    return execute(handle, in_fds, in_offsets, in_sizes, out_fds);
  });
}
#endif

NPU_API const char* nolk_npu_version() { return "standin-1"; }
NPU_API void nolk_npu_debug_level(int) {}
// Returns 0 unconditionally.
NPU_API int nolk_supportDmaFileBackend() { return 0; }

// An injected "allocator" fault, or an exception caught by the guard, gives a null allocator.
NPU_API void* nolk_CreateDmabufHeapBufferAllocator() {
  return nolkguard::guarded("nolk_CreateDmabufHeapBufferAllocator", static_cast<void*>(nullptr),
                            []() -> void* {
                              if (npu_sim::take_fault("allocator")) return nullptr;
                              return new Allocator();
                            },
                            npu_sim::fail_entry);
}

// Deleting a null pointer does nothing, so freeing a null allocator is harmless.
NPU_API void nolk_FreeDmabufHeapBufferAllocator(void* allocator) { delete static_cast<Allocator*>(allocator); }

NPU_API int nolk_DmabufHeapAlloc(void* allocator, const char* heap, size_t size, unsigned int flags,
                                 uint64_t legacy) {
  // Only the two named heaps with zero flags and a zero legacy argument are accepted.
  if (!allocator || !heap || size == 0 || flags != 0 || legacy != 0) return -1;
  if (std::strcmp(heap, "mtk_mm") != 0 && std::strcmp(heap, "mtk_mm-uncached") != 0) return -1;
  const std::string name = heap;  // within the string's own storage: never allocates
  if (npu_sim::take_fault("alloc")) return -1;
  int fd = memfd_create(heap, MFD_CLOEXEC);
  // The new descriptor is moved to the lowest free number from 1 up and the original is closed. If
  // that fails, moved is -1 and the allocation is refused below.
  if (fd == 0) {  // descriptor 0 means failure to the caller; never hand it out
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    fd = moved;
  }
  if (fd < 0) return -1;
  // The memfd gets exactly size bytes, so a mapping of it sees the requested length.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return -1;
  }
  // A buffer the registry cannot hold is refused, as one the system could not make.
  if (npu_sim::guarded("nolk_DmabufHeapAlloc", [&] {
        npu_sim::record_heap_buffer(fd, name, size);
        return 0;
      }) != 0) {
    // The descriptor is closed so a refused allocation leaves nothing open.
    close(fd);
    return -1;
  }
  return fd;
}

// No cache work is done; it succeeds for any non-null allocator with a positive descriptor.
NPU_API int nolk_DmabufHeapCpuSyncEnd(void* allocator, int fd, uint64_t) { return allocator && fd > 0 ? 0 : -1; }
NPU_API int nolk_DmabufHeapCpuSyncStart(void* allocator, int fd, uint64_t) { return allocator && fd > 0 ? 0 : -1; }
// File-backed allocation always fails.
NPU_API int nolk_DmabufHeapAllocFileBackend(void*, const char*, const char*, int32_t) { return -1; }
