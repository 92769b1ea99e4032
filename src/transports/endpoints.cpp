/*
 * Builds endpoint strings and binds one ZeroMQ socket on three transports. bind_all is the main
 * path: it makes the IPC directory, binds TCP and reads back the real address, then binds inproc
 * and IPC on the same socket. Directory creation splits three ways: a broker's own directory under
 * the shared base, the base itself, and a path elsewhere. Failures come back as values with
 * context, and the first one ends the sequence.
 */
#include "transports/endpoints.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/text.hpp"

namespace korvane::transports {
namespace {

constexpr std::string_view kWhitespace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  const auto start = s.find_first_not_of(kWhitespace);
  // Text of whitespace alone gives an empty view; without this return, the npos in `start` would
  // make substr throw.
  if (start == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(kWhitespace);
  return s.substr(start, end - start + 1);
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A broker id names one directory under the shared base; anything that could
// step outside it or name the base itself is refused.
bool is_single_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The context names the directory the caller asked for, even when the step that failed was on its
// parent or the shared base.
errors::Error fs_error(std::string_view dir, const std::error_code& ec) {
  return errors::Error::from_system(ec).context(fmt::format("create ipc directory {}", dir));
}

// mkdir with the given mode; true when this call created it.
errors::Result<bool> make_dir(const std::string& path, mode_t mode, std::string_view reported) {
  if (::mkdir(path.c_str(), mode) == 0) return true;
  if (errno != EEXIST) return std::unexpected(fs_error(reported, std::error_code(errno, std::generic_category())));
  // EEXIST says nothing of what holds the path: it may be a file, a link or another user's
  // directory, so create_broker_dir looks for itself.
  return false;
}

errors::Result<void> create_shared_base(std::string_view reported) {
  const std::string base{kDefaultIpcDir};
  std::error_code ec;
  // Makes the parent alone; the base goes through make_dir, which sets its mode and tells whether
  // this call created it.
  std::filesystem::create_directories(std::filesystem::path(base).parent_path(), ec);
  if (ec) return std::unexpected(fs_error(reported, ec));
  // The umask can strip bits from this mode, so the chmod below sets it in full, and only on a
  // base created here: another user's base could not be changed.
  auto created = make_dir(base, 0777, reported);
  if (!created) return std::unexpected(created.error());
  // Sticky like /tmp: everyone may add a directory, only its owner may remove it.
  if (*created && ::chmod(base.c_str(), 01777) != 0) {
    return std::unexpected(fs_error(reported, std::error_code(errno, std::generic_category())));
  }
  return {};
}

errors::Result<void> create_broker_dir(const std::string& dir, std::string_view reported) {
  if (auto base = create_shared_base(reported); !base) return base;
  if (auto made = make_dir(dir, 0700, reported); !made) return std::unexpected(made.error());
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path fails the directory test even
  // when it points to a directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(fs_error(reported, std::error_code(errno, std::generic_category())));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(
        errors::Error(fmt::format("{} is not a directory owned by this user", dir))
            .context(fmt::format("create ipc directory {}", reported)));
  }
  return {};
}

errors::Result<void> create_ipc_dir(std::string_view ipc_dir) {
  const std::string dir{trim_trailing_slashes(ipc_dir)};
  const std::string base_prefix = fmt::format("{}/", kDefaultIpcDir);
  if (ipc_dir.starts_with(base_prefix)) {
    // "/tmp/korvane/b1" leaves "b1", which passes; "/tmp/korvane/b1/" leaves "b1/" and
    // "/tmp/korvane/" leaves nothing, and both are refused.
    const std::string_view broker_id = ipc_dir.substr(base_prefix.size());
    if (!is_single_path_component(broker_id)) {
      return std::unexpected(errors::Error(fmt::format("broker id {} is not a valid directory name",
                                                       common::debug_quote(broker_id)))
                                 .context(fmt::format("create ipc directory {}", ipc_dir)));
    }
    return create_broker_dir(std::string(ipc_dir), ipc_dir);
  }
  if (dir == kDefaultIpcDir) return create_shared_base(ipc_dir);
  std::error_code ec;
  // Outside the default base, missing parents are made too, and a directory that already exists is
  // no error.
  std::filesystem::create_directories(std::string(ipc_dir), ec);
  if (ec) return std::unexpected(fs_error(ipc_dir, ec));
  return {};
}

errors::Result<void> bind_one(zmq::socket_ref socket, const std::string& endpoint) {
  if (zmq_bind(socket.handle(), endpoint.c_str()) != 0) {
    return std::unexpected(errors::Error::from_zmq(zmq_errno()).context(fmt::format("bind {}", endpoint)));
  }
  return {};
}

}  // namespace

// The id is joined in unchecked; create_ipc_dir refuses a bad one when bind_all runs.
BindAllOpts BindAllOpts::for_broker(std::string_view broker_id) {
  return BindAllOpts{fmt::format("{}/{}", kDefaultIpcDir, broker_id), std::string(kDefaultInprocPrefix)};
}

std::string tcp_endpoint(std::string_view host, std::uint16_t port) { return fmt::format("tcp://{}:{}", host, port); }

std::string ipc_endpoint_in(std::string_view directory, std::string_view bus_name) {
  std::string file{bus_name};
  for (char& c : file) {
    if (c == '/') c = '_';
  }
  return fmt::format("ipc://{}/{}.ipc", trim_trailing_slashes(trim(directory)), file);
}

std::string inproc_endpoint_with_prefix(std::string_view prefix, std::string_view bus_name) {
  const std::string_view trimmed = trim_trailing_slashes(trim(prefix));
  if (trimmed.starts_with("inproc://")) return fmt::format("{}/{}", trimmed, bus_name);
  return fmt::format("inproc://{}/{}", trimmed, bus_name);
}

std::expected<std::string, std::string> pick_endpoint(std::string_view host, std::uint16_t port,
                                                      std::string_view bus_name, std::string_view transport) {
  if (transport == "tcp") return tcp_endpoint(host, port);
  // Points at the shared directory itself, as default BindAllOpts do, and not at a broker's
  // subdirectory from for_broker.
  if (transport == "ipc") return ipc_endpoint_in(kDefaultIpcDir, bus_name);
  if (transport == "inproc") return inproc_endpoint_with_prefix(kDefaultInprocPrefix, bus_name);
  return std::unexpected(fmt::format("unknown transport: {}", common::debug_quote(transport)));
}

errors::Result<std::string> last_endpoint(zmq::socket_ref socket) {
  char buf[1024];
  // Goes in as the buffer's capacity and comes back as the length written.
  size_t len = sizeof buf;
  if (zmq_getsockopt(socket.handle(), ZMQ_LAST_ENDPOINT, buf, &len) != 0) {
    return std::unexpected(errors::Error::from_zmq(zmq_errno()).context("get_last_endpoint after bind"));
  }
  // ZeroMQ counts the terminating zero byte.
  std::string_view text(buf, len > 0 && buf[len - 1] == '\0' ? len - 1 : len);
  if (!common::utf8_valid(text)) return std::unexpected(errors::Error("last endpoint is not valid UTF-8"));
  return std::string(text);
}

errors::Result<std::string> bind_tcp(zmq::socket_ref socket, std::string_view endpoint) {
  if (auto r = bind_one(socket, std::string(endpoint)); !r) return std::unexpected(r.error());
  return last_endpoint(socket);
}

errors::Result<BoundEndpoints> bind_all(zmq::socket_ref socket, std::string_view tcp, std::string_view bus_name,
                                        const BindAllOpts& opts) {
  if (auto r = create_ipc_dir(opts.ipc_dir); !r) return std::unexpected(r.error());
  // The address is read back before the other binds, because ZMQ_LAST_ENDPOINT names the latest
  // one: after the inproc bind, the port chosen for a requested 0 could no longer be had this way.
  auto resolved = bind_tcp(socket, tcp);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string inproc = inproc_endpoint_with_prefix(opts.inproc_prefix, bus_name);
  const std::string ipc = ipc_endpoint_in(opts.ipc_dir, bus_name);
  // A failure from here on leaves the earlier binds in place; they last until the caller unbinds
  // them or closes the socket.
  if (auto r = bind_one(socket, inproc); !r) return std::unexpected(r.error());
  if (auto r = bind_one(socket, ipc); !r) return std::unexpected(r.error());
  return BoundEndpoints{*resolved, {*resolved, inproc, ipc}};
}

}  // namespace korvane::transports
