#include "tests/support/process_census.h"

#include <dirent.h>
#include <unistd.h>

namespace nolktest {

namespace {

// Entries of a /proc folder, without the dot entries.
int entries(const char* path) {
  int n = 0;
  if (DIR* dir = opendir(path)) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

}  // namespace

int thread_count() { return entries("/proc/self/task"); }

int open_fd_count() { return entries("/proc/self/fd") - 1; }  // less the listing's own descriptor

int thread_count_settled(int expected) {
  for (int i = 0; i < 500 && thread_count() != expected; ++i) usleep(10000);
  return thread_count();
}

int baseline_thread_count() {
  int last = thread_count(), same = 0;
  for (int i = 0; i < 200 && same < 3; ++i) {
    usleep(20000);
    const int now = thread_count();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

}  // namespace nolktest
