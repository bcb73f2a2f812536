"""The type stub shipped with the module describes exactly what the module exposes.

The stub is parsed with ast; the module is read through the signature line that pybind11 writes at the head of
every function's __doc__ (and of a property getter's), "name(a: type, b: type = default) -> result", one line per
overload. Names, order, kinds and defaults must be equal; types must be equal after both sides are reduced to
last name components, except where pybind11 knows no more than object, list, dict, tuple or ndarray: there the
stub may name the precise type."""

import ast
import pathlib
import re
import types

import pytest

import _tanvor_core as core

STUB_PATH = pathlib.Path(__file__).resolve().parents[1] / "src" / "module" / "_tanvor_core-stubs" / "__init__.pyi"
STUB = ast.parse(STUB_PATH.read_text(encoding="utf-8"), filename=str(STUB_PATH))

# Put into classes by Python, not by the module: copyreg caches __slotnames__ on a class once one of its
# objects is pickled (as other test files do).
CLASS_MACHINERY = {"__doc__", "__module__", "__slotnames__"}


def is_public(name):
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__"))


def stub_aliases():
    return {
        node.target.id: node.value
        for node in STUB.body
        if isinstance(node, ast.AnnAssign) and ast.unparse(node.annotation) == "TypeAlias"
    }


def stub_definitions():
    """Module-level classes and functions by name, a function's overloads in stub order."""
    definitions = {}
    for node in STUB.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            definitions.setdefault(node.name, []).append(node)
    return definitions


ALIASES = stub_aliases()
STUB_DEFS = stub_definitions()


def runtime_public_names():
    return sorted(name for name in dir(core) if not name.startswith("_"))


# --- pybind11 signature lines -------------------------------------------------------------------------------


def split_top_level(text, sep):
    """Splits at sep outside brackets and quotes."""
    parts, depth, quote, start, i = [], 0, None, 0, 0
    while i < len(text):
        ch = text[i]
        if quote:
            quote = None if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif depth == 0 and text.startswith(sep, i):
            parts.append(text[start:i])
            start = i + len(sep)
            i = start
            continue
        i += 1
    parts.append(text[start:])
    return parts


def parse_signature_line(line, name):
    """(params, result) of one signature line; a param is (name, kind, type text, default text or None)."""
    match = re.fullmatch(re.escape(name) + r"\((.*)\) -> (.+)", line.strip())
    assert match, f"no pybind11 signature for {name!r} in {line!r}"
    params, kind = [], "positional"
    for text in filter(None, (part.strip() for part in split_top_level(match.group(1), ","))):
        if text == "/":
            params = [(n, "positional-only", t, d) for n, _, t, d in params]
        elif text == "*":
            kind = "keyword-only"
        elif text.startswith("**"):
            params.append((text[2:], "var-keyword", "", None))
        elif text.startswith("*"):
            params.append((text[1:], "var-positional", "", None))
            kind = "keyword-only"
        else:
            arg, annotation = split_top_level(text, ": ")
            annotation, *default = split_top_level(annotation, " = ")
            # pybind11 names an argument without py::arg "argN": by position only, in the stub's terms.
            arg_kind = "positional-only" if re.fullmatch(r"arg\d+", arg) else kind
            params.append((arg, arg_kind, annotation, default[0] if default else None))
    return params, match.group(2)


def runtime_signatures(doc, name):
    """One parsed signature per overload, in pybind11's order."""
    lines = doc.splitlines()
    if len(lines) > 1 and lines[1] == "Overloaded function.":
        overloads = [re.sub(r"^\d+\. ", "", line) for line in lines if re.match(rf"\d+\. {re.escape(name)}\(", line)]
        return [parse_signature_line(line, name) for line in overloads]
    return [parse_signature_line(lines[0], name)]


# --- the stub ------------------------------------------------------------------------------------------------


def decorator_names(node):
    return [ast.unparse(d) for d in node.decorator_list]


def stub_params(node):
    """The same form as parse_signature_line, from a stub function."""
    a = node.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    params = [
        (arg.arg, "positional-only" if i < len(a.posonlyargs) else "positional", arg.annotation, default)
        for i, (arg, default) in enumerate(zip(positional, defaults))
    ]
    if a.vararg:
        params.append((a.vararg.arg, "var-positional", a.vararg.annotation, None))
    params += [(arg.arg, "keyword-only", arg.annotation, d) for arg, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        params.append((a.kwarg.arg, "var-keyword", a.kwarg.annotation, None))
    return params


def default_value(default):
    """A comparable form of a default (an ast node or pybind11's text): the repr of the literal, so that 0 and
    0.0 differ, or None when there is none."""
    if default is None:
        return None
    try:
        return repr(ast.literal_eval(default))
    except (ValueError, SyntaxError):
        return "<not a literal>"


# --- types ---------------------------------------------------------------------------------------------------


def reduced(node):
    """A type expression as nested tuples: names cut to their last component, the stub's aliases expanded,
    unions flattened."""
    if isinstance(node, ast.Name):
        return reduced(ALIASES[node.id]) if node.id in ALIASES else ("name", node.id)
    if isinstance(node, ast.Attribute):
        return ("name", node.attr)
    if isinstance(node, ast.Constant):
        return ("name", "None") if node.value is None else ("constant", node.value)
    if isinstance(node, ast.Subscript):
        args = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
        return ("subscript", reduced(node.value), tuple(reduced(arg) for arg in args))
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        members = []
        for side in (reduced(node.left), reduced(node.right)):
            members += side[1] if side[0] == "union" else [side]
        return ("union", tuple(members))
    raise AssertionError(f"unexpected type expression {ast.unparse(node)}")


def bare_container(runtime, stub):
    """pybind11 writes list, dict, tuple and ndarray without their contents, object for anything."""
    heads = {"list": "list", "dict": "dict", "tuple": "tuple", "ndarray": "NDArray"}
    if runtime == ("name", "object"):
        return True
    if runtime[0] == "name" and runtime[1] in heads:
        return stub == runtime or (stub[0] == "subscript" and stub[1] == ("name", heads[runtime[1]]))
    return False


def type_matches(runtime, stub):
    if bare_container(runtime, stub):
        return True
    if runtime[0] != stub[0] or runtime[0] in ("name", "constant"):
        return runtime == stub
    if runtime[0] == "subscript":
        runtime_args, stub_args = runtime[2], stub[2]
        return type_matches(runtime[1], stub[1]) and len(runtime_args) == len(stub_args) and all(
            type_matches(r, s) for r, s in zip(runtime_args, stub_args)
        )
    return len(runtime[1]) == len(stub[1]) and all(type_matches(r, s) for r, s in zip(runtime[1], stub[1]))


def runtime_type(text):
    return reduced(ast.parse(text, mode="eval").body)


# --- comparison ----------------------------------------------------------------------------------------------


def check_signature(where, runtime, stub_node, method):
    runtime_params, runtime_result = runtime
    params = stub_params(stub_node)
    if method:
        # pybind11 calls the bound object self or arg0 and types it loosely; the stub calls it self, untyped.
        assert params and params[0][0] == "self" and params[0][2] is None, f"{where}: first parameter is not self"
        assert runtime_params, f"{where}: the module's function takes no self"
        runtime_params, params = runtime_params[1:], params[1:]

    def shape(ps):
        # A positional-only parameter's name is no part of the interface.
        return [(None if k == "positional-only" else n, k, default_value(d)) for n, k, _, d in ps]

    assert shape(params) == shape(runtime_params), f"{where}: parameters differ from the module's"
    for (name, _, runtime_annotation, _), (_, _, stub_annotation, _) in zip(runtime_params, params):
        if not runtime_annotation:
            continue
        assert stub_annotation is not None, f"{where}: {name} has no type"
        assert type_matches(
            runtime_type(runtime_annotation), reduced(stub_annotation)
        ), f"{where}: {name} is {ast.unparse(stub_annotation)} in the stub, {runtime_annotation} in the module"
    assert stub_node.returns is not None, f"{where}: no result type"
    assert type_matches(
        runtime_type(runtime_result), reduced(stub_node.returns)
    ), f"{where}: result is {ast.unparse(stub_node.returns)} in the stub, {runtime_result} in the module"


def check_function(where, runtime_doc, name, stub_nodes, method):
    runtime = runtime_signatures(runtime_doc, name)
    overloaded = [node for node in stub_nodes if "overload" in decorator_names(node)]
    if len(runtime) > 1:
        assert overloaded == stub_nodes, f"{where}: the module overloads it; every stub definition needs @overload"
    else:
        assert len(stub_nodes) == 1 and not overloaded, f"{where}: one definition without @overload expected"
    assert len(stub_nodes) == len(runtime), f"{where}: {len(stub_nodes)} stub signatures, {len(runtime)} in module"
    for i, (signature, node) in enumerate(zip(runtime, stub_nodes)):
        check_signature(f"{where} (signature {i + 1})", signature, node, method)


def stub_members(class_node):
    members = {}
    for node in class_node.body:
        if isinstance(node, ast.FunctionDef):
            members.setdefault(node.name, []).append(node)
        elif not (isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant)):
            raise AssertionError(f"{class_node.name}: unexpected stub statement {ast.unparse(node)}")
    return members


# The stub's __init__ of a class whose __init__ is pybind11's own, which refuses every call.
NO_CONSTRUCTOR = "def __init__(self, /, *args: Never, **kwargs: Never) -> None:\n    ..."


def check_class(cls, class_node):
    runtime = {
        name: value
        for name, value in vars(cls).items()
        if is_public(name) and name not in CLASS_MACHINERY and not isinstance(value, types.WrapperDescriptorType)
    }
    stub = stub_members(class_node)
    if isinstance(vars(cls).get("__init__"), types.WrapperDescriptorType):
        with pytest.raises(TypeError, match="No constructor defined!"):
            cls()
        stub_init = [ast.unparse(node) for node in stub.pop("__init__", [])]
        assert stub_init == [NO_CONSTRUCTOR], f"{cls.__name__}: the class has no constructor; the stub says {stub_init}"
    assert sorted(stub) == sorted(runtime), f"{cls.__name__}: members differ"
    for name, value in runtime.items():
        where = f"{cls.__name__}.{name}"
        nodes = stub[name]
        if isinstance(value, property):
            getter = [node for node in nodes if decorator_names(node) == ["property"]]
            setter = [node for node in nodes if decorator_names(node) == [f"{name}.setter"]]
            assert len(getter) == 1 and len(getter) + len(setter) == len(nodes), f"{where}: not a stub property"
            assert bool(setter) == (value.fset is not None), f"{where}: writable in one, read-only in the other"
            # The getter's doc is "(self: Class) -> type": a signature line without a name.
            check_signature(where, parse_signature_line(value.fget.__doc__.splitlines()[0], ""), getter[0], True)
        else:
            assert callable(value), f"{where}: neither a property nor a method"
            assert not any("property" in decorator_names(n) for n in nodes), f"{where}: a method, not a property"
            check_function(where, value.__doc__, name, nodes, True)


# --- tests ---------------------------------------------------------------------------------------------------


def test_stub_declares_exactly_the_module_names():
    assert sorted(name for name in STUB_DEFS if not name.startswith("_")) == runtime_public_names()


@pytest.mark.parametrize("name", runtime_public_names())
def test_stub_matches_module(name):
    value = getattr(core, name)
    nodes = STUB_DEFS.get(name, [])
    assert nodes, f"{name} missing from the stub"
    if isinstance(value, type):
        assert len(nodes) == 1 and isinstance(nodes[0], ast.ClassDef), f"{name} is one class in the module"
        check_class(value, nodes[0])
    else:
        assert all(isinstance(n, ast.FunctionDef) for n in nodes), f"{name} is a function in the module"
        check_function(name, value.__doc__, name, nodes, False)


def test_stub_is_valid_python_with_resolvable_annotations():
    # Executing the stub evaluates every annotation and default, so a misspelt or unimported name fails here;
    # it asks only that the stub define its classes before their first use.
    exec(compile(STUB_PATH.read_text(encoding="utf-8"), str(STUB_PATH), "exec"), {})


# A rule that accepted every pair would pass any stub; the leeway for pybind11's loose types stops at their head.
@pytest.mark.parametrize(
    "runtime, stub",
    [
        ("typing.SupportsInt | typing.SupportsIndex", "int"),
        ("typing.Annotated[numpy.typing.ArrayLike, numpy.float64]", "_Float32Like"),
        ("numpy.typing.NDArray[numpy.int32]", "NDArray[np.int64]"),
        ("tuple", "list[int]"),
        ("numpy.ndarray", "list[Any]"),
        ("tuple[float, object, float]", "tuple[float, list[int]]"),
        ("list[_tanvor_core.PatternEntry]", "list[ColAdaptResult]"),
    ],
)
def test_type_rule_tells_types_apart(runtime, stub):
    assert not type_matches(runtime_type(runtime), reduced(ast.parse(stub, mode="eval").body))
