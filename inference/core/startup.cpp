// The start-up registrations, in one translation unit so their order is fixed. None of it takes memory
// from the heap (the creators are static objects, the registries fixed tables), so the library loads
// whatever memory is left, and a first call that has to make them cannot fail for want of it either.
#include "inference/core/startup.h"

#include <pthread.h>

#include "base/utils/never_destroyed.h"
#include "inference/core/netspace.h"
#include "inference/runtime/cpu/cpu_operators.h"
#include "inference/runtime/cpu/cpu_runtime.h"

namespace nolkllm {
namespace {

// pthread_once rather than std::call_once: it needs neither memory nor thread-local storage. startUp must
// never call an exported registry entry: each of them runs ensureStartUp first, and would wait on the
// once that is running it.
pthread_once_t start_up_once = PTHREAD_ONCE_INIT;

void startUp() {
  storeNetSpaceCreator(0, nolkutil::neverDestroyedInstance<NetSpaceCreator>());
  storeNetSpaceCreator(1, nolkutil::neverDestroyedInstance<MultiNetSpaceCreator>());
  global_cpu_count = checkCPUCount("/proc/cpuinfo");
  storeRuntimeCreator(NOLK_ARM_CPU, nolkutil::neverDestroyedInstance<CPURuntimeCreator>());
  registerCPUOperators();
}

struct StartUpAtLoad {
  StartUpAtLoad() { ensureStartUp(); }
};

const StartUpAtLoad start_up_at_load;

}  // namespace

void ensureStartUp() { pthread_once(&start_up_once, startUp); }

}  // namespace nolkllm
