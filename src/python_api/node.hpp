// Node from Python: one runtime node, created from the constructor or a class
// method and released with the interpreter lock given up (its session thread
// and its callbacks may be waiting for the lock).
#pragma once

#include <memory>
#include <optional>
#include <string>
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

// The constructor's signature under `qualname`, which the executors'
// create_node shares: name, then host, transport, ws_url and the six
// endpoint overrides.
util::Signature constructor_signature(std::string_view qualname);

// The name and the options the constructor builds from those arguments,
// bound and converted in their order.
struct NodeArgs {
  std::string name;
  runtime::NodeOptions options;
};

util::PyResult<NodeArgs> node_args(const util::Signature& signature, PyObject* args, PyObject* kwargs);

// A new Node object owning `node`.
util::PyResult<util::Ref> wrap(PyTypeObject* type, runtime::Node node);

}  // namespace korvane::python_api::node
