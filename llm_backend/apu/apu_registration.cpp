// The creators this library offers the host, registered while it loads. One initialiser registers them
// all, so the host sees them in this order whatever order the link or a unity batch gives the files'
// initialisers. The creators are static objects that are never destroyed: registering asks the heap
// for nothing, so the library loads whatever memory is left, and the host's pointers stay good for the
// life of the process.
#include "base/utils/never_destroyed.h"
#include "llm_backend/apu/apu_13b_backend.h"
#include "llm_backend/apu/apu_3b_backend.h"
#include "llm_backend/apu/apu_7b_backend.h"
#include "qel_base.h"

namespace qel {
namespace {

bool register_apu_backends() {
  insertLLMBackendCreator(LLM_BACKEND_APU_13B, nolkutil::neverDestroyedInstance<APUBackend13BCreator>());
  insertLLMBackendCreator(LLM_BACKEND_APU_3B, nolkutil::neverDestroyedInstance<APUBackend3BCreator>());
  insertLLMBackendCreator(LLM_BACKEND_APU_7B, nolkutil::neverDestroyedInstance<APUBackendCreator>());
  return true;
}

const bool kApuBackendsRegistered = register_apu_backends();

}  // namespace
}  // namespace qel
