/*
 * Builds archives by running outside tools on files in one scratch directory, where an archive's
 * name is also its file name. Callers fill a directory from `source` and pack it with `tgz` or
 * `tgz_file`. For a tar built in steps, `append` adds members to a plain file and `gzip` then
 * compresses it under the same name.
 */
#include "archives.h"

#include "programs.h"

namespace crateward::testing {

namespace fs = std::filesystem;

fs::path ArchiveMaker::source(const std::string& name) {
  const fs::path dir = scratch / ("source-" + name);
  // Asking for the same name again empties the directory handed out before.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

fs::path ArchiveMaker::tgz_file(const std::string& name, const fs::path& from, const std::vector<std::string>& members,
                                const std::vector<std::string>& options) {
  const fs::path archive = path(name);
  std::vector<std::string> argv = {"tar", "--create", "--gzip", "--file", archive.string(),
                                   "--directory", from.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  // Ends the options, so a member name starting with a dash is not read as one.
  argv.push_back("--");
  argv.insert(argv.end(), members.begin(), members.end());
  run_or_throw(argv);
  return archive;
}

std::string ArchiveMaker::tgz(const std::string& name, const fs::path& from, const std::vector<std::string>& members,
                              const std::vector<std::string>& options) {
  return read_file(tgz_file(name, from, members, options));
}

void ArchiveMaker::append(const std::string& tar_name, const fs::path& from, const std::vector<std::string>& members) {
  std::vector<std::string> argv = {"tar", "--append", "--file", path(tar_name).string(),
                                   "--directory", from.string(), "--"};
  argv.insert(argv.end(), members.begin(), members.end());
  run_or_throw(argv);
}

std::string ArchiveMaker::zeros_bomb(const std::string& name, std::uint64_t size) {
  const fs::path script = path(name + ".py");
  // For 128 MiB, one compressed 64 MiB block is written twice. A remainder would be dropped while
  // the header still promised it, hence the multiple. The last 1024 zeros are the tar end marker.
  write_file(script,
             "import sys, tarfile, zlib\n"
             "def gz(data):\n"
             "    c = zlib.compressobj(9, zlib.DEFLATED, 31)\n"
             "    return c.compress(data) + c.flush()\n"
             "size, chunk = int(sys.argv[2]), 64 << 20\n"
             "info = tarfile.TarInfo('zeros')\n"
             "info.size = size\n"
             "member = gz(bytes(chunk))\n"
             "with open(sys.argv[1], 'wb') as out:\n"
             "    out.write(gz(info.tobuf(tarfile.GNU_FORMAT)))\n"
             "    for _ in range(size // chunk):\n"
             "        out.write(member)\n"
             "    out.write(gz(bytes(1024)))\n");
  run_or_throw({"python3", script.string(), path(name).string(), std::to_string(size)});
  return read_file(path(name));
}

std::string ArchiveMaker::gzip(const std::string& name) {
  // Keeping the input allows more appends, forcing overwrites an earlier result, and leaving out
  // the name keeps the file's name and time from the output.
  run_or_throw({"gzip", "--keep", "--force", "--no-name", path(name).string()});
  return read_file(path(name + ".gz"));
}

}  // namespace crateward::testing
