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
  // Like the system log, this never throws: a message longer than the stack buffer that finds no
  // memory for its text is written truncated.
  char fixed[1024];
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(fixed, sizeof fixed, fmt, copy);
  va_end(copy);
  std::string text;
  const char* line = fixed;
  if (n >= static_cast<int>(sizeof fixed)) {
    try {
      text.assign(static_cast<size_t>(n), '\0');
      std::vsnprintf(&text[0], text.size() + 1, fmt, args);
      line = text.c_str();
    } catch (const std::exception&) {
    }
  } else if (n < 0) {
    fixed[0] = '\0';
  }
  va_end(args);

  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sink != nullptr) {
    try {
      g_sink(prio, tag ? tag : "", line, g_user);
    } catch (...) {
      // A test sink that cannot keep the line loses it; the caller never sees it fail.
    }
  } else {
    android_log_write_default(prio, tag ? tag : "", line);
  }
  return static_cast<int>(std::strlen(line));
}
