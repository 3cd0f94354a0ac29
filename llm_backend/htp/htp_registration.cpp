// The creators this library offers the host, registered while it loads. One initialiser registers them
// all, so the host sees them in this order whatever order the link or a unity batch gives the files'
// initialisers. The creators are static objects that are never destroyed: registering asks the heap
// for nothing, so the library loads whatever memory is left, and the host's pointers stay good for the
// life of the process.
#include "base/utils/never_destroyed.h"
#include "llm_backend/htp/htp_3b_backend.h"
#include "llm_backend/htp/htp_7b_backend.h"
#include "qel_base.h"

namespace qel {
namespace {

bool register_htp_backends() {
  insertLLMBackendCreator(LLM_BACKEND_HTP_3B, nolkutil::neverDestroyedInstance<HTP3BBackendCreator>());
  insertLLMBackendCreator(LLM_BACKEND_HTP_7B, nolkutil::neverDestroyedInstance<HTPBackendCreator>());
  return true;
}

const bool kHtpBackendsRegistered = register_htp_backends();

}  // namespace
}  // namespace qel
