// The archive content hash of a .tgz of about 100 MiB, in-process from the
// stream, against the way it was computed before, measured in the same run:
// `gunzip -t`, then `tar -x` into a fresh directory, then a walk that hashes
// every unpacked file (and the removal of the directory). The rounds
// alternate which one goes first; the archive sits in the page cache.
//
//   archive_bench [rounds] [folder]     (defaults: 5, $TMPDIR or /tmp)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "archive/archive_hash.h"
#include "util/hash.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 690 x 256 KiB = 172.5 MiB of files, which gzip makes about 100 MiB.
constexpr int file_count = 690;
// Must stay a multiple of block_size: make_tree fills whole blocks without checking for the end of
// its buffer. Here that is 64 blocks a file, 32 random and 32 of words.
constexpr std::size_t file_size = 256 * 1024;
constexpr std::size_t block_size = 4096;

// std::system returns nonzero when the shell cannot start as well as when the command fails;
// either one ends the benchmark through the handler in main.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const fs::path& path) {
  std::string text(1, '\'');
  text += path.string();
  text += '\'';
  return text;
}

// Blocks of random bytes alternate with blocks of words, so that inflating
// does real work, as with a tree of sources and binaries.
void make_tree(const fs::path& tree) {
  const std::vector<std::string> words = {"archive ", "template ", "registry ", "value ", "stream ", "hash ",
                                          "member ", "content ", "label ", "tag ", "object ", "store "};
  // The fixed seed and the plain use of the generator, with no library distribution, give the same
  // tree on every run.
  std::mt19937_64 generator(7);
  std::string bytes(file_size, '\0');
  for (int i = 0; i < file_count; ++i) {
    // Spreads the files over 20 folders: dir0 to dir9 get 35 each, dir10 to dir19 get 34.
    const fs::path dir = tree / ("dir" + std::to_string(i % 20));
    fs::create_directories(dir);
    for (std::size_t block = 0; block < file_size; block += block_size) {
      std::size_t at = block;
      const std::size_t end = block + block_size;
      if ((block / block_size) % 2 == 0) {
        // Leaves `at` equal to `end`, so the word loop below does nothing for a random block.
        for (; at < end; ++at) bytes[at] = static_cast<char>(generator());
      }
      while (at < end) {
        const std::string& word = words[generator() % words.size()];
        // The last word is cut at the block's end, so the next block starts on its boundary.
        for (std::size_t c = 0; c < word.size() && at < end; ++c) bytes[at++] = word[c];
      }
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(dir / ("file" + std::to_string(i)), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct OldPath {
  double test = 0, extract = 0, walk = 0, remove = 0;
  double total() const { return test + extract + walk + remove; }
};

// Times the four steps separately. `unpack` is gone again on return, so the next round also
// extracts into a fresh directory.
OldPath old_path(const fs::path& archive, const fs::path& unpack) {
  OldPath times;
  auto start = Clock::now();
  run("gunzip -t " + quoted(archive));
  times.test = seconds_since(start);
  // tar needs the directory to exist; it is made before the clock restarts, so no step is charged
  // for it.
  fs::create_directories(unpack);
  start = Clock::now();
  run("tar --extract --gzip --no-same-owner --file " + quoted(archive) + " --directory " + quoted(unpack));
  times.extract = seconds_since(start);
  start = Clock::now();
  // A hash of 0 counts as failure, so a failed walk cannot pass for a fast one.
  if (crateward::hash_directory_recursive(unpack.string()) == 0) throw std::runtime_error("walk failed");
  times.walk = seconds_since(start);
  start = Clock::now();
  fs::remove_all(unpack);
  times.remove = seconds_since(start);
  return times;
}

// Sorts its own copy, so callers keep round order. An even count gives the upper middle value: of
// 4, the third. `values` must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void print_row(const std::string& name, const std::vector<double>& values, double mib) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  std::cout << std::left << std::setw(34) << name << std::right << std::fixed << std::setprecision(3) << std::setw(8)
            << median(values) << " s  (" << *low << "-" << *high << ")  " << std::setprecision(0) << std::setw(6)
            << mib / median(values) << " MiB/s of archive\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number gives 0 from atoi, raised to 1 here, so each list of times holds at
  // least one value for median.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path(tmp && *tmp ? tmp : "/tmp");
  const fs::path work = base / ("crateward-archive-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  try {
    std::cerr << "making the archive in " << work << std::endl;
    make_tree(work / "tree");
    const fs::path archive = work / "bench.tgz";
    run("tar --create --gzip --file " + quoted(archive) + " --directory " + quoted(work / "tree") + " .");
    // Only the archive is needed from here on.
    fs::remove_all(work / "tree");
    const double mib = static_cast<double>(fs::file_size(archive)) / (1 << 20);
    crateward::get_hash_from_tgz(archive.string());  // into the page cache

    std::vector<double> now, test, extract, walk, remove, total;
    for (int round = 0; round < rounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        // Round 0 runs the in-process hash first, round 1 the old path, and so on; either way each
        // round adds one value to every list.
        if ((round + turn) % 2 == 0) {
          const auto start = Clock::now();
          if (crateward::get_hash_from_tgz(archive.string()) == 0) throw std::runtime_error("no archive hash");
          now.push_back(seconds_since(start));
        } else {
          const OldPath times = old_path(archive, work / "unpack");
          test.push_back(times.test);
          extract.push_back(times.extract);
          walk.push_back(times.walk);
          remove.push_back(times.remove);
          total.push_back(times.total());
        }
      }
    }
    std::cout << "archive: " << std::fixed << std::setprecision(1) << mib << " MiB, unpacking to " << file_count
              << " files of " << file_size / 1024 << " KiB; " << rounds << " rounds, median (min-max)\n";
    print_row("in-process from the stream", now, mib);
    // The median of each round's sum, which can differ from the sum of the four medians below.
    print_row("old path: all four steps", total, mib);
    print_row("  gunzip -t", test, mib);
    print_row("  tar -x", extract, mib);
    print_row("  walk and hash", walk, mib);
    print_row("  remove the unpacked tree", remove, mib);
    std::cout << "old / new: " << std::setprecision(2) << median(total) / median(now) << "\n";
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    // Also clears a half-made tree or unpacked files when a step has thrown.
    fs::remove_all(work);
    return 1;
  }
  fs::remove_all(work);
  return 0;
}
