// The in-query and interrupt flags of a backend, read and written under its context's mutex (the
// host may ask or interrupt from another thread while a generation runs). Before init there is no
// context: reads give `before_init` and writes are dropped.
#pragma once

#include <mutex>
#include <type_traits>

namespace qel {

// The flag's own type alone decides T; the value adapts to it.
template <typename T>
using backend_flag_value = typename std::common_type<T>::type;

template <typename Context, typename T>
T read_backend_flag(Context* ctx, const T& flag, backend_flag_value<T> before_init) {
  if (!ctx) return before_init;
  std::lock_guard<std::mutex> lock(ctx->mutex);
  return flag;
}

template <typename Context, typename T>
void write_backend_flag(Context* ctx, T& flag, backend_flag_value<T> value) {
  if (!ctx) return;
  std::lock_guard<std::mutex> lock(ctx->mutex);
  flag = value;
}

}  // namespace qel
