"""The type stubs of korvex describe the class the module really has."""

import ast
import re
from pathlib import Path

import pytest

import korvex

pytestmark = pytest.mark.quick

STUB = Path(__file__).resolve().parents[2] / "stubs" / "korvex.pyi"


def stub_methods():
    tree = ast.parse(STUB.read_text())
    (lidar,) = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    assert lidar.name == "Lidar"
    return {f.name: f for f in lidar.body if isinstance(f, ast.FunctionDef)}


def runtime_methods():
    return {name for name in vars(korvex.Lidar) if not name.startswith("_") or name == "__init__"}


def test_the_stub_has_exactly_the_runtime_methods():
    assert set(stub_methods()) == runtime_methods()


def runtime_signature(name):
    """(parameter names, their annotations, the return annotation) of the runtime's signature."""
    line = getattr(korvex.Lidar, name).__doc__.splitlines()[0]
    inside, returns = re.fullmatch(
        rf"{name}\(self: korvex\.Lidar(?:, )?(.*)\) -> (.+)", line
    ).groups()
    parameters = re.findall(r"(arg\d+): ((?:[^,\[]|\[[^\]]*\])+)", inside)
    return [p for p, _ in parameters], [t for _, t in parameters], returns


def same_or_refined(stub_type, runtime_type):
    # The stub may say list[typing.Any] where the runtime says list.
    return stub_type == runtime_type or stub_type.startswith(runtime_type + "[")


def test_every_parameter_is_positional_only_with_the_runtime_names_and_types():
    for name, function in stub_methods().items():
        names, types, returns = runtime_signature(name)
        arguments = function.args
        positional_only = [a.arg for a in arguments.posonlyargs]
        assert [a.arg for a in arguments.args] in ([], ["self"]), name
        assert positional_only + [a.arg for a in arguments.args] == ["self", *names], name
        assert not arguments.kwonlyargs and arguments.vararg is None and arguments.kwarg is None, (
            name
        )
        stub_types = [ast.unparse(a.annotation) for a in arguments.posonlyargs[1:]]
        assert all(map(same_or_refined, stub_types, types)) and len(stub_types) == len(types), name
        assert same_or_refined(ast.unparse(function.returns), returns), name
