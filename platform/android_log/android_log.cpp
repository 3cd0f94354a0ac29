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

// Like the system's log, this C entry never raises: callers log from threads and from code that must
// not throw. Without memory for a long message the line is cut to a stack buffer; a sink that raises
// loses its line.
extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char short_text[1024];
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(short_text, sizeof(short_text), fmt, copy);
  va_end(copy);
  std::string long_text;
  const char* text = short_text;
  if (n >= static_cast<int>(sizeof(short_text))) {
    try {
      long_text.resize(static_cast<size_t>(n));
      std::vsnprintf(&long_text[0], long_text.size() + 1, fmt, args);
      text = long_text.c_str();
    } catch (...) {
    }
  } else if (n < 0) {
    short_text[0] = '\0';
  }
  va_end(args);

  std::lock_guard<std::mutex> lock(g_mutex);
  try {
    if (g_sink != nullptr) {
      g_sink(prio, tag ? tag : "", text, g_user);
    } else {
      android_log_write_default(prio, tag ? tag : "", text);
    }
  } catch (...) {
  }
  return static_cast<int>(std::strlen(text));
}
