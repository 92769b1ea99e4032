"""The installed module is one stable-ABI build that newer interpreters load
as it is."""

import importlib.metadata
import os
import pathlib
import shutil
import sys

import pytest

import korvane
import korvane._native as native

import children


def test_the_wheel_is_tagged_abi3():
    wheel = importlib.metadata.distribution("korvane").read_text("WHEEL")
    assert "Tag: cp311-abi3-linux_x86_64" in wheel.splitlines()
    assert native.__file__.endswith("_native.abi3.so")


def newer_python():
    """A working CPython 3.12 or 3.13 on this machine: under pyenv, or on PATH."""
    pyenv_root = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv"))
    candidates = [str(v / "bin" / "python3") for v in sorted((pyenv_root / "versions").glob("3.1[23]*"), reverse=True)]
    candidates += [shutil.which(name) for name in ("python3.13", "python3.12")]
    for candidate in filter(None, candidates):
        try:
            probe = children.run([candidate, "-I", "-c", "import sys; print(sys.version_info[:2] >= (3, 12))"],
                                 capture_output=True, text=True, timeout=30)
        except OSError:
            continue
        if probe.returncode == 0 and probe.stdout.strip() == "True":
            return candidate
    return None


def test_a_newer_interpreter_loads_the_same_built_file(tmp_path):
    interpreter = newer_python()
    if interpreter is None:
        pytest.skip("no CPython 3.12 or 3.13 on this machine (none on PATH or under pyenv): abi3 load not checked")
    (tmp_path / "korvane").symlink_to(pathlib.Path(korvane.__file__).parent)
    probe = ("import os, korvane._native as n; "
             "print(os.path.realpath(n.__file__), n.__version__, n.__all__[-1])")
    result = children.run([interpreter, "-I", "-c", f"import sys; sys.path.insert(0, {str(tmp_path)!r}); {probe}"],
                          capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [os.path.realpath(native.__file__), "2.3.0", "__version__"]
