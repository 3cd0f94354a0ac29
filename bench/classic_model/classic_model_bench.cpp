// Whole classic networks through the exported instance: the forward pass's latency and each layer's time
// on 1, 2 and 4 threads, and the peak resident memory beside the model's size, for every network and
// data type of the table in classic_nets.cpp.
//
//   nolk_classic_model_bench [--smoke] [--runs N] [network | network/variant ...]
//
// Each model is generated into a fresh temporary folder by one child process and built and run from
// the file by another, so that each net's peak resident memory is its own. --smoke runs every net once
// at its smallest size on one thread.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/classic_model/classic_nets.h"
#include "bench/classic_model/net_timing.h"
#include "bench/model_support/model_bench_support.h"
#include "tools/host_run/profile_capture.h"

namespace nolkbench {
namespace {

// Measured keeps one forward time per thread count in a fixed array, so options.threads may hold
// at most this many counts. The defaults use three and smoke uses one.
constexpr int kMaxThreadCounts = 3;
constexpr int kDefaultRuns = 20;
constexpr int kDefaultWarmupRuns = 2;

struct Options {
  bool smoke = false;
  int runs = kDefaultRuns;
  int warmup_runs = kDefaultWarmupRuns;
  std::vector<std::string> chosen;  // networks or network/variant; every net when empty
  std::vector<int> threads{1, 2, 4};
};

// What a measuring child hands back.
struct Measured {
  // Measured holds only numbers and a fixed array, as it passes from the measuring child back to
  // the parent through the memory that SharedResult maps.
  double before_mib, peak_mib;
  double forward_ms[kMaxThreadCounts];
};

// When the model cannot be written, model_bytes stays 0 and ok stays false.
struct Row {
  const ClassicNet* net;
  double model_bytes;
  bool ok;
  Measured measured;
};

std::string label(const ClassicNet& net) { return std::string(net.name) + "/" + net.variant; }

// A bare name chooses every variant, so "mobilenet_v2" picks three nets, while "mobilenet_v2/int8"
// picks one.
bool isChosen(const Options& options, const ClassicNet& net) {
  if (options.chosen.empty()) return true;
  return std::any_of(options.chosen.begin(), options.chosen.end(),
                     [&](const std::string& c) { return c == net.name || c == label(net); });
}

std::string threadsHeading(int threads) { return std::to_string(threads) + (threads == 1 ? " thread" : " threads"); }

// Per layer, in net order: milliseconds per forward and share of all layers, at each thread count.
void printLayerTable(const ClassicNet& net, const Options& options, const std::vector<NetTimes>& times,
                     std::vector<std::string> order) {
  // Layers follow the model file's order. Any timed layer missing from that order is appended in
  // the map order of the first thread count.
  for (const auto& [layer, ms] : times.front().layer_ms) {
    if (std::find(order.begin(), order.end(), layer) == order.end()) order.push_back(layer);
  }
  std::vector<double> sums;
  // The first column is as wide as the longest layer name, and never narrower than "all layers".
  int width = 10;  // "all layers"
  for (const NetTimes& t : times) {
    double sum = 0;
    for (const auto& [layer, ms] : t.layer_ms) sum += ms;
    sums.push_back(sum);
  }
  for (const std::string& layer : order) width = std::max(width, static_cast<int>(layer.size()));
  std::printf("\n%s per layer: ms per forward (share of all layers), mean of %d runs\n", label(net).c_str(),
              options.runs + 1);
  std::printf("%-*s", width, "layer");
  for (int t : options.threads) std::printf(" %17s", threadsHeading(t).c_str());
  std::printf("\n");
  for (const std::string& layer : order) {
    std::printf("%-*s", width, layer.c_str());
    for (size_t i = 0; i < times.size(); ++i) {
      const auto found = times[i].layer_ms.find(layer);
      // A layer that was not timed at some thread count shows as 0 there.
      const double ms = found == times[i].layer_ms.end() ? 0.0 : found->second;
      // The share is guarded so that an all-zero sum prints 0% instead of dividing by zero.
      std::printf(" %9.3f (%4.1f%%)", ms, sums[i] > 0 ? 100.0 * ms / sums[i] : 0.0);
    }
    std::printf("\n");
  }
  std::printf("%-*s", width, "all layers");
  for (double sum : sums) std::printf(" %9.3f        ", sum);
  std::printf("\n");
}

// The child's work: every thread count on one net, its layer table printed, its figures in `result`.
bool measure(const ClassicNet& net, const std::string& model_path, const Options& options, Measured& result) {
  nolktools::ProfileCapture capture(false);
  // This reading is taken before any model is built, giving the "before" column of the summary.
  result.before_mib = peakResidentMiB();
  // The smoke inputs are used only when the net gives some. Otherwise even a smoke run feeds the
  // full inputs.
  const std::vector<NetInput>& inputs = options.smoke && !net.smoke_inputs.empty() ? net.smoke_inputs : net.inputs;
  std::vector<NetTimes> times(options.threads.size());
  for (size_t i = 0; i < options.threads.size(); ++i) {
    std::string error;
    // The first failing thread count ends the measurement and returns false, so later counts are
    // never timed.
    if (!timeNet(model_path, inputs, options.threads[i], options.warmup_runs, options.runs, capture, times[i],
                 error)) {
      std::fprintf(stderr, "%s on %d threads: %s failed\n", label(net).c_str(), options.threads[i], error.c_str());
      if (!capture.lastError().empty()) std::fprintf(stderr, "engine: %s\n", capture.lastError().c_str());
      return false;
    }
    result.forward_ms[i] = times[i].forward_ms;
  }
  // The peak is read after every thread count has run, so it covers the largest of them.
  result.peak_mib = peakResidentMiB();
  printLayerTable(net, options, times, layerOrder(model_path));
  return true;
}

Row benchNet(const ClassicNet& net, const std::string& dir, const Options& options) {
  Row row{&net, 0, false, {}};
  const std::string path = dir + "/" + net.name + "_" + net.variant + ".lite";
  // The model is generated in a child of its own, so the generator's memory adds to neither the
  // parent's nor the measuring child's peak.
  const bool written = runInChild([&] {
    const std::vector<uint8_t> bytes = net.model().finish();
    return writeFile(path, bytes.data(), bytes.size());
  });
  if (!written) {
    std::fprintf(stderr, "%s: cannot write the model in %s\n", label(net).c_str(), dir.c_str());
    return row;
  }
  // The file's size on disk is what the summary shows as the model's size.
  row.model_bytes = static_cast<double>(std::filesystem::file_size(path));
  SharedResult<Measured> result;
  if (result.get() == nullptr) {
    std::fprintf(stderr, "cannot map the memory a child hands its result back in\n");
    return row;
  }
  // The figures are copied back even when the child fails, but printSummary prints times and
  // memory only for rows that are ok.
  row.ok = runInChild([&] { return measure(net, path, options, *result.get()); });
  row.measured = *result.get();
  return row;
}

void printSummary(const std::vector<Row>& rows, const Options& options) {
  int width = 7;  // "network"
  for (const Row& row : rows) width = std::max(width, static_cast<int>(label(*row.net).size()));
  // The summary calls the forward time a median of options.runs runs.
  std::printf("\nwhole model: ms per forward (median of %d runs); peak resident memory, and before the build, "
              "beside the model file\n",
              options.runs);
  std::printf("%-*s", width, "network");
  for (int t : options.threads) std::printf(" %11s", threadsHeading(t).c_str());
  std::printf(" %10s %10s %10s\n", "model MiB", "peak MiB", "before MiB");
  for (const Row& row : rows) {
    std::printf("%-*s", width, label(*row.net).c_str());
    for (size_t i = 0; i < options.threads.size(); ++i) {
      // A failed row prints "failed" under every thread count.
      if (row.ok) {
        std::printf(" %11.3f", row.measured.forward_ms[i]);
      } else {
        std::printf(" %11s", "failed");
      }
    }
    std::printf(" %10.3f", mib(row.model_bytes));
    if (row.ok) std::printf(" %10.1f %10.1f", row.measured.peak_mib, row.measured.before_mib);
    std::printf("\n");
  }
}

// Any argument starting with a dash, other than the two known options, is rejected. --runs needs a
// following value of at least 1, and a non-number reads as 0, which is rejected too.
bool parse(int argc, char** argv, Options& options) {
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--smoke") {
      options.smoke = true;
    } else if (arg == "--runs" && a + 1 < argc) {
      options.runs = std::atoi(argv[++a]);
      if (options.runs < 1) return false;
    } else if (!arg.empty() && arg[0] != '-') {
      options.chosen.push_back(arg);
    } else {
      return false;
    }
  }
  // Smoke settings are applied after the loop, so "--runs 5 --smoke" still runs once, on one
  // thread.
  if (options.smoke) {
    options.runs = 1;
    options.warmup_runs = 1;
    options.threads = {1};
  }
  return true;
}

}  // namespace
}  // namespace nolkbench

int main(int argc, char** argv) {
  using namespace nolkbench;
  Options options;
  // Exit code 2 means bad usage or no matching net, and 1 means a failed folder, model or
  // measurement.
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: nolk_classic_model_bench [--smoke] [--runs N] [network | network/variant ...]\n");
    return 2;
  }
  std::vector<const ClassicNet*> nets;
  for (const ClassicNet& net : classicNets()) {
    if (isChosen(options, net)) nets.push_back(&net);
  }
  if (nets.empty()) {
    std::fprintf(stderr, "no network matches; the networks are:");
    for (const ClassicNet& net : classicNets()) std::fprintf(stderr, " %s", label(net).c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  // An empty path means the temporary folder could not be created.
  TempDir dir;
  if (dir.path.empty()) {
    std::fprintf(stderr, "cannot create a temporary folder\n");
    return 1;
  }
  std::vector<Row> rows;
  for (const ClassicNet* net : nets) rows.push_back(benchNet(*net, dir.path, options));
  printSummary(rows, options);
  // The program succeeds only if every chosen net was written and measured on all its thread
  // counts.
  return std::all_of(rows.begin(), rows.end(), [](const Row& row) { return row.ok; }) ? 0 : 1;
}
