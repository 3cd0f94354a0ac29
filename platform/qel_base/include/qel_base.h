// Stand-in for the host library the backend plug-ins link: the four services they call, and the host
// side that creates a backend by id from the creators the plug-ins registered while loading.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qel {

class BackendCreator;
class LLMBackend;
struct llm_params;

// Keeps `creator` for the life of the process under `id`. The first registration of an id wins; a second
// one is logged and ignored, as are a null creator and one beyond the room of the host's table (32 ids).
// Allocates nothing: plug-ins call it while they load.
void insertLLMBackendCreator(int id, const BackendCreator* creator);

// The end-of-sequence token id.
int llm_token_eos();

// True when the zero-terminated text does not end inside a UTF-8 character that could still be completed,
// so pending text may be released. Endings that can never become valid count as complete: they are
// released and then cleaned.
bool isCompleteUTF8Char(const char* text);

// The text with every byte removed that does not start a well-formed UTF-8 sequence (overlong forms,
// surrogates, values above U+10FFFF, truncated and stray bytes); the result is valid UTF-8.
std::string remove_illegal_utf8_chars(const std::string& text);

// Host side. Nothing raised inside these calls leaves them: it becomes their failure result and an
// error line "<call>: <what>" ("out of memory" for an allocation that failed).
const BackendCreator* findLLMBackendCreator(int id);  // null when no creator has the id
// A new backend owned by the caller; null when no creator has the id or the creator failed.
LLMBackend* createLLMBackend(int id);
std::vector<int> registeredLLMBackendIds();  // in registration order; empty when memory runs out

// One generation as a host runs it: creates the backend registered under `id`, initialises it with
// `params` (init_base), streams every piece of the answer to `prompt` to `out` as it arrives, writes the
// timing report (print_timing) and releases the backend. Returns 0, or the first failing step's code:
// -1 when no backend has the id, 1 when the backend cannot be created or memory runs out.
int run_llm_backend(int id, const llm_params& params, const std::string& prompt, std::FILE* out);

}  // namespace qel
