#include "archive/archive_hash.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "util/file_descriptor.h"
#include "util/hash.h"
#include "util/string_utils.h"

namespace crateward {

namespace {

constexpr std::uint64_t min_budget = std::uint64_t{1} << 30;
constexpr std::uint64_t budget_factor = 1000;
constexpr std::size_t max_nodes = std::size_t{1} << 18;
// The limits of the file system that tar would unpack into.
constexpr std::size_t max_path_length = 4095;
constexpr std::size_t max_name_length = 255;
constexpr int max_link_hops = 40;
constexpr std::size_t read_block_size = 64 * 1024;
constexpr std::uint64_t tar_block_size = 512;
// zlib's window bits that accept gzip members only.
constexpr int gzip_window_bits = 15 + 16;

const std::string failure_prefix = "Archive hash not computed for ";
const std::string not_gzip = "not gzip-compressed data";
const std::string over_budget = "it unpacks to more than the limit of ";
const std::string too_many_entries = "it holds more than " + std::to_string(max_nodes) + " entries";
const std::string open_failed = "cannot be opened";
const std::string hash_failed = "hashing failed";
const std::string no_reader = "no archive reader";
const std::string no_inflater = "no gzip inflater";
const std::string truncated = "the gzip data ends early";
const std::string not_intact = "not intact gzip data: ";
const std::string trailing_bytes = "bytes after the last member";

struct ArchiveDeleter {
  void operator()(struct archive* reader) const { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveDeleter>;

// What unpacking leaves at one path. A symbolic link whose target is
// absolute or climbs with ".." is only made once unpacking ends; until then
// its place holds a plain file, so nothing is unpacked through it.
struct Node {
  enum class Kind { directory, file, symlink, special };

  Kind kind = Kind::directory;
  std::uint64_t hash = 0;
  std::string target;
  bool delayed = false;
  Node* parent = nullptr;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
};

enum class Stage { unpacking, unpacked };

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool climbs(const std::vector<std::string_view>& parts) {
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// A member or hard link name as tar unpacks it: leading "/" dropped, empty
// and "." components ignored. Nothing for a name with a ".." component, one
// that names the top directory itself, or one too long to be created.
std::optional<std::vector<std::string_view>> member_path(std::string_view name) {
  std::vector<std::string_view> parts = split(name);
  if (parts.empty() || climbs(parts)) return std::nullopt;
  std::size_t length = 0;
  for (std::string_view part : parts) {
    if (part.size() > max_name_length) return std::nullopt;
    length += part.size() + 1;
  }
  if (length - 1 > max_path_length) return std::nullopt;
  return parts;
}

// The unpacked tree, built member by member, and its digest.
class UnpackedTree {
 public:
  bool too_large() const { return nodes > max_nodes; }

  void add_directory(const std::vector<std::string_view>& path) {
    Node* parent = make_parent(path);
    if (!parent) return;
    const auto it = parent->children.find(path.back());
    if (it != parent->children.end() && it->second->kind == Node::Kind::directory) return;
    place(parent, path.back(), Node{});
  }

  // Where the data of a regular file member would go; the caller hashes the
  // data only when there is such a place.
  bool can_place(const std::vector<std::string_view>& path) {
    Node* parent = make_parent(path);
    return parent && replaceable(parent, path.back());
  }

  void add_file(const std::vector<std::string_view>& path, std::uint64_t hash) {
    Node node;
    node.kind = Node::Kind::file;
    node.hash = hash;
    add_leaf(path, std::move(node));
  }

  void add_symlink(const std::vector<std::string_view>& path, std::string_view target) {
    if (target.empty() || target.size() > max_path_length) return;
    Node node;
    node.kind = Node::Kind::symlink;
    node.target = target;
    node.delayed = target.front() == '/' || climbs(split(target));
    add_leaf(path, std::move(node));
  }

  void add_special(const std::vector<std::string_view>& path) {
    Node node;
    node.kind = Node::Kind::special;
    add_leaf(path, std::move(node));
  }

  // A second name for what the target path holds now: a file's content, or
  // a link's own target text (which then resolves from the new place).
  void add_hard_link(const std::vector<std::string_view>& path, const std::vector<std::string_view>& target) {
    int hops = 0;
    const Node* source = walk(&root, target, false, hops, Stage::unpacking);
    if (!source) return;
    Node* parent = make_parent(path);
    if (!parent) return;
    const auto existing = parent->children.find(path.back());
    if (existing != parent->children.end() && existing->second.get() == source) return;
    if (!replaceable(parent, path.back())) return;
    if (source->kind == Node::Kind::directory) {
      parent->children.erase(std::string(path.back()));
      return;
    }
    Node copy;
    copy.kind = source->kind;
    copy.hash = source->hash;
    copy.target = source->target;
    copy.delayed = source->delayed;
    place(parent, path.back(), std::move(copy));
  }

  std::uint64_t digest() {
    StreamHasher hasher;
    feed(&root, hasher);
    return hasher.digest();
  }

 private:
  // Follows the path from `dir` as the kernel would: through directories and
  // links, the last component's link only when `follow_last`. Nothing for a
  // path that is missing, runs through a non-directory, loops, or leads out
  // of the top directory.
  Node* walk(Node* dir, const std::vector<std::string_view>& parts, bool follow_last, int& hops, Stage stage) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      Node* node = nullptr;
      if (parts[i] == "..") {
        node = dir->parent;
        if (!node) return nullptr;
      } else {
        const auto it = dir->children.find(parts[i]);
        if (it == dir->children.end()) return nullptr;
        node = it->second.get();
        if (follow(node, stage) && (!last || follow_last)) node = resolve(node, hops, stage);
        if (!node) return nullptr;
      }
      if (last) return node;
      if (node->kind != Node::Kind::directory) return nullptr;
      dir = node;
    }
    return dir;
  }

  static bool follow(const Node* node, Stage stage) {
    return node->kind == Node::Kind::symlink && (stage == Stage::unpacked || !node->delayed);
  }

  Node* resolve(const Node* link, int& hops, Stage stage) {
    if (++hops > max_link_hops || link->target.front() == '/') return nullptr;
    return walk(link->parent, split(link->target), true, hops, stage);
  }

  // The directory that will hold the last component, with the missing ones
  // before it created as tar creates them.
  Node* make_parent(const std::vector<std::string_view>& path) {
    Node* dir = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      const auto it = dir->children.find(path[i]);
      if (it == dir->children.end()) {
        dir = place(dir, path[i], Node{});
        continue;
      }
      Node* node = it->second.get();
      int hops = 0;
      if (follow(node, Stage::unpacking)) node = resolve(node, hops, Stage::unpacking);
      if (!node || node->kind != Node::Kind::directory) return nullptr;
      dir = node;
    }
    return dir;
  }

  // Anything but a directory that still holds entries gives way.
  static bool replaceable(const Node* parent, std::string_view name) {
    const auto it = parent->children.find(name);
    return it == parent->children.end() || it->second->kind != Node::Kind::directory ||
           it->second->children.empty();
  }

  void add_leaf(const std::vector<std::string_view>& path, Node node) {
    Node* parent = make_parent(path);
    if (parent && replaceable(parent, path.back())) place(parent, path.back(), std::move(node));
  }

  Node* place(Node* parent, std::string_view name, Node node) {
    auto owned = std::make_unique<Node>(std::move(node));
    owned->parent = parent;
    Node* placed = owned.get();
    parent->children.insert_or_assign(std::string(name), std::move(owned));
    ++nodes;
    return placed;
  }

  // A directory's entries in the byte-wise order of the paths below it: a
  // directory sorts as its name followed by "/".
  static std::vector<std::pair<std::string, const Node*>> ordered(const Node* dir) {
    std::vector<std::pair<std::string, const Node*>> entries;
    for (const auto& [name, child] : dir->children) {
      entries.emplace_back(child->kind == Node::Kind::directory ? name + "/" : name, child.get());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  void feed(const Node* dir, StreamHasher& hasher) {
    for (const auto& [key, node] : ordered(dir)) {
      const Node* content = node;
      if (node->kind == Node::Kind::symlink) {
        int hops = 0;
        content = resolve(node, hops, Stage::unpacked);
      }
      if (!content) continue;
      if (node->kind == Node::Kind::directory) {
        feed(node, hasher);
      } else if (content->kind == Node::Kind::file) {
        const auto bytes = little_endian(content->hash);
        hasher.update(bytes.data(), bytes.size());
      }
    }
  }

  Node root;
  std::size_t nodes = 0;
};

// The gzip members of the archive file inflated one after another as the
// tar reader asks for data, so that the file is read once. zlib checks each
// member's header, CRC and length; anything after a member that is not
// another member (trailing bytes) is damage, as for `gunzip -t`. Counts what
// the archive unpacks to (the inflated stream and the holes of sparse files)
// and stops at `limit`.
class GzipStream {
 public:
  GzipStream(int fd, std::uint64_t limit) : fd(fd), limit(limit), input(read_block_size), output(read_block_size) {
    ready = inflateInit2(&zlib, gzip_window_bits) == Z_OK;
    if (!ready) why = no_inflater;
  }
  ~GzipStream() {
    if (ready) inflateEnd(&zlib);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // The next inflated bytes: their count, 0 at the end of the file, -1 on
  // damage, a read error or passing the limit (error() says which).
  la_ssize_t next(const void** data) {
    if (!why.empty()) return -1;
    for (;;) {
      if (zlib.avail_in == 0 && !end_of_file && !fill()) return -1;
      if (zlib.avail_in == 0 && end_of_file) {
        if (in_member) return failure(truncated);
        return members == 0 ? failure(not_gzip) : 0;
      }
      if (!in_member && members > 0 && (zero_tail || *zlib.next_in == 0)) {
        // Zeros after the last member (padding to a block size) are allowed.
        zero_tail = true;
        if (!skip_zeros()) return failure(std::string(not_intact) + trailing_bytes);
        continue;
      }
      if (!in_member) {
        if (inflateReset(&zlib) != Z_OK) return failure(no_inflater);
        in_member = true;
        ++members;
      }
      zlib.next_out = output.data();
      zlib.avail_out = static_cast<uInt>(output.size());
      const int status = inflate(&zlib, Z_NO_FLUSH);
      const std::size_t produced = output.size() - zlib.avail_out;
      if (status == Z_STREAM_END) {
        in_member = false;
      } else if (status != Z_OK && !(status == Z_BUF_ERROR && produced == 0)) {
        return failure(std::string(not_intact) + (zlib.msg ? zlib.msg : "damaged data"));
      }
      if (produced > 0) {
        inflated_bytes += produced;
        if (!count(produced)) return -1;
        *data = output.data();
        return static_cast<la_ssize_t>(produced);
      }
    }
  }

  // Reads what the tar reader left unread, to the end of the file.
  bool drain() {
    const void* data = nullptr;
    la_ssize_t got = 0;
    while ((got = next(&data)) > 0) {
    }
    return got == 0;
  }

  std::uint64_t inflated() const { return inflated_bytes; }

  bool count(std::uint64_t bytes) {
    unpacked += bytes;
    if (unpacked > limit) why = over_budget + std::to_string(limit) + " bytes";
    return why.empty();
  }

  const std::string& error() const { return why; }

 private:
  bool fill() {
    ssize_t got = 0;
    do {
      got = ::read(fd, input.data(), input.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      why = std::error_code(errno, std::generic_category()).message();
      return false;
    }
    end_of_file = got == 0;
    zlib.next_in = input.data();
    zlib.avail_in = static_cast<uInt>(got);
    return true;
  }

  bool skip_zeros() {
    while (zlib.avail_in > 0 && *zlib.next_in == 0) {
      ++zlib.next_in;
      --zlib.avail_in;
    }
    return zlib.avail_in == 0;
  }

  la_ssize_t failure(const std::string& text) {
    why = text;
    return -1;
  }

  int fd;
  std::uint64_t limit;
  std::vector<unsigned char> input;
  std::vector<unsigned char> output;
  z_stream zlib{};
  bool ready = false;
  bool in_member = false;
  bool end_of_file = false;
  bool zero_tail = false;
  int members = 0;
  std::uint64_t unpacked = 0;
  std::uint64_t inflated_bytes = 0;
  std::string why;
};

// tar takes intact data shorter than one header block for an empty archive.
bool shorter_than_a_block(GzipStream& stream) {
  return stream.error().empty() && stream.drain() && stream.inflated() < tar_block_size;
}

la_ssize_t read_inflated(struct archive* reader, void* stream, const void** data) {
  auto* gzip = static_cast<GzipStream*>(stream);
  const la_ssize_t got = gzip->next(data);
  if (got < 0) archive_set_error(reader, EIO, "%s", gzip->error().c_str());
  return got;
}

enum class Outcome { ok, read_error, over_budget, hash_error };

bool feed_zeros(StreamHasher& hasher, std::uint64_t count) {
  static const std::array<char, read_block_size> zeros{};
  while (count > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
    if (!hasher.update(zeros.data(), piece)) return false;
    count -= piece;
  }
  return true;
}

// Hashes the member's data as it streams; sparse holes count as zeros.
Outcome hash_data(struct archive* reader, struct archive_entry* entry, GzipStream& budget, std::uint64_t& hash) {
  StreamHasher hasher;
  std::uint64_t position = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return Outcome::read_error;
    const std::uint64_t at = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0));
    if (at < position) return Outcome::read_error;
    if (!budget.count(at - position)) return Outcome::over_budget;
    if (!feed_zeros(hasher, at - position)) return Outcome::hash_error;
    if (!hasher.update(static_cast<const char*>(block), size)) return Outcome::hash_error;
    position = at + size;
  }
  if (archive_entry_size_is_set(entry)) {
    const std::uint64_t end = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    if (end > position) {
      if (!budget.count(end - position)) return Outcome::over_budget;
      if (!feed_zeros(hasher, end - position)) return Outcome::hash_error;
    }
  }
  hash = hasher.digest();
  return hash == 0 ? Outcome::hash_error : Outcome::ok;
}

Outcome add_member(struct archive* reader, struct archive_entry* entry, UnpackedTree& tree, GzipStream& budget) {
  const char* name = archive_entry_pathname(entry);
  if (!name) return Outcome::ok;
  const std::optional<std::vector<std::string_view>> path = member_path(name);
  if (!path) return Outcome::ok;
  if (const char* link = archive_entry_hardlink(entry)) {
    if (const auto target = member_path(link)) tree.add_hard_link(*path, *target);
    return Outcome::ok;
  }
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
      tree.add_directory(*path);
      return Outcome::ok;
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      tree.add_symlink(*path, target ? target : "");
      return Outcome::ok;
    }
    case AE_IFREG: {
      if (!tree.can_place(*path)) return Outcome::ok;
      std::uint64_t hash = 0;
      const Outcome outcome = hash_data(reader, entry, budget, hash);
      if (outcome == Outcome::ok) tree.add_file(*path, hash);
      return outcome;
    }
    default:
      tree.add_special(*path);
      return Outcome::ok;
  }
}

std::string reason(struct archive* reader) {
  const char* text = archive_error_string(reader);
  return text ? text : "unreadable archive";
}

// Reads tar from the inflated stream; gzip is handled before it.
bool open_tar(struct archive* reader, GzipStream& stream) {
  return archive_read_support_format_tar(reader) == ARCHIVE_OK &&
         archive_read_open(reader, &stream, nullptr, read_inflated, nullptr) == ARCHIVE_OK;
}

std::uint64_t budget_for(int fd) {
  struct stat status {};
  const std::uint64_t size = ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  return std::max(min_budget, size * budget_factor);
}

std::uint64_t fail(const std::string& path, const std::string& why) {
  utils::print_error(failure_prefix + utils::quoted(path) + ": " + why);
  return 0;
}

}  // namespace

std::uint64_t get_hash_from_tgz(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(path, open_failed);
  GzipStream stream(file.get(), budget_for(file.get()));
  const ArchiveReader reader(archive_read_new());
  if (!reader) return fail(path, no_reader);
  const auto why = [&] { return stream.error().empty() ? reason(reader.get()) : stream.error(); };
  UnpackedTree tree;
  if (!open_tar(reader.get(), stream)) {
    if (shorter_than_a_block(stream)) return tree.digest();
    return fail(path, why());
  }
  struct archive_entry* entry = nullptr;
  for (bool first = true;; first = false) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN && first && shorter_than_a_block(stream)) return tree.digest();
    if (status < ARCHIVE_WARN) return fail(path, why());
    switch (add_member(reader.get(), entry, tree, stream)) {
      case Outcome::ok:
        break;
      case Outcome::read_error:
      case Outcome::over_budget:
        return fail(path, why());
      case Outcome::hash_error:
        return fail(path, hash_failed);
    }
    if (tree.too_large()) return fail(path, too_many_entries);
  }
  if (!stream.drain()) return fail(path, stream.error());
  return tree.digest();
}

}  // namespace crateward
