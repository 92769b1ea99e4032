// Node from Python: one runtime node, created from the constructor or a class
// method and released with the interpreter lock given up (its session thread
// and its callbacks may be waiting for the lock).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "python_api/util/args.hpp"
#include "python_api/util/errors.hpp"
#include "python_api/util/python.hpp"
#include "python_api/util/ref.hpp"
#include "python_api/util/types.hpp"
#include "runtime/node.hpp"
#include "runtime/node_options.hpp"

namespace korvane::python_api::node {

class PyNode {
 public:
  explicit PyNode(runtime::Node node) : node_(std::make_unique<runtime::Node>(std::move(node))) {}
  PyNode(PyNode&&) noexcept = default;
  PyNode& operator=(PyNode&&) = delete;
  ~PyNode();

  runtime::Node& operator*() { return *node_; }
  runtime::Node* operator->() { return &*node_; }

 private:
  std::unique_ptr<runtime::Node> node_;
};

using Class = util::Class<PyNode>;

util::PyResult<PyObject*> create_class(PyObject* module);

// The constructor's arguments after `name`, in its order: host, transport,
// ws_url and the six endpoint overrides.
inline constexpr std::size_t kOptionArgs = 9;

// The options the constructor builds from its arguments (also used by the
// executors' create_node); `args` holds the kOptionArgs values.
util::PyResult<runtime::NodeOptions> options_from_args(const PyObject* const* args);

// A new Node object owning `node`.
util::PyResult<util::Ref> wrap(PyTypeObject* type, runtime::Node node);

}  // namespace korvane::python_api::node
