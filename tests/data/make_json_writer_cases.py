#!/usr/bin/python3
"""Writes json_writer_cases.json: documents with the bytes that Python's json
module gives for them, compact (json.dumps(doc)) and indented
(json.dumps(doc, indent=4)). The writer tests compare ours with these bytes.

Run it again only to add cases: python3 make_json_writer_cases.py > json_writer_cases.json
"""
import json

CASES = [
    ("empty map", {}),
    ("empty list", []),
    ("null", None),
    ("true and false", [True, False]),
    ("nested empties", {"a": [], "b": {}, "c": [[], {}], "d": {"e": {"f": []}}}),
    ("integers", [0, -1, 42, -9223372036854775808, 9223372036854775807, 18446744073709551615]),
    ("floats", [0.1, 1.0, -0.0, 100.0, 123.456, 1e-05, 0.0001, 1e15, 1e16,
                1234567890123456.0, 12345678901234567.0, 1.5e300, 5e-324, 1e22, -2.5e-7, 3.14159]),
    ("non-ascii", {"name": "Zürich", "greek": "αβγ", "cjk": "日本語", "euro": "€"}),
    ("emoji", {"mood": "ok 😀", "flag": "🇩🇪", "key 🔑": "value"}),
    ("control characters", "tab\tnl\ncr\rbs\bff\fnul\u0000us\u001fdel\u007f"),
    ("quotes and backslashes", {"q\"uote": "back\\slash", "slash": "a/b"}),
    ("order kept", {"zeta": 1, "alpha": 2, "mid": {"y": 1, "x": 2}}),
    ("record", {"timestamp": 1766000000, "services": {"not_running": []},
                "connectivity": {"connected": ["postgres", "elasticsearch", "rabbitmq"], "not_connected": []},
                "replication_stat": None, "status": "green", "node_id": "n-1",
                "disk": [{"mount": "/", "used_pct": 41.5}]}),
    ("list of maps", [{"nodeId": "a", "nodeName": "Ä"}, {"nodeId": "b", "nodeName": "b", "nodeMetadata": {}}]),
    ("scalar text", "plain"),
    ("empty text", ""),
]

out = []
for name, doc in CASES:
    out.append({
        "name": name,
        "doc": doc,
        "compact": json.dumps(doc),
        "indented": json.dumps(doc, indent=4),
    })
print(json.dumps(out, indent=1))
