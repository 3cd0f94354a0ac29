#include "inference/core/dsp_net_description.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "inference/core/container.h"
#include "base/log/nolk_log.h"

namespace nolkllm {

namespace {

const char kParse[] = "parseDspNetDescription";

// Reads one line's fields left to right; every read checks what it consumes. Numbers may be preceded by
// white space, as in the writer's format.
class Cursor {
 public:
  explicit Cursor(const std::string& text) : text_(text) {}

  bool literal(const char* word) {
    const std::string w(word);
    if (text_.compare(pos_, w.size(), w) != 0) return false;
    pos_ += w.size();
    return true;
  }

  bool integer(int& value) {
    const char* begin = text_.c_str() + pos_;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    pos_ += static_cast<size_t>(end - begin);
    value = static_cast<int>(v);
    return true;
  }

  bool real(float& value) {
    const char* begin = text_.c_str() + pos_;
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(begin, &end);
    if (end == begin || errno == ERANGE) return false;
    pos_ += static_cast<size_t>(end - begin);
    value = v;
    return true;
  }

  // The name runs to the first white space or field separator.
  bool name(std::string& value) {
    size_t end = pos_;
    while (end < text_.size() && text_[end] != ',' && !std::isspace(static_cast<unsigned char>(text_[end]))) {
      ++end;
    }
    if (end == pos_ || end - pos_ > kDspMaxNameLength) return false;
    value = text_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }

  // The rest of a name field after white space is not read; a further field is refused.
  bool fieldEnd() const {
    if (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_]))) return false;
    return text_.find(',', pos_) == std::string::npos;
  }

  // Only white space may follow the last field.
  bool end() const {
    for (size_t i = pos_; i < text_.size(); ++i) {
      if (!std::isspace(static_cast<unsigned char>(text_[i]))) return false;
    }
    return true;
  }

 private:
  const std::string& text_;
  size_t pos_ = 0;
};

bool parseTensorLine(const std::string& line, const char* kind, DspTensorDescription& t) {
  Cursor c(line);
  int dims[4] = {};
  if (!(c.literal(kind) && c.literal(" id=") && c.integer(t.id) && c.literal(",shape=") && c.integer(dims[0]) &&
        c.literal("-") && c.integer(dims[1]) && c.literal("-") && c.integer(dims[2]) && c.literal("-") &&
        c.integer(dims[3]) && c.literal(",s=") && c.real(t.scale) && c.literal(",zp=") &&
        c.integer(t.zero_point) && c.literal(",name=") && c.name(t.name) && c.fieldEnd())) {
    return false;
  }
  t.shape.assign(dims, dims + 4);
  const int64_t count = elementCount(t.shape);
  // The scale divides every input value; the count sizes the tensor's memory; the zero point is a
  // uint8 value the quantised data is offset by.
  if (count <= 0 || !std::isfinite(t.scale) || t.scale <= 0.0f) return false;
  if (t.zero_point < 0 || t.zero_point > 255) return false;
  t.count = static_cast<int>(count);
  return true;
}

}  // namespace

bool parseDspNetDescription(const std::string& text, DspNetDescription& description) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Blank lines after the last tensor carry nothing.
  while (!lines.empty() && Cursor(lines.back()).end()) lines.pop_back();

  int inputs = 0;
  int outputs = 0;
  const std::string first = lines.empty() ? std::string() : lines[0];
  Cursor info(first);
  if (lines.empty() || !(info.literal("NetInfo=") && info.integer(inputs) && info.literal("-") &&
                         info.integer(outputs) && info.end())) {
    NOLK_LOGE_F(kParse, "dsp net description line %d is invalid.", 0);
    return false;
  }
  if (inputs != 1 || outputs < 1 || lines.size() < 3 || static_cast<size_t>(outputs) != lines.size() - 2) {
    NOLK_LOGE_F(kParse, "dsp net description holds %d lines for NetInfo=%d-%d.", static_cast<int>(lines.size()),
                inputs, outputs);
    return false;
  }
  int64_t elements = 0;
  // Line `index` read into `t`, its elements added to the net's.
  auto tensor = [&](size_t index, const char* kind, DspTensorDescription& t) {
    if (!parseTensorLine(lines[index], kind, t)) {
      NOLK_LOGE_F(kParse, "dsp net description line %d is invalid.", static_cast<int>(index));
      return false;
    }
    elements += t.count;
    if (elements > kDspMaxElements) {
      NOLK_LOGE_F(kParse, "dsp net description line %d brings its tensors to %lld elements, more than %lld.",
                  static_cast<int>(index), static_cast<long long>(elements), static_cast<long long>(kDspMaxElements));
      return false;
    }
    return true;
  };
  if (!tensor(1, "NetIn", description.input)) return false;
  description.outputs.assign(static_cast<size_t>(outputs), DspTensorDescription{});
  for (int i = 0; i < outputs; ++i) {
    if (!tensor(2 + static_cast<size_t>(i), "NetOut", description.outputs[i])) return false;
  }
  return true;
}

}  // namespace nolkllm
