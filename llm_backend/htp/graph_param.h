// Graph description files (".param"): one text file per graph listing the graph's name and its
// input and output tensors with shape, quantisation and element type. Parsing is bounds-checked:
// the files come with the model and are not trusted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qel {

class IonBuffer;

// One tensor of a graph description; `buffer` and `buffer_offset` are filled when a buffer is bound.
struct graph_tensor {
  uint32_t dims[4] = {1, 1, 1, 1};
  uint32_t id = 0;
  int32_t offset = 0;
  float scale = 0.0f;
  int32_t dtype = 1;
  int32_t buffer_offset = 0;
  IonBuffer* buffer = nullptr;  // not owned
  std::string name;
};

// Bytes per element of a dtype code: {1, 2, 2, 4, 4} for 0..4, 2 for any other code.
uint32_t element_size(int32_t dtype);
// Element size times the product of the dims, in 64 bits so no shape can wrap it.
uint64_t tensor_bytes(const graph_tensor& t);

// Longest graph name or tensor name accepted; a longer token fails the parse.
constexpr size_t kMaxGraphTokenLength = 255;

// Tensors of every graph read so far; several files naming the same graph add to the same lists.
struct graph_descriptions {
  std::vector<std::string> graph_names;  // in the order the files were parsed
  std::map<std::string, std::vector<graph_tensor>> input_tensors;
  std::map<std::string, std::vector<graph_tensor>> output_tensors;
};

// Parses the text of one description into `out`: 1 ok, 0 when the text is malformed (no graph name,
// an over-long or too short token, a negative dimension).
int parse_graph_text(const std::string& text, graph_descriptions& out);
// Reads the file at `path` whole and parses it: 1 ok, 0 failure (logged).
int parse_graph_info(const char* path, graph_descriptions& out);

}  // namespace qel
