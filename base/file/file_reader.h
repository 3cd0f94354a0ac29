// Reads model files (lite model, LLM model description, LLM weights) into memory and keeps every buffer
// it handed out until they are released together.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nolkllm {

struct BuildRecord;

class ModelFileReader {
 public:
  // Reads the whole file; writes its length into the record's runtime_config.model_length.
  // Returns the buffer (owned by the reader), or null.
  const char* _readModelFile(const char* path, BuildRecord& record);
  // The same read without a build record; `length` gets the byte count (0 on failure).
  const char* createModel(const char* path, uint64_t& length);
  // Keeps a buffer made elsewhere (an unwrapped model) with the others; returns it.
  const char* keepBuffer(std::unique_ptr<char[]> buffer, uint64_t length);
  // Frees every buffer handed out so far; earlier results become invalid.
  void _unmapModelFile();

  size_t recordCount() const { return records_.size(); }

 private:
  struct Record {
    std::unique_ptr<char[]> buffer;
    uint64_t length;
    std::string path;
  };

  const char* readFile(const char* path, const char* func, uint64_t& length);

  std::vector<Record> records_;
};

}  // namespace nolkllm
