"""Adds the object's parameter line to the documentation texts of the generated extension module.

SWIG's autodoc lists the object a function works on (`self`) in the signature line but gives it no parameter
line. The module's texts give it one in the entry that names the module function, with the object's native type
as the function's argument errors spell it ("const *" for a const method), taken from those errors in the same
generated source. Runs once on the wrapper right after SWIG writes it, in place, still in SWIG's own layout
("Parameters" / "----------" / "name: type"); the module reshapes every text at initialisation.

Usage: document_self.py WRAPPER_SOURCE
"""
import ast
import re
import sys

# "in method 'F', argument 1 of type 'T'" (also inside the null-reference text); the wrapper splits the literal
# into pieces ("in method '" "F" "', argument " "1"" of type '" ...), joined before matching.
ARGUMENT_1 = re.compile(r"in method '(\w+)', argument 1 of type '([^']*)'")
METHOD_TABLE = re.compile(r"static PyMethodDef SwigMethods\[\] = \{\n(.*?)\n\};", re.S)
# { "name", wrapper, flags, "doc" "doc" ...} with the documentation as adjacent string literals.
ENTRY = re.compile(r'(\{ "(\w+)", \w+, [\w|]+, )((?:"(?:[^"\\]|\\.)*"\s*)+)\}')
LITERAL = re.compile(r'"(?:[^"\\]|\\.)*"')


def object_types(source):
    """Native type of argument 1 per module function; of an overloaded one, that of its last overload (the
    wrappers are written in overload order), which is the overload its last documentation entry shows."""
    joined = re.sub(r'"\s*"', "", source)
    return {function: native for function, native in ARGUMENT_1.findall(joined)}


def with_self_line(function, doc, native):
    """SWIG's text with "self: native" first in the parameters of the entry that names the module function."""
    lines = doc.split("\n")
    if len(lines) == 1:  # a lone entry whose only parameter is the object: SWIG writes the bare signature
        lines = ["", doc, ""]
    entry = max((i for i, line in enumerate(lines) if line.startswith(function + "(")), default=None)
    if entry is None or not re.match(r"\w+ self[,)]", lines[entry][len(function) + 1:]):
        return doc
    if lines[entry + 1:entry + 4] == ["", "Parameters", "----------"]:
        if lines[entry + 4].startswith("self: "):
            return doc  # already there
        lines.insert(entry + 4, "self: " + native)
    else:
        lines[entry + 1:entry + 1] = ["", "Parameters", "----------", "self: " + native, ""]
    return "\n".join(lines)


def as_literals(text):
    """C string literals, one per line of the text, as SWIG writes them."""
    pieces = [line + "\n" for line in text.split("\n")]
    pieces[-1] = pieces[-1][:-1]
    escaped = ['"' + piece.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"' for piece in pieces]
    return "\n\t\t".join(escaped)


def document_self(source):
    types = object_types(source)

    def entry(match):
        function = match.group(2)
        doc = "".join(ast.literal_eval(literal) for literal in LITERAL.findall(match.group(3)))
        if function not in types:
            return match.group(0)
        completed = with_self_line(function, doc, types[function])
        return match.group(0) if completed == doc else match.group(1) + as_literals(completed) + "}"

    table = METHOD_TABLE.search(source)
    if not table:
        sys.exit("document_self.py: no method table in the wrapper")
    return source[:table.start(1)] + ENTRY.sub(entry, table.group(1)) + source[table.end(1):]


if __name__ == "__main__":
    with open(sys.argv[1]) as wrapper:
        source = wrapper.read()
    with open(sys.argv[1], "w") as wrapper:
        wrapper.write(document_self(source))
