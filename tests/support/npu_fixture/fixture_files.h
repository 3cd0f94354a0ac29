// File and record helpers shared by the simulator's fixtures and tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npufixture {

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
// A fresh folder named `name` inside this test binary's scratch folder.
std::string fixture_dir(const std::string& name);
// The whole content of the file behind descriptor `fd` (a shared buffer), read without mapping it.
std::string fd_bytes(int fd);
// A simulator file (8-byte tag, u32 length, JSON object) whose object nests `levels` deep
// (nolktest::withNesting).
std::string with_nesting(const std::string& tagged_file, int levels);

// The 56-byte load option records: APU graph loads (power at byte 0, 5 at 8, 1 at 40) and HTP
// weight-shared loads (1 at 0, the performance level at 4, 1 at 40).
std::vector<uint8_t> apu_load_options(int32_t power);
std::vector<uint8_t> htp_load_options(uint32_t perf_level);

// The APU graphs whose last execution ran at a power level other than `power`.
std::vector<std::string> graphs_last_run_not_at(int power);

}  // namespace npufixture
