// The main job: loads the engine as a host application does and reports what it runs.
#include <cstdio>

#include "nolk_instance.h"

int main() {
  NolkLLMInstance instance;
  std::printf("nolk engine %s\n", instance.getNolkVersion());
  return 0;
}
