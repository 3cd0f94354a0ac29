// Exported engine API: one NolkLLMInstance holds one built model.
#pragma once

#include "nolk_export.h"

class NOLK_EXPORT NolkLLMInstance {
 public:
  // Version text of the engine, "4.0.0.0".
  const char* getNolkVersion();
};
