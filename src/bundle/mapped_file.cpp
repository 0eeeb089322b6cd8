/*
 * Maps a tensor file read-only into memory and owns both the mapping and its descriptor. map_file
 * opens the path through open_regular_file, turns each failure into a ModelBundleError, and fills
 * `size` and `identity` from the result. The destructor unmaps and closes whatever was acquired.
 */
#include "bundle/mapped_file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include <velmora/errors.hpp>

#include "bundle/regular_file.hpp"

namespace velmora::detail {
namespace {

// The message joins the action, the path and strerror's text for `error`.
[[noreturn]] void fail_to_map(const char* what, const std::filesystem::path& path, int error) {
  throw ModelBundleError(std::string("cannot ") + what + " tensor file: " + path.string() + ": " +
                         std::strerror(error));
}

} // namespace

// munmap gets the same length that map_file passed to mmap, cast to size_t the same way.
MappedFile::~MappedFile() {
  if (data != nullptr) {
    ::munmap(const_cast<std::byte*>(data), static_cast<std::size_t>(size));
  }
  if (fd >= 0) {
    ::close(fd);
  }
}

std::unique_ptr<MappedFile> map_file(const std::filesystem::path& path) {
  auto file = std::make_unique<MappedFile>();
  const RegularFile opened = open_regular_file(path);
  // Each failure of open_regular_file throws; only `none` falls through to take the descriptor.
  switch (opened.failure) {
  case RegularFile::Failure::none:
    break;
  case RegularFile::Failure::open:
    fail_to_map("open", path, opened.error);
  case RegularFile::Failure::stat:
    fail_to_map("stat", path, opened.error);
  case RegularFile::Failure::not_regular:
    throw ModelBundleError("cannot map tensor file: " + path.string() + ": not a regular file");
  }
  // The descriptor goes into `file` before mapping, so if mmap fails and throws, destroying the
  // unique_ptr closes it.
  file->fd = opened.fd;
  file->size = opened.size;
  file->identity = opened.identity;
  // An empty file is returned unmapped, because mmap rejects a length of zero.
  if (file->size == 0) {
    return file;
  }
  // Where size_t is narrower than 64 bits, a larger size would be cut by the cast, so it is
  // reported as EFBIG instead.
  if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
    if (file->size > SIZE_MAX) {
      fail_to_map("map", path, EFBIG);
    }
  }
  // A private, read-only view of the whole file from offset 0.
  void* data =
      ::mmap(nullptr, static_cast<std::size_t>(file->size), PROT_READ, MAP_PRIVATE, file->fd, 0);
  if (data == MAP_FAILED) {
    fail_to_map("map", path, errno);
  }
  file->data = static_cast<const std::byte*>(data);
  return file;
}

} // namespace velmora::detail
