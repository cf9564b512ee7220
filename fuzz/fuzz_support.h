// What the fuzz targets share: a property check that stops the run with the
// property's name (libFuzzer then writes the input as a crash file), an
// in-memory file for code that reads a path, standard error captured for
// the code that reports on it, and a UTF-8 reader of its own.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace crateward::fuzz {

// Stops the run when a property does not hold.
inline void require(bool holds, const char* property, const std::string& detail = "") {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s%s%s\n", property, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

// A file that lives in memory only, named by a path under /proc/self/fd.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes) : fd(::memfd_create("fuzz", MFD_CLOEXEC)) {
    require(fd >= 0, "memfd_create works");
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      require(n > 0, "an in-memory file takes its bytes");
      done += static_cast<std::size_t>(n);
    }
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { ::close(fd); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
  int get() const { return fd; }

 private:
  int fd;
};

// What is written to std::cerr while it lives.
class CapturedErrors {
 public:
  CapturedErrors() : saved(std::cerr.rdbuf(text.rdbuf())) {}
  CapturedErrors(const CapturedErrors&) = delete;
  CapturedErrors& operator=(const CapturedErrors&) = delete;
  ~CapturedErrors() { std::cerr.rdbuf(saved); }
  std::string str() const { return text.str(); }

 private:
  std::ostringstream text;
  std::streambuf* saved;
};

// The code points of well-formed UTF-8 (RFC 3629), nullopt for any other
// bytes. Decodes the value first and then rejects overlong forms,
// surrogates and values above U+10FFFF.
inline std::optional<std::vector<char32_t>> utf8_code_points(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t value = 0;
    if (lead < 0x80) {
      value = lead;
    } else if ((lead & 0xe0) == 0xc0) {
      extra = 1, value = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      extra = 2, value = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      extra = 3, value = lead & 0x07;
    } else {
      return std::nullopt;
    }
    if (text.size() - i <= static_cast<std::size_t>(extra)) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return std::nullopt;
      value = (value << 6) | (next & 0x3f);
    }
    static const char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (value < smallest[extra] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
    points.push_back(value);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return points;
}

}  // namespace crateward::fuzz
