// The backend libraries loaded by the host while memory runs out. Loading registers the library's
// creators in order without asking the heap for anything; right after it, the host creates every
// registered backend. Then each creation is walked: a refusal gives null with its error line, and a
// later creation works. (The host's own entries are walked in the host stand-in's tests.)
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "llm_backend/common/llm_backend.h"
#include "qel_base.h"
#include "tests/support/alloc_walk.h"
#include "tests/support/class_name.h"
#include "tests/support/library_load.h"

namespace {

using nolktest::AllocWalk;

struct Plugin {
  const char* path;
  std::vector<std::pair<int, std::string>> backends;  // id and backend class, in registration order
};

std::vector<int> idsOf(const Plugin& plugin) {
  std::vector<int> ids;
  for (const auto& backend : plugin.backends) ids.push_back(backend.first);
  return ids;
}

void expectCreates(int id, const std::string& backend_class) {
  std::unique_ptr<qel::LLMBackend> backend(qel::createLLMBackend(id));
  ASSERT_NE(backend, nullptr) << "id " << id;
  EXPECT_EQ(nolktest::className(*backend), backend_class) << "id " << id;
}

void checkPlugin(const Plugin& plugin) {
  nolktest::walkLibraryLoad({plugin.path, [&](void*) {
    EXPECT_EQ(qel::registeredLLMBackendIds(), idsOf(plugin));
    for (const auto& [id, backend_class] : plugin.backends) expectCreates(id, backend_class);
  }});
  if (testing::Test::HasFatalFailure()) return;
  // The load was walked in processes of their own; the creations are walked in this one.
  ASSERT_NE(dlopen(plugin.path, RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();

  for (const auto& created : plugin.backends) {
    const int id = created.first;
    const std::string& backend_class = created.second;
    std::unique_ptr<qel::LLMBackend> backend;
    AllocWalk walk;
    walk.call = "createLLMBackend(" + std::to_string(id) + ")";
    walk.prepare = [&] { backend.reset(); };
    walk.run = [&] {
      backend.reset(qel::createLLMBackend(id));
      return backend != nullptr ? 0 : 1;
    };
    walk.refusal_lines = {"create: out of memory"};
    walk.on_success = [&] { EXPECT_EQ(nolktest::className(*backend), backend_class); };
    walk.afterwards = [&] { expectCreates(id, backend_class); };
    nolktest::walkAllocationsInBothModes(walk);
  }
}

TEST(RegistrationLoad, Apu) {
  checkPlugin({QEL_APU_LIBRARY, {{3, "qel::APUBackend13B"}, {2, "qel::APUBackend3B"}, {0, "qel::APUBackend7B"}}});
}

TEST(RegistrationLoad, Htp) {
  checkPlugin({QEL_HTP_LIBRARY, {{12, "qel::HTP3BBackend"}, {10, "qel::HTPBackend"}}});
}

}  // namespace
