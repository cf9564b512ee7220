// Machine limits that bound what any HTTP object store can reach here, each
// printed as one figure in MB/s (10^6 bytes per second) on standard output:
//
//   limits tcp BYTES           one loopback TCP connection, memory to memory
//   limits tcp4k BYTES         the same, read 4 KiB at a time, each read after
//                              a poll: the receive loop of the HTTP library
//   limits write PATH BYTES    page-cache write of a new file in 1 MiB chunks
//   limits fsync PATH BYTES    the same, then fsync of the file and its folder
//   limits files PATH COUNT BYTES THREADS
//                              COUNT new files of BYTES each (PATH.0, PATH.1,
//                              ...), each written, fsynced with its folder,
//                              from THREADS threads at once: the limit of an
//                              upload workload of the same sizes
//   limits xxh64 BYTES         XXH64 over a buffer in memory (repeated to BYTES)
//
// Every mode stops after BYTES; the file written is removed again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t chunk = 1 << 20;
constexpr std::size_t hash_buffer = 64 << 20;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

std::vector<char> random_bytes(std::size_t size) {
  std::vector<char> data(size);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(&data[i], &state, 8);
  }
  return data;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

double tcp_rate(std::uint64_t total, std::size_t read_size, bool poll_first) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("listen");
  }
  double elapsed = 0;
  std::thread receiver([&] {
    int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) fail("accept");
    std::vector<char> buffer(read_size);
    std::uint64_t got = 0;
    auto start = Clock::now();
    while (got < total) {
      if (poll_first) {
        pollfd ready{peer, POLLIN, 0};
        if (::poll(&ready, 1, 5000) != 1) fail("poll");
      }
      ssize_t n = ::read(peer, buffer.data(), buffer.size());
      if (n <= 0) fail("read");
      got += static_cast<std::uint64_t>(n);
    }
    elapsed = seconds_since(start);
    ::close(peer);
  });
  int sender = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sender < 0 || ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("connect");
  }
  std::vector<char> data = random_bytes(chunk);
  for (std::uint64_t sent = 0; sent < total; sent += chunk) {
    if (!write_all(sender, data.data(), chunk)) fail("write");
  }
  receiver.join();
  ::close(sender);
  ::close(listener);
  return static_cast<double>(total) / elapsed;
}

double file_rate(const std::string& path, std::uint64_t total, bool sync) {
  std::vector<char> data = random_bytes(chunk);
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("open");
  for (std::uint64_t written = 0; written < total; written += chunk) {
    if (!write_all(fd, data.data(), chunk)) fail("write");
  }
  if (sync) {
    if (::fsync(fd) != 0) fail("fsync");
    std::string folder = path.substr(0, path.find_last_of('/') + 1);
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) fail("fsync folder");
    ::close(dir);
  }
  if (::close(fd) != 0) fail("close");
  double elapsed = seconds_since(start);
  ::unlink(path.c_str());
  return static_cast<double>(total) / elapsed;
}

double files_rate(const std::string& path, unsigned count, std::uint64_t size, unsigned threads) {
  std::atomic<unsigned> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> writers;
  for (unsigned t = 0; t < threads; ++t) {
    writers.emplace_back([&] {
      for (unsigned i = next++; i < count; i = next++) file_rate(path + "." + std::to_string(i), size, true);
    });
  }
  for (auto& writer : writers) writer.join();
  return static_cast<double>(size) * count / seconds_since(start);
}

double hash_rate(std::uint64_t total) {
  std::vector<char> data = random_bytes(hash_buffer);
  volatile XXH64_hash_t sink = XXH64(data.data(), data.size(), 0);  // warm the pages
  auto start = Clock::now();
  std::uint64_t done = 0;
  for (; done < total; done += data.size()) sink = sink + XXH64(data.data(), data.size(), 0);
  return static_cast<double>(done) / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  double rate = 0;
  if (mode == "tcp" && argc == 3) {
    rate = tcp_rate(std::strtoull(argv[2], nullptr, 10), chunk, false);
  } else if (mode == "tcp4k" && argc == 3) {
    rate = tcp_rate(std::strtoull(argv[2], nullptr, 10), 4096, true);
  } else if ((mode == "write" || mode == "fsync") && argc == 4) {
    rate = file_rate(argv[2], std::strtoull(argv[3], nullptr, 10), mode == "fsync");
  } else if (mode == "files" && argc == 6) {
    rate = files_rate(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)),
                      std::strtoull(argv[4], nullptr, 10),
                      std::max(1u, static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10))));
  } else if (mode == "xxh64" && argc == 3) {
    rate = hash_rate(std::strtoull(argv[2], nullptr, 10));
  } else {
    std::fprintf(stderr, "usage: limits tcp BYTES | tcp4k BYTES | write PATH BYTES | fsync PATH BYTES | files PATH COUNT BYTES THREADS | xxh64 BYTES\n");
    return 2;
  }
  std::printf("%.1f\n", rate / 1e6);
  return 0;
}
