#include <android/log.h>
#include <android/log_capture.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_mutex;
android_log_sink g_sink = nullptr;
// A device's logger keeps about 4 KB of one line.
constexpr size_t kMaxLine = 4068;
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

// A device's log library never throws and never allocates for a line: a line longer than its buffer is
// cut, and a failing sink loses the line rather than the caller's call.
extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char text[kMaxLine];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  if (n < 0) return n;
  try {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_sink != nullptr) {
      g_sink(prio, tag ? tag : "", text, g_user);
    } else {
      android_log_write_default(prio, tag ? tag : "", text);
    }
  } catch (...) {
    return -1;
  }
  return static_cast<int>(std::strlen(text));
}
