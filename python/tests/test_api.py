"""The public surface: everything exported is documented, the type stubs
match the compiled module's signatures, and the version text."""

import ast
import inspect
import pathlib
import re

import pytest

import kalvo
from kalvo import _kalvo

STUB = pathlib.Path(kalvo.__file__).with_name("_kalvo.pyi")


def runtime_parameters(function):
    """[(name, default source or None)] from pybind11's signature line."""
    first_line = function.__doc__.splitlines()[0]
    inner = first_line[first_line.index("(") + 1 : first_line.rindex(") ->")]
    tree = ast.parse(f"def f({inner}): pass").body[0].args
    defaults = [None] * (len(tree.args) - len(tree.defaults)) + [ast.unparse(d) for d in tree.defaults]
    return [(a.arg, d) for a, d in zip(tree.args, defaults)]


def stub_parameters(node):
    tree = node.args
    defaults = [None] * (len(tree.args) - len(tree.defaults)) + [ast.unparse(d) for d in tree.defaults]
    return [(a.arg, d) for a, d in zip(tree.args, defaults)]


def stub_definitions():
    module = ast.parse(STUB.read_text())
    functions = {n.name: n for n in module.body if isinstance(n, ast.FunctionDef)}
    classes = {
        n.name: {m.name: m for m in n.body if isinstance(m, ast.FunctionDef)}
        for n in module.body
        if isinstance(n, ast.ClassDef)
    }
    return functions, classes


def test_every_compiled_function_has_a_matching_stub():
    functions, classes = stub_definitions()
    runtime = {name for name in dir(_kalvo) if not name.startswith("__")}
    assert runtime == set(functions) | set(classes)
    for name, node in functions.items():
        assert runtime_parameters(getattr(_kalvo, name)) == stub_parameters(node), name
    for class_name, methods in classes.items():
        cls = getattr(_kalvo, class_name)
        for name, node in methods.items():
            member = inspect.getattr_static(cls, name)
            if isinstance(member, property):
                continue
            assert runtime_parameters(getattr(cls, name)) == stub_parameters(node), name
        public = {n for n in dir(cls) if not n.startswith("_")}
        assert public <= set(methods), public - set(methods)


def test_all_exports_are_documented():
    assert set(kalvo.__all__) >= {n for n in dir(_kalvo) if not n.startswith("_")}
    for name in kalvo.__all__:
        obj = getattr(kalvo, name)
        doc = inspect.getdoc(obj)
        assert doc and len(doc) > 40, name
        if callable(obj) and not inspect.isclass(obj) and name not in ("version", "reseed_noise"):
            if inspect.isbuiltin(obj):
                parameters = [p for p, _ in runtime_parameters(obj)]
                text = doc.split("\n", 1)[-1]  # past pybind11's signature line
            else:
                parameters = list(inspect.signature(obj).parameters)
                text = doc
            for parameter in parameters:
                assert re.search(rf"\b{parameter}\b", text), (name, parameter)
    for name in ("add_parameters", "synthesize", "is_locked", "refresh", "close"):
        assert len(inspect.getdoc(getattr(kalvo.StreamingSynthesizer, name))) > 40, name


def test_version_text():
    text = kalvo.version()
    assert re.fullmatch(r"v\d+\.\d+\.\d+_[0-9a-f]{7}", text), text
    assert text == "v" + kalvo.__version__ + text[text.index("_") :]


def test_version_equals_library(reference):
    assert kalvo.version() == reference.version()


@pytest.mark.parametrize("name", ["F0File", "MatrixFile"])
def test_result_tuples(name):
    cls = getattr(kalvo, name)
    assert issubclass(cls, tuple) and cls.__doc__
