// Registrations made when the library is loaded, in one translation unit so their order is fixed:
// net-space creators 0 and 1, then the processor count, then the CPU runtime creator and its operators.
// None of it takes memory from the heap (the creators are static objects, the registries fixed tables),
// so the library loads whatever memory is left.
#include "base/utils/never_destroyed.h"
#include "inference/core/netspace.h"
#include "inference/runtime/cpu/cpu_operators.h"
#include "inference/runtime/cpu/cpu_runtime.h"

namespace nolkllm {
namespace {

struct StartUp {
  StartUp() {
    insertNolkNetSpaceCreator(0, nolkutil::neverDestroyedInstance<NetSpaceCreator>());
    insertNolkNetSpaceCreator(1, nolkutil::neverDestroyedInstance<MultiNetSpaceCreator>());
    global_cpu_count = checkCPUCount("/proc/cpuinfo");
    insertNolkRuntimeCreator(NOLK_ARM_CPU, nolkutil::neverDestroyedInstance<CPURuntimeCreator>());
    registerCPUOperators();
  }
};

const StartUp start_up;

}  // namespace
}  // namespace nolkllm
