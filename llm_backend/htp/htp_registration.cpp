// The creators this library offers the host, registered while it loads. One initialiser registers them
// all, so the host sees them in this order whatever order the link or a unity batch gives the files'
// initialisers. The host keeps the creators for the life of the process.
#include "llm_backend/htp/htp_3b_backend.h"
#include "llm_backend/htp/htp_7b_backend.h"
#include "qel_base.h"

namespace qel {
namespace {

bool register_htp_backends() {
  insertLLMBackendCreator(LLM_BACKEND_HTP_3B, new HTP3BBackendCreator);
  insertLLMBackendCreator(LLM_BACKEND_HTP_7B, new HTPBackendCreator);
  return true;
}

const bool kHtpBackendsRegistered = register_htp_backends();

}  // namespace
}  // namespace qel
