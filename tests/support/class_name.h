// The demangled name of an object's dynamic class, as a test asserts which class a factory made.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <string>
#include <typeinfo>

namespace nolktest {

template <class T>
std::string className(const T& object) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(object).name(), nullptr, nullptr, &status);
  std::string result = status == 0 ? name : typeid(object).name();
  std::free(name);
  return result;
}

}  // namespace nolktest
