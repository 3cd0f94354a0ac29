// The backend libraries as a host meets them: the host provides the registration entry itself and
// records every call, then loads each shipped library by path. Each library must register its ids in
// the host's expected order while it loads, each with a creator that makes the backend of its id.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "llm_backend/common/llm_backend.h"
#include "tests/support/class_name.h"

namespace {

std::vector<std::pair<int, const qel::BackendCreator*>> g_registrations;

}  // namespace

namespace qel {

// The host's entry, exported by this program: the libraries bind to it as they bind to the host's.
void insertLLMBackendCreator(int id, const BackendCreator* creator) { g_registrations.emplace_back(id, creator); }

}  // namespace qel

namespace {

TEST(ShippedRegistration, EachLibraryRegistersItsIdsInOrderWhileLoading) {
  struct Library {
    const char* path;
    std::vector<std::pair<int, std::string>> backends;  // id and backend class, in registration order
  };
  const Library libraries[] = {
      {QEL_APU_LIBRARY, {{3, "qel::APUBackend13B"}, {2, "qel::APUBackend3B"}, {0, "qel::APUBackend7B"}}},
      {QEL_HTP_LIBRARY, {{12, "qel::HTP3BBackend"}, {10, "qel::HTPBackend"}}},
  };
  for (const Library& library : libraries) {
    SCOPED_TRACE(library.path);
    g_registrations.clear();
    // The host keeps the creators for the life of the process: the library stays loaded.
    ASSERT_NE(dlopen(library.path, RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();
    std::vector<int> ids, expected_ids;
    for (const auto& registration : g_registrations) ids.push_back(registration.first);
    for (const auto& backend : library.backends) expected_ids.push_back(backend.first);
    ASSERT_EQ(ids, expected_ids);
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_NE(g_registrations[i].second, nullptr) << "id " << ids[i];
      std::unique_ptr<qel::LLMBackend> backend(g_registrations[i].second->create());
      ASSERT_NE(backend, nullptr) << "id " << ids[i];
      EXPECT_EQ(nolktest::className(*backend), library.backends[i].second) << "id " << ids[i];
    }
  }
}

}  // namespace
