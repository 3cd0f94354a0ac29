// A plug-in as the backend libraries are one: its static initialiser registers the echo backend under
// id 42 while the library loads.
#include "echo_backend.h"
#include "qel_base.h"

namespace {
const bool registered = (qel::insertLLMBackendCreator(42, new qeltest::EchoBackendCreator), true);
}
