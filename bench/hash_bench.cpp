// hash_file on a 256 MiB file that sits in the page cache, against XXH64 over
// the same bytes in memory. The ratio of the two times is the figure to watch:
// it shows what reading through the 4096-byte buffer costs.
#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "util/hash.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileSize = std::size_t{256} << 20;

// The bytes and the file that holds them, made once per run and removed at
// exit.
class BenchInput {
 public:
  static const BenchInput& get() {
    static const BenchInput input;
    return input;
  }

  const std::string& bytes() const { return data; }
  std::string path() const { return file.string(); }

 private:
  BenchInput() : data(kFileSize, '\0'), file(fs::temp_directory_path() / ("crateward-hash-bench-" + std::to_string(::getpid()))) {
    std::mt19937_64 generator(42);
    for (std::size_t at = 0; at + 8 <= data.size(); at += 8) {
      const std::uint64_t word = generator();
      for (int i = 0; i < 8; ++i) data[at + i] = static_cast<char>(word >> (8 * i));
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
    // One full read brings the file into the page cache.
    if (crateward::hash_file(file.string()) != XXH64(data.data(), data.size(), 0)) {
      throw std::runtime_error("hash_file disagrees with XXH64 on " + file.string());
    }
  }
  ~BenchInput() {
    std::error_code error;
    fs::remove(file, error);
  }

  std::string data;
  fs::path file;
};

template <typename Work>
double seconds_of(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_HashFileCached(benchmark::State& state) {
  const std::string path = BenchInput::get().path();
  for (auto _ : state) benchmark::DoNotOptimize(crateward::hash_file(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_XXH64InMemory(benchmark::State& state) {
  const std::string& bytes = BenchInput::get().bytes();
  for (auto _ : state) benchmark::DoNotOptimize(XXH64(bytes.data(), bytes.size(), 0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// Both in each iteration, alternating, so that both see the same machine
// state; the reported time is that of hash_file.
void BM_FileOverMemoryRatio(benchmark::State& state) {
  const BenchInput& input = BenchInput::get();
  const std::string path = input.path();
  double file_total = 0;
  double memory_total = 0;
  for (auto _ : state) {
    const double file_seconds = seconds_of([&] { benchmark::DoNotOptimize(crateward::hash_file(path)); });
    memory_total += seconds_of([&] { benchmark::DoNotOptimize(XXH64(input.bytes().data(), input.bytes().size(), 0)); });
    file_total += file_seconds;
    state.SetIterationTime(file_seconds);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["file_ms"] = benchmark::Counter(1000 * file_total / iterations);
  state.counters["memory_ms"] = benchmark::Counter(1000 * memory_total / iterations);
  state.counters["ratio"] = benchmark::Counter(file_total / memory_total);
}

}  // namespace

BENCHMARK(BM_HashFileCached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XXH64InMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileOverMemoryRatio)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
