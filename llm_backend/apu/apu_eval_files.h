// The files every evaluation strategy reads while it loads: whole files (embedding table, overture
// image) and scrambled decode graphs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel {

// Which step of reading a whole file failed; errno describes it. kOpenFailed: no regular file there,
// or one that could not be opened for a reason other than memory.
enum class ReadResult { kOk, kOpenFailed, kSizeFailed, kNoMemory, kReadFailed };

// Reads the whole file at `path` into `out`. When memory runs out, for the open or for the contents, it
// writes "read_whole_file: out of memory" and gives kNoMemory (errno ENOMEM); every other failure is
// the caller's to report.
ReadResult read_whole_file(const std::string& path, std::vector<uint8_t>* out);

// Reads the int4 embedding table of `n_vocab` rows of `embedding_len` values (packed values, then one
// fp16 scale per 32 values) into `out`; false after a log line naming the file or the failure.
bool read_embedding_table(const std::string& path, int64_t n_vocab, int32_t embedding_len, std::vector<uint8_t>* out);

// Reads the scrambled graph file at `path` into `buffer`, descrambles it there and loads it into
// `*handle` at `power`. False when the file cannot be read or the graph does not load; when memory ran
// out for the open or the buffer, after "load_scrambled_graph_file: out of memory".
bool load_scrambled_graph_file(const std::string& path, std::vector<char>* buffer, int power, void** handle);

}  // namespace qel
