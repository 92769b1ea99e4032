/*
 * Remembers by device and inode which socket files and which directory a broker created, and on
 * remove() deletes only what still matches. The order matters: construct before the buses bind,
 * call note_bound() once they have, then remove().
 */
#include "broker/handle/ipc_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "transports/endpoints.hpp"

namespace korvane::broker::handle {
namespace {

constexpr std::string_view kIpcScheme = "ipc://";

}  // namespace

IpcFiles::IpcFiles(std::string directory)
    : directory_(std::move(directory)), directory_was_there_(identify(directory_, true).has_value()) {}

// The source is left with an empty directory and nothing noted, so note_bound() and remove() on it
// do nothing and only the new object deletes the files.
IpcFiles::IpcFiles(IpcFiles&& other) noexcept
    : directory_(std::exchange(other.directory_, {})),
      directory_was_there_(std::exchange(other.directory_was_there_, true)),
      made_directory_(std::exchange(other.made_directory_, std::nullopt)),
      sockets_(std::exchange(other.sockets_, {})) {}

IpcFiles& IpcFiles::operator=(IpcFiles&& other) noexcept {
  if (this != &other) {
    directory_ = std::exchange(other.directory_, {});
    directory_was_there_ = std::exchange(other.directory_was_there_, true);
    made_directory_ = std::exchange(other.made_directory_, std::nullopt);
    sockets_ = std::exchange(other.sockets_, {});
  }
  return *this;
}

std::optional<IpcFiles::FileId> IpcFiles::identify(const std::string& path, bool want_directory) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link put in place of a socket or directory fails
  // the type check below.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (want_directory ? !S_ISDIR(st.st_mode) : !S_ISSOCK(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

void IpcFiles::note_bound(std::initializer_list<std::string_view> bus_names) {
  if (directory_.empty()) return;
  // Kept from the first call that succeeds, so a directory that replaces it later does not match.
  if (!directory_was_there_ && !made_directory_) made_directory_ = identify(directory_, true);
  for (std::string_view bus_name : bus_names) {
    std::string path = transports::ipc_endpoint_in(directory_, bus_name).substr(kIpcScheme.size());
    if (auto id = identify(path, false)) sockets_.push_back({std::move(path), *id});
  }
}

void IpcFiles::remove() {
  for (const Noted& socket : sockets_) {
    // A file that is gone identifies as nullopt, which equals no noted id.
    if (identify(socket.path, false) == socket.id) (void)::unlink(socket.path.c_str());
  }
  sockets_.clear();
  // rmdir leaves a directory that is not empty, which is what we want.
  if (made_directory_ && identify(directory_, true) == made_directory_) (void)::rmdir(directory_.c_str());
  made_directory_.reset();
}

}  // namespace korvane::broker::handle
