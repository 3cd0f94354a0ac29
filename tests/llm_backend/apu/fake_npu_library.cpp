// A wrapper library with only some of the NPU names, whose results the test sets: heap descriptors the
// simulator never hands out (0), and executions that succeed without a graph.
#include <cstddef>
#include <cstdint>

namespace {
int g_result = 0;
int g_heap_fd = 0;
char g_allocator;
}  // namespace

extern "C" {

void fake_npu_set(int result, int heap_fd) {
  g_result = result;
  g_heap_fd = heap_fd;
}

int nolk_npu_env_init(int, const char*, const char*) { return g_result; }
int nolk_npu_excute_common(void*, void*, void*) { return g_result; }
int nolk_npu_excute_common_usefd(void*, void**, int*, void**, int*) { return g_result; }
int nolk_npu_excute_common_usefd_v2(void*, void**, int*, int*, void**, int*) { return g_result; }
int nolk_npu_excute_common_usefd_v3(void*, void**, int*, int*, int*, void**, int*) { return g_result; }
void* nolk_CreateDmabufHeapBufferAllocator() { return &g_allocator; }
int nolk_DmabufHeapAlloc(void*, const char*, size_t, unsigned int, uint64_t) { return g_heap_fd; }
}
