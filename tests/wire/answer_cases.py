"""The answer cases of tests/cases/answers.json, which the unit tests read as well.

Each case is a request and the exact answer it gets, with what follows on the connection; see
the file's "about" for its fields.
"""

import collections
import json
import os

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "cases", "answers.json")

# connection: "open", "close" or "linger"; end_input: the client ends its sending side once the
# request is out.
Case = collections.namedtuple("Case", "name request expected connection end_input")

_CASE_MEMBERS = {"name", "request", "answer", "connection", "end_input", "only", "note"}
_CONNECTIONS = {"open", "close", "linger"}


def _bytes(value, where):
    """A string, or a list of parts (strings and {"repeat": string, "times": count}), as bytes:
    each character one byte."""
    if isinstance(value, str):
        return value.encode("latin-1")
    if not isinstance(value, list):
        raise ValueError("%s: neither a string nor a list of parts" % where)
    out = bytearray()
    for part in value:
        if isinstance(part, str):
            out += part.encode("latin-1")
        elif isinstance(part, dict) and set(part) == {"repeat", "times"}:
            out += part["repeat"].encode("latin-1") * part["times"]
        else:
            raise ValueError("%s: a part that is neither a string nor a repeat: %r" % (where, part))
    return bytes(out)


def load(date_placeholder, identification_placeholder, path=PATH):
    """The cases the wire tests can check (all but those marked "only": "unit"), in the file's
    order, with the file's placeholders in the answers replaced by the ones given."""
    # ASCII: a character outside it would not stand for one byte.
    with open(path, encoding="ascii") as f:
        data = json.load(f)
    placeholders = data["placeholders"]
    date = placeholders["date"].encode("latin-1")
    identification = placeholders["identification"].encode("latin-1")
    cases = []
    names = set()
    for group in data["groups"]:
        for entry in group["cases"]:
            name = entry["name"]
            where = "%s: case %r" % (path, name)
            unknown = set(entry) - _CASE_MEMBERS
            if unknown:
                raise ValueError("%s: unknown members %s" % (where, sorted(unknown)))
            if name in names:
                raise ValueError("%s: a second case of that name" % where)
            names.add(name)
            if entry["connection"] not in _CONNECTIONS:
                raise ValueError("%s: connection %r" % (where, entry["connection"]))
            if entry.get("only", "wire") not in ("unit", "wire"):
                raise ValueError("%s: only %r" % (where, entry["only"]))
            if entry.get("only") == "unit":
                continue
            answer = _bytes(entry["answer"], where)
            answer = answer.replace(date, date_placeholder).replace(identification, identification_placeholder)
            cases.append(Case(name, _bytes(entry["request"], where), answer, entry["connection"],
                              entry.get("end_input", False)))
    return cases
