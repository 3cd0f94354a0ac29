#include <android/log.h>
#include <android/log_capture.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_mutex;
android_log_sink g_sink = nullptr;
void* g_user = nullptr;

char priorityLetter(int prio) {
  static const char kLetters[] = "??VDIWEFS";
  return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? kLetters[prio] : '?';
}

}  // namespace

extern "C" void android_log_write_default(int prio, const char* tag, const char* text) {
  // Messages often carry their own line end; the line gets exactly one.
  const size_t length = std::strlen(text);
  const bool ends_line = length > 0 && text[length - 1] == '\n';
  std::fprintf(stderr, "%c/%s: %s%s", priorityLetter(prio), tag, text, ends_line ? "" : "\n");
}

extern "C" void android_log_set_sink(android_log_sink sink, void* user) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = sink;
  g_user = user;
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(&text[0], text.size() + 1, fmt, args);
  va_end(args);

  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sink != nullptr) {
    g_sink(prio, tag ? tag : "", text.c_str(), g_user);
  } else {
    android_log_write_default(prio, tag ? tag : "", text.c_str());
  }
  return static_cast<int>(text.size());
}
