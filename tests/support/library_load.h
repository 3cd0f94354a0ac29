// Loading a shared library while memory runs out. Each of the system's libraries registers what it
// offers from static initialisers that ask the heap for nothing: in the project's reach, the walk of the
// load (its dependencies loaded first, so only the library's own initialisers count) must find no
// allocation point at all. The loader, though, allocates for every object it maps and may refuse the
// load for want of memory; a load tried again must then give a working library. The whole-process walks
// fail the loader's allocations one at a time and must see it refuse at least once. A dependency that is
// not ours may still end the process when its own initialiser cannot allocate; its load is not walked.
//
// A library's initialisers run once per process, so a program walks the load of one library: one
// ctest entry per library.
#pragma once

#include <functional>
#include <string>

namespace nolktest {

struct LibraryLoad {
  std::string path;
  // Run after the load, unfaulted, with the library's handle: its first calls, checked.
  std::function<void(void* handle)> first_calls;
};

// Loads the libraries `load.path` depends on, then walks its load with the one walker of
// tests/support/alloc_walk.h, running `first_calls` after every point. The library must not be loaded yet.
void walkLibraryLoad(const LibraryLoad& load);

}  // namespace nolktest
