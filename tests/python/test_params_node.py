"""Node parameters from Python: the value conversions and type rules as a
table, listing, and loading from YAML text and files."""

import pytest

from korvane._native import Node

import broker_support  # noqa: F401


@pytest.fixture
def node():
    return Node.inproc("params")


# (declared, set to, stored afterwards or the error text)
SET_RULES = [
    (True, False, False),
    (3, 4.0, 4),
    (3, 4.5, "parameter 'p' type mismatch: expected integer, got double"),
    (3, True, "parameter 'p' type mismatch: expected integer, got bool"),
    (1.5, 2, 2.0),
    ("x", 1, "parameter 'p' type mismatch: expected string, got integer"),
    (True, 1, "parameter 'p' type mismatch: expected bool, got integer"),
    (2 ** 70, 1, 1.0),
    (3, 2.0 ** 70, 2 ** 63 - 1),
    ("x", "y", "y"),
]


@pytest.mark.parametrize("declared, given, expected", SET_RULES)
def test_declare_and_set_follow_the_type_rules(node, declared, given, expected):
    first = node.declare_parameter("p", declared)
    assert list(first) == ["name", "value"] and first["name"] == "p"
    if isinstance(expected, str) and not isinstance(given, str):
        with pytest.raises(RuntimeError) as raised:
            node.set_parameter("p", given)
        assert str(raised.value) == expected
        assert node.get_parameter("p")["value"] == first["value"]
    else:
        node.set_parameter("p", given)
        value = node.get_parameter("p")["value"]
        assert value == expected and type(value) is type(expected)


def test_declare_get_undeclare_and_their_errors(node):
    assert node.declare_parameter("p", True) == {"name": "p", "value": True}
    assert node.get_parameter("p")["value"] is True
    with pytest.raises(RuntimeError, match="parameter 'p' is already declared"):
        node.declare_parameter("p", 1)
    for call in [lambda: node.declare_parameter("n", None), lambda: node.set_parameter("undeclared", None),
                 lambda: node.declare_parameter("b", b"x")]:
        with pytest.raises(RuntimeError, match="parameter value must be bool, int, float, or str"):
            call()
    assert not node.has_parameter("n")
    node.undeclare_parameter("p")
    assert not node.has_parameter("p")
    with pytest.raises(RuntimeError, match="parameter 'p' is not declared"):
        node.undeclare_parameter("p")
    with pytest.raises(RuntimeError, match="parameter 'p' is not declared"):
        node.get_parameter("p")
    node.declare_parameter("p", "x")
    assert node.get_parameter("p")["value"] == "x"


def test_listing(node):
    assert node.list_all_parameters() == []
    for name in ["z", "a.x", "a.b.c"]:
        node.declare_parameter(name, 1)
    assert node.list_parameters() == {"names": ["a.b.c", "a.x", "z"], "prefixes": ["a", "a.b"]}
    assert node.list_parameters(depth=1) == {"names": ["z"], "prefixes": []}
    assert node.list_parameters(["a"], 1) == {"names": ["a.x"], "prefixes": ["a"]}
    assert node.list_parameters([]) == node.list_parameters()
    assert [p["name"] for p in node.list_all_parameters()] == ["a.b.c", "a.x", "z"]
    with pytest.raises(TypeError, match="argument 'prefixes': "):
        node.list_parameters("a")


def test_yaml_loading(node, tmp_path):
    node.load_parameters_from_yaml_str("")
    node.declare_parameter("rate", 1.0)
    node.load_parameters_from_yaml_str("ros__parameters:\n  rate: 5\n  name: bot\n  on: true\n")
    assert node.get_parameter("rate")["value"] == 5.0
    assert node.get_parameter("name")["value"] == "bot"
    node.load_parameters_from_yaml_str("/**:\n  ros__parameters:\n    deep: 2\n")
    assert node.get_parameter("deep")["value"] == 2
    with pytest.raises(RuntimeError, match="^parameter yaml: expected a YAML mapping at root, got "):
        node.load_parameters_from_yaml_str("- 1\n- 2\n")
    with pytest.raises(RuntimeError, match="unsupported parameter value"):
        node.load_parameters_from_yaml_str("{a: 1, b: [1], c: 2}")
    assert node.has_parameter("a") and not node.has_parameter("c")
    with pytest.raises(RuntimeError, match="type mismatch: expected string, got integer"):
        node.load_parameters_from_yaml_str("name: 3\n")
    path = tmp_path / "params.yaml"
    path.write_text("speed: 0.5\n")
    node.load_parameters_from_yaml_file(str(path))
    assert node.get_parameter("speed")["value"] == 0.5
    missing = str(tmp_path / "missing.yaml")
    with pytest.raises(RuntimeError, match="^parameter yaml: failed to read " + missing + ": "):
        node.load_parameters_from_yaml_file(missing)


def test_parameters_inside_the_nodes_own_spin_are_refused(node):
    stop = node.shutdown_handle()
    errors = []

    def tick():
        try:
            node.get_parameter("p")
        except RuntimeError as error:
            errors.append(str(error))
        stop.shutdown()

    node.create_timer(0.01, tick)
    node.spin()
    assert errors == ["Already mutably borrowed"]
