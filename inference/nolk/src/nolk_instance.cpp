#include "nolk_instance.h"

namespace {
const char kNolkVersion[] = "4.0.0.0";
}

const char* NolkLLMInstance::getNolkVersion() { return kNolkVersion; }
