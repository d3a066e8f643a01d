"""The type stubs and the module name the same things, so editors complete real names."""

import ast
from pathlib import Path

import pytest

import ultrasound

STUB = ast.parse(Path(ultrasound.__file__).with_name("__init__.pyi").read_text())
CLASSES = {node.name: node for node in STUB.body if isinstance(node, ast.ClassDef)}
FUNCTIONS = {node.name for node in STUB.body if isinstance(node, ast.FunctionDef)}


def stubbed(cls):
    names = set()
    for node in cls.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.add(node.targets[0].id)
    return names


def test_the_stubs_have_every_public_class_and_function():
    assert sorted([*CLASSES, *FUNCTIONS]) == sorted(ultrasound.__all__)
    assert all(callable(getattr(ultrasound, name)) for name in FUNCTIONS)


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_a_class_and_its_stub_name_the_same_members(name):
    runtime = getattr(ultrasound, name)
    names = stubbed(CLASSES[name])
    # Iteration comes from __getitem__ at run time.
    # A dataclass's fields without a default are only on its instances.
    fields = getattr(runtime, "__dataclass_fields__", {})
    missing = {n for n in names if not hasattr(runtime, n) and n not in fields
               and not (n == "__iter__" and hasattr(runtime, "__getitem__"))}
    assert not missing, f"stubbed but not there: {missing}"
    # An enum's members and an exception's inherited methods are not stubbed one by one.
    if name != "Status" and not issubclass(runtime, BaseException):
        public = {n for n in dir(runtime) if not n.startswith("_")}
        assert public <= names, f"not in the stubs: {public - names}"
