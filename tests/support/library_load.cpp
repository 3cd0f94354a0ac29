#include "tests/support/library_load.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/alloc_walk.h"

namespace nolktest {
namespace {

std::set<std::string> loadedObjects() {
  std::set<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
          static_cast<std::set<std::string>*>(out)->insert(info->dlpi_name);
        return 0;
      },
      &names);
  return names;
}

// The paths of the objects loading `path` brings into this process besides the library itself: it is
// loaded in a child process, which lists what the loader mapped for it.
std::vector<std::string> dependenciesOf(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const std::set<std::string> before = loadedObjects();
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::string names;
    if (handle != nullptr) {
      for (const std::string& name : loadedObjects())
        if (before.count(name) == 0) names += name + "\n";
    }
    const bool written = write(fds[1], names.data(), names.size()) == static_cast<ssize_t>(names.size());
    _exit(handle != nullptr && written ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child process could not load " << path;
  std::vector<std::string> dependencies;
  std::istringstream lines(text);
  for (std::string name; std::getline(lines, name);) {
    if (name != path) dependencies.push_back(name);
  }
  return dependencies;
}

}  // namespace

void walkLibraryLoad(const LibraryLoad& load) {
  ASSERT_EQ(dlopen(load.path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
      << load.path << " is loaded already: its initialisers would not run again";
  for (const std::string& dependency : dependenciesOf(load.path))
    ASSERT_NE(dlopen(dependency.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
  void* handle = nullptr;
  AllocWalk walk;
  walk.call = "dlopen " + load.path.substr(load.path.rfind('/') + 1);
  // The library's initialisers run once per process: every point loads it in a process of its own.
  walk.process_per_point = true;
  walk.run = [&] {
    handle = dlopen(load.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle != nullptr ? 0 : 1;
  };
  // A load the loader refused is tried again, as a host would, and must give a working library.
  walk.afterwards = [&] {
    if (handle == nullptr) handle = dlopen(load.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    if (load.first_calls) load.first_calls(handle);
  };
  // The library's own code asks the heap for nothing. Declared in the project's reach: the loader
  // allocates for every object it maps, which the walks below fail one allocation at a time.
  walk.allocates_nothing = true;
  walk.reach = FaultReach::kProject;
  walkAllocations(walk);
  walk.allocates_nothing = false;
  walk.reach = FaultReach::kWholeProcess;
  for (const WalkResult& result : walkAllocationsInBothModes(walk)) {
    EXPECT_GT(result.refused, 0) << walk.call << ": the loader never refused, so no load was tried again";
  }
}

}  // namespace nolktest
