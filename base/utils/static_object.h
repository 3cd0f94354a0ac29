// Objects that live as long as the process without asking the heap: the creators the libraries
// register while they load. Building one allocates nothing, so a load never fails for want of memory,
// and none is ever destroyed, so a registry's pointer stays good until the process ends.
#pragma once

#include <new>

namespace nolkllm {

// The one T of the process, built in static storage on the first call.
template <class T>
T* staticObject() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* const object = ::new (static_cast<void*>(storage)) T();
  return object;
}

}  // namespace nolkllm
