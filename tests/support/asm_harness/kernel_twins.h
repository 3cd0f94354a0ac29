// The kernels of a twin pair that a test runs: the plain kernel on every core, its dot-product twin only
// where the core has the dot-product instructions (pass nolkllm::cpuHasDotProd()). A run on a core
// without them (QEMU_CPU=cortex-a53) thus still tests the plain kernel and never reaches an SDOT.
#pragma once

#include <vector>

namespace nolktest {

template <typename Fn>
struct KernelTwin {
  const char* name;
  Fn* fn;
};

template <typename Fn>
std::vector<KernelTwin<Fn>> kernelTwins(Fn* plain, Fn* dot, bool core_has_dot) {
  std::vector<KernelTwin<Fn>> twins{{"plain", plain}};
  if (core_has_dot) twins.push_back({"dot", dot});
  return twins;
}

}  // namespace nolktest
