// Registrations made when the library is loaded, in one translation unit so their order is fixed:
// net-space creators 0 and 1, then the processor count, then the CPU runtime creator and its operators.
#include "inference/core/netspace.h"
#include "inference/runtime/cpu/cpu_operators.h"
#include "inference/runtime/cpu/cpu_runtime.h"

namespace nolkllm {
namespace {

struct StartUp {
  StartUp() {
    insertNolkNetSpaceCreator(0, new NetSpaceCreator());
    insertNolkNetSpaceCreator(1, new MultiNetSpaceCreator());
    global_cpu_count = checkCPUCount("/proc/cpuinfo");
    insertNolkRuntimeCreator(NOLK_ARM_CPU, new CPURuntimeCreator());
    registerCPUOperators();
  }
};

const StartUp start_up;

}  // namespace
}  // namespace nolkllm
