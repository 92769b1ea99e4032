// The IPC socket files a broker's buses bind in its own directory, and that
// directory when the broker made it. A stopped broker removes them, so that
// brokers coming and going leave nothing behind in the shared base
// directory. Only what this broker made goes: a socket file is removed only
// while it is still the one its bus bound (another broker started under the
// same id may have bound the name since), and the directory only when this
// start created it and nothing else was put into it.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::broker::handle {

class IpcFiles {
 public:
  IpcFiles() = default;
  // Notes whether `directory` is there before the buses bind in it.
  explicit IpcFiles(std::string directory);
  IpcFiles(IpcFiles&& other) noexcept;
  IpcFiles& operator=(IpcFiles&& other) noexcept;

  // Called once a bus has bound its IPC endpoints under the directory.
  void note_bound(std::initializer_list<std::string_view> bus_names);

  // Removes what was noted and is still the same file. A second call does
  // nothing.
  void remove();

 private:
  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
  };
  struct Noted {
    std::string path;
    FileId id;
  };

  static std::optional<FileId> identify(const std::string& path, bool want_directory);

  std::string directory_;
  bool directory_was_there_ = true;
  std::optional<FileId> made_directory_;
  std::vector<Noted> sockets_;
};

}  // namespace korvane::broker::handle
