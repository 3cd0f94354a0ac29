/*
 * Parses graph description text into per-graph lists of input and output tensors. Lines are
 * counted by position among the non-empty lines only. The first six form a header, and each
 * following run of seven describes one tensor, so parse_graph_text routes each line to header_line
 * or block_line by its index. param_parser keeps one tensor record for the whole file and copies
 * it into a list when a block's offset line arrives. parse_graph_info checks and reads the file,
 * then hands its text on.
 */
#include "llm_backend/htp/graph_param.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/file/open_file.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/htp/htp_trace.h"

namespace qel {

namespace {

// Larger descriptions are refused before reading: real ones are a few kilobytes.
constexpr std::streamoff kMaxParamFileSize = 64 << 20;
// The config token carries the closing "***" of its line.
constexpr size_t kConfigTokenTail = 3;
// Only when the header's npu_type equals this value are the dtype and tensor name read from a
// block's first line.
constexpr int kNamedTensorNpuType = 5;

// The whitespace-free token at `p` after leading whitespace (scanf's %s); empty when there is none.
std::string read_token(const char* p) {
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  const char* begin = p;
  while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) ++p;
  return std::string(begin, p);
}

// Reads "***input tensor dtype=%d config %s***" (or the output form) into `rec`; false when the
// config token is too short or too long to be a name.
bool read_named_header(const std::string& line, const char* pattern, graph_tensor& rec) {
  int dtype = 0;
  int name_at = -1;
  // %n does not count toward sscanf's result, so a result of 1 only means the dtype matched.
  // name_at stays -1 when " config" did not follow, and the earlier name is then kept.
  if (std::sscanf(line.c_str(), pattern, &dtype, &name_at) < 1) return true;
  rec.dtype = dtype;
  if (name_at < 0) return true;
  const std::string token = read_token(line.c_str() + name_at);
  if (token.empty()) return true;
  // Example: "input_ids***" has length 12 and gives the name "input_ids". A token of exactly "***"
  // gives an empty name.
  if (token.size() < kConfigTokenTail || token.size() > kMaxGraphTokenLength + kConfigTokenTail) {
    QEL_LOGE("%s: tensor config token of length %zu rejected", "parse_graph_info", token.size());
    return false;
  }
  rec.name = token.substr(0, token.size() - kConfigTokenTail);
  return true;
}

// The IO and cache bindings compute offsets from a tensor's byte size in signed 64 bits; four dims of
// 65536 would wrap it to 0.
bool bytes_fit(const graph_tensor& t) {
  uint64_t bytes = element_size(t.dtype);
  for (uint32_t d : t.dims) {
    if (__builtin_mul_overflow(bytes, d, &bytes)) return false;
  }
  return bytes <= static_cast<uint64_t>(INT64_MAX);
}

struct param_parser {
  explicit param_parser(graph_descriptions& o) : out(o) {}

  graph_descriptions& out;
  // Stays 0 when the first line does not match, which turns the named-header form off.
  int npu_type = 0;
  std::string graph;
  graph_tensor rec;  // one record for the whole file: fields a block leaves out carry over
  // Comes from the last block line starting with "***". The record goes into the inputs only for
  // 'i', and into the outputs for any other value, 0 included.
  char direction = 0;

  bool header_line(int n, const std::string& line) {
    const char* s = line.c_str();
    if (n == 0) {
      std::sscanf(s, "npu_type:%d", &npu_type);
      QEL_LOGT("npu_type: %d\n", npu_type);
    } else if (n == 2) {
      const std::string prefix = "graph_name:";
      if (line.compare(0, prefix.size(), prefix) != 0) {
        QEL_LOGE("%s: graph name missing", "parse_graph_info");
        return false;
      }
      const std::string name = read_token(s + prefix.size());
      if (name.empty() || name.size() > kMaxGraphTokenLength) {
        QEL_LOGE("%s: graph name of length %zu rejected", "parse_graph_info", name.size());
        return false;
      }
      graph = name;
      // Every file appends its name, so a graph described by two files appears twice here.
      out.graph_names.push_back(graph);
      QEL_LOGT("graph name:%s", graph.c_str());
      QEL_LOGD("%s: graph name: %s, length: %d", "parse_graph_info", graph.c_str(), static_cast<int>(graph.size()));
    } else if (n == 3) {
      int type = 0;
      std::sscanf(s, "graph_type:%d", &type);
      QEL_LOGT("graph_type: %d\n", type);
    } else if (n == 4) {
      int in = 0, outs = 0;
      std::sscanf(s, "input_output_num:%d-%d", &in, &outs);
      QEL_LOGT("input_num: %d, output_num:%d\n", in, outs);
    }
    return true;
  }

  bool block_line(int j, const std::string& line) {
    const char* s = line.c_str();
    switch (j) {
      case 0:
        // A line that does not start with "***" leaves direction as the previous block set it.
        std::sscanf(s, "***%c", &direction);
        if (npu_type != kNamedTensorNpuType) break;
        if (direction == 'i') {
          if (!read_named_header(line, "***input tensor dtype=%d config%n", rec)) return false;
          QEL_LOGT("input data type = %d, name: %s\n", rec.dtype, rec.name.c_str());
        } else if (direction == 'o') {
          if (!read_named_header(line, "***output tensor dtype=%d config%n", rec)) return false;
          QEL_LOGT("output data type = %d, name: %s\n", rec.dtype, rec.name.c_str());
        }
        break;
      case 1: {
        int d[4] = {0, 0, 0, 0};
        const int n = std::sscanf(s, "dims=%d-%d-%d-%d", &d[0], &d[1], &d[2], &d[3]);
        for (int i = 0; i < n; ++i) {
          if (d[i] < 0) {
            QEL_LOGE("%s: negative dimension %d rejected", "parse_graph_info", d[i]);
            return false;
          }
          rec.dims[i] = static_cast<uint32_t>(d[i]);
        }
        QEL_LOGT("dims=%d-%d-%d-%d", rec.dims[0], rec.dims[1], rec.dims[2], rec.dims[3]);
        if (!bytes_fit(rec)) {
          QEL_LOGE("%s: tensor of %u-%u-%u-%u elements has no 64-bit byte size", "parse_graph_info", rec.dims[0],
                   rec.dims[1], rec.dims[2], rec.dims[3]);
          return false;
        }
        break;
      }
      case 3:
        std::sscanf(s, "id=%u", &rec.id);
        break;
      case 4:
        std::sscanf(s, "scale=%f", &rec.scale);
        break;
      case 5: {
        std::sscanf(s, "offset=%d", &rec.offset);
        QEL_LOGT("id=%u, scale=%f, offset=%d", rec.id, rec.scale, rec.offset);
        auto& list = direction == 'i' ? out.input_tensors[graph] : out.output_tensors[graph];
        list.push_back(rec);
        QEL_LOGT(direction == 'i' ? "copy input tensor %d\n" : "copy output tensor %d\n",
                 static_cast<int>(list.size() - 1));
        break;
      }
      default:
        break;
    }
    return true;
  }
};

}  // namespace

// The code is cast to unsigned first, so a negative code such as -1 becomes 4294967295 and falls
// to the default of 2.
uint32_t element_size(int32_t dtype) {
  static const uint32_t kSizes[] = {1, 2, 2, 4, 4};
  const uint32_t code = static_cast<uint32_t>(dtype);
  return code < 5 ? kSizes[code] : 2;
}

uint64_t tensor_bytes(const graph_tensor& t) {
  uint64_t bytes = element_size(t.dtype);
  // Not checked here. Records pushed by parse_graph_text passed bytes_fit, so their product fits.
  for (uint32_t d : t.dims) bytes *= d;
  return bytes;
}

int parse_graph_text(const std::string& text, graph_descriptions& out) {
  param_parser parser(out);
  int n = 0;  // index among the non-empty lines
  size_t begin = 0;
  // The <= test also handles the text after the last newline. When the text ends in '\n' that
  // piece is empty and skipped, and begin then moves past size(), which ends the loop.
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    if (line.empty()) continue;
    const bool ok = n < 6 ? parser.header_line(n, line) : parser.block_line((n - 6) % 7, line);
    // Entries added to out before the failing line stay there.
    if (!ok) return 0;
    ++n;
  }
  if (parser.graph.empty()) {
    QEL_LOGE("%s: graph name missing", "parse_graph_info");
    return 0;
  }
  return 1;
}

int parse_graph_info(const char* path, graph_descriptions& out) {
  if (path == nullptr) {
    QEL_LOGE("%s: input param_path is nullptr", "parse_graph_info");
    return 0;
  }
  std::ifstream file;
  const nolkfile::Opened opened = nolkfile::open_regular("parse_graph_info", log_refused, file, path);
  if (opened != nolkfile::Opened::kYes) {
    if (opened == nolkfile::Opened::kMissing) QEL_LOGE("Cannot open file: %s\n", path);
    return 0;
  }
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  // tellg gives -1 when it fails, and the <= 0 test refuses that along with an empty file.
  if (size <= 0 || size > kMaxParamFileSize) {
    QEL_LOGE("parse file size invalid size=%d", static_cast<int>(size));
    return 0;
  }
  file.seekg(0, std::ios::beg);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return parse_graph_text(text, out);
}

}  // namespace qel
