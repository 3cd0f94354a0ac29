/*
 * File, folder and record helpers for the simulator fixtures. Whole-file reads and writes throw
 * std::runtime_error on failure, and named folders are made inside the process's scratch folder.
 * Descriptors are read with pread, and tagged JSON files are rebuilt with a new nesting depth. It
 * also builds the 56-byte load option records and scans the simulator's execution counters.
 */
#include "tests/support/npu_fixture/fixture_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "npu_sim/sim_control.h"
#include "tests/support/json_nesting.h"
#include "tests/support/test_paths.h"

namespace npufixture {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) throw std::runtime_error("cannot read " + path);
  // Opening at the end (ios::ate) lets tellg give the size; seekg(0) returns to the start before
  // the single read.
  std::string bytes(static_cast<size_t>(f.tellg()), '\0');
  f.seekg(0);
  if (!f.read(&bytes[0], static_cast<std::streamsize>(bytes.size()))) throw std::runtime_error("cannot read " + path);
  return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // Only the stream state after write is checked, so a file that cannot be opened also reports
  // cannot write.
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string fixture_dir(const std::string& name) {
  std::string dir = nolktest::scratchDir() + "/" + name;
  // An existing folder of that name is reused as it is (EEXIST), not emptied.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("cannot create " + dir);
  return dir;
}

std::string fd_bytes(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) throw std::runtime_error("cannot stat descriptor " + std::to_string(fd));
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  // pread from offset 0 leaves the descriptor's file position unchanged; a short read throws.
  if (pread(fd, &bytes[0], bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("cannot read descriptor " + std::to_string(fd));
  return bytes;
}

std::string with_nesting(const std::string& tagged_file, int levels) {
  // Bytes 0..7 are the tag and 8..11 the old length, so the JSON starts at byte 12; the new length
  // is written in host byte order.
  const std::string json = nolktest::withNesting(tagged_file.substr(12), levels);
  const auto len = static_cast<uint32_t>(json.size());
  return tagged_file.substr(0, 8) + std::string(reinterpret_cast<const char*>(&len), 4) + json;
}

namespace {

// Every byte not set here stays zero; byte 40 always holds 1.
std::vector<uint8_t> record(uint32_t w0, uint32_t w4, uint32_t w8) {
  std::vector<uint8_t> o(56, 0);
  uint32_t one = 1;
  std::memcpy(o.data(), &w0, 4);
  std::memcpy(o.data() + 4, &w4, 4);
  std::memcpy(o.data() + 8, &w8, 4);
  std::memcpy(o.data() + 40, &one, 4);
  return o;
}

}  // namespace

std::vector<uint8_t> apu_load_options(int32_t power) { return record(static_cast<uint32_t>(power), 0, 5); }
std::vector<uint8_t> htp_load_options(uint32_t perf_level) { return record(1, perf_level, 0); }

std::vector<std::string> graphs_last_run_not_at(int power) {
  std::vector<std::string> stale;
  for (const auto& [graph, c] : npu_sim::all_counters())
    if (c.executions > 0 && c.power != -1 && c.power != power) stale.push_back(graph);
  return stale;
}

}  // namespace npufixture
