"""The texts and constants the end-to-end tests expect, read from the C++ headers.

The message catalogue, the HA constants and the settings keys of self-node
monitoring are C++ headers (utilities/ha/contracts/message_constants.h,
consts.h, utilities/ha/monitor_self_node/monitor_self_node.h). The tests read them
here instead of copying the texts, so that a changed text changes what the
tests expect instead of breaking them.

Only the two forms the headers use are understood:

    inline constexpr const char* NAME = "text" "more text";
    inline constexpr std::int64_t NAME = 5;
"""

import re
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
MESSAGE_CONSTANTS_H = REPO / "utilities/ha/contracts/message_constants.h"
CONSTS_H = REPO / "utilities/ha/contracts/consts.h"
SELF_MONITORING_H = REPO / "utilities/ha/monitor_self_node/monitor_self_node.h"

_DECL = re.compile(
    r"inline\s+constexpr\s+(?P<type>const\s+char\s*\*|std::int64_t|int|long|double)\s+"
    r"(?P<name>[A-Za-z_][A-Za-z0-9_]*)\s*=\s*(?P<value>(?:\"(?:[^\"\\]|\\.)*\"|[^;\"])*);",
    re.S)
_SIMPLE_ESCAPES = {
    "n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'",
    "?": "?", "a": "\a", "b": "\b", "f": "\f", "v": "\v",
}


class CatalogueError(Exception):
    """A header declaration the tests cannot read; the text names it."""


def _strip_comments(text: str) -> str:
    """The header without // and /* */ comments, string literals kept whole."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _decode_literal(body: str, where: str) -> str:
    """The value of one C++ string literal's body (between the quotes)."""
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        e = body[i + 1:i + 2]
        if e == "x":
            m = re.match(r"[0-9A-Fa-f]+", body[i + 2:])
            if not m:
                raise CatalogueError(f"{where}: bad \\x escape")
            out.append(chr(int(m.group(0), 16)))
            i += 2 + len(m.group(0))
        elif e in _SIMPLE_ESCAPES and not (e == "0" and body[i + 2:i + 3].isdigit()):
            out.append(_SIMPLE_ESCAPES[e])
            i += 2
        else:
            raise CatalogueError(f"{where}: escape \\{e} is not understood by the test reader")
    return "".join(out)


def _parse_value(type_: str, value: str, where: str):
    value = value.strip()
    if "char" in type_:
        pieces = re.findall(r'"((?:[^"\\]|\\.)*)"', value, re.S)
        rest = re.sub(r'"((?:[^"\\]|\\.)*)"', "", value, flags=re.S).strip()
        if not pieces or rest:
            raise CatalogueError(f"{where}: expected only string literals, got {value!r}")
        return "".join(_decode_literal(p, where) for p in pieces)
    if type_ == "double":
        try:
            return float(value)
        except ValueError:
            raise CatalogueError(f"{where}: expected a number, got {value!r}") from None
    if not re.fullmatch(r"-?\d+", value):
        raise CatalogueError(f"{where}: expected a whole number, got {value!r}")
    return int(value)


def read_header(path: Path) -> dict:
    """Every `inline constexpr` text and whole number declared in `path`."""
    text = _strip_comments(path.read_text(encoding="utf-8"))
    found = {}
    for m in _DECL.finditer(text):
        name = m.group("name")
        found[name] = _parse_value(m.group("type"), m.group("value"), f"{path.name}: {name}")
    if not found:
        raise CatalogueError(f"no constants found in {path}")
    return found


class _Names:
    """Attribute access to a header's constants; a missing name says which."""

    def __init__(self, path: Path):
        self._path = path
        self._values = read_header(path)

    def __getattr__(self, name):
        try:
            return self._values[name]
        except KeyError:
            raise AttributeError(f"{self._path.name} declares no constant {name}") from None


def fill_template(template: str, *values) -> str:
    """The catalogue's templates: each "{}" takes the next value, in order."""
    pieces = template.split("{}")
    if len(pieces) - 1 > len(values):
        raise ValueError(f"template {template!r} has {len(pieces) - 1} placeholders, "
                         f"{len(values)} values given")
    out = [pieces[0]]
    for value, piece in zip(values, pieces[1:]):
        out.append(value if isinstance(value, str) else str(value))
        out.append(piece)
    return "".join(out)


msg = _Names(MESSAGE_CONSTANTS_H)
consts = _Names(CONSTS_H)
self_monitoring = _Names(SELF_MONITORING_H)
