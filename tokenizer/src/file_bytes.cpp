#include "tokenizer/src/file_bytes.h"

// Reads in chunks instead of trusting the size a seek reports, which is meaningless for a folder or a pipe.
bool read_file_bytes(std::ifstream& file, std::string& bytes) {
  char chunk[1 << 16];
  bytes.clear();
  while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0) bytes.append(chunk, static_cast<size_t>(file.gcount()));
  return !file.bad();
}
