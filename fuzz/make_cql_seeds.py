#!/usr/bin/env python3
"""Writes the seed corpus of the CQL frame fuzzer (fuzz/corpus/cql_frame/): byte streams of version 1
response frames as a node sends them, one conversation or answer per file."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "cql_frame")


def frame(opcode, body, flags=0, stream=0, version=0x81):
    return struct.pack(">BBbBI", version, flags, stream, opcode, len(body)) + body


def short(n):
    return struct.pack(">H", n)


def int32(n):
    return struct.pack(">i", n)


def string(s):
    b = s.encode() if isinstance(s, str) else s
    return short(len(b)) + b


def value(v):
    if v is None:
        return int32(-1)
    b = v.encode() if isinstance(v, str) else v
    return int32(len(b)) + b


VARCHAR, BOOLEAN, INT, LIST, MAP, SET, CUSTOM = 0x0D, 0x04, 0x09, 0x20, 0x21, 0x22, 0x00


def rows(columns, data, global_tables=True):
    body = int32(2) + int32(1 if global_tables else 0) + int32(len(columns))
    if global_tables:
        body += string("system") + string("schema_keyspaces")
    for name, type_bytes in columns:
        if not global_tables:
            body += string("system") + string("schema_keyspaces")
        body += string(name) + type_bytes
    body += int32(len(data))
    for row in data:
        body += b"".join(value(v) for v in row)
    return frame(0x08, body)


KEYSPACE_COLUMNS = [("keyspace_name", short(VARCHAR)), ("strategy_class", short(VARCHAR)),
                    ("strategy_options", short(VARCHAR)), ("durable_writes", short(BOOLEAN))]
KEYSPACES = [
    ["system", "org.apache.cassandra.locator.LocalStrategy", "{}", b"\x01"],
    ["shop", "org.apache.cassandra.locator.NetworkTopologyStrategy", '{"dc1":"3","dc2":"2"}', b"\x01"],
    ["caf\xe9".encode("latin-1"), None, None, None],
    ["", "SimpleStrategy", '{"replication_factor":"1"}', b""],
    ["odd", "x", "[]", b"\x02\x00"],
]
PREPARED = frame(0x08, int32(4) + short(16) + bytes(range(16)) + int32(1) + int32(0) + string("system")
                 + string("schema_keyspaces"))

seeds = {
    "ready": frame(0x02, b""),
    "authenticate": frame(0x03, string("org.apache.cassandra.auth.PasswordAuthenticator")),
    "supported": frame(0x06, short(2) + string("COMPRESSION") + short(1) + string("snappy")
                       + string("CQL_VERSION") + short(1) + string("3.0.5")),
    "error-protocol": frame(0x00, int32(0x000A) + string("Invalid or unsupported protocol version: 1")),
    "error-unavailable": frame(0x00, int32(0x1000) + string("Cannot achieve consistency") + short(4)
                               + int32(2) + int32(1)),
    "error-write-timeout": frame(0x00, int32(0x1100) + string("timed out") + short(4) + int32(1)
                                 + int32(2) + string("SIMPLE")),
    "error-read-timeout": frame(0x00, int32(0x1200) + string("timed out") + short(4) + int32(1)
                                + int32(2) + b"\x00"),
    "error-already-exists": frame(0x00, int32(0x2400) + string("exists") + string("ks") + string("t")),
    "error-unprepared": frame(0x00, int32(0x2500) + string("unprepared") + short(16) + bytes(16)),
    "error-syntax": frame(0x00, int32(0x2000) + string("line 1:7 no viable alternative")),
    "void": frame(0x08, int32(1)),
    "set-keyspace": frame(0x08, int32(3) + string("shop")),
    "schema-change": frame(0x08, int32(5) + string("CREATED") + string("shop") + string("")),
    "prepared": PREPARED,
    "rows-keyspaces": rows(KEYSPACE_COLUMNS, KEYSPACES),
    "rows-per-column-tables": rows(KEYSPACE_COLUMNS, KEYSPACES[:2], global_tables=False),
    "rows-collections": rows([("options", short(MAP) + short(VARCHAR) + short(VARCHAR)),
                              ("tags", short(LIST) + short(SET) + short(INT)),
                              ("custom", short(CUSTOM) + string("org.example.Type"))],
                             [[b"\x00\x01\x00\x01a\x00\x01b", b"", b"x"]]),
    "rows-empty": rows(KEYSPACE_COLUMNS, []),
    "tracing": frame(0x08, bytes(range(16)) + int32(1), flags=0x02),
    "local-check": rows([("broadcast_address", short(0x10))], [[b"\x7f\x00\x00\x01"]]),
    "conversation": frame(0x02, b"") + PREPARED + rows(KEYSPACE_COLUMNS, KEYSPACES) + frame(0x06, short(0)),
    "cut-short": rows(KEYSPACE_COLUMNS, KEYSPACES)[:-7],
}

os.makedirs(OUT, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
print(f"{len(seeds)} seeds in {OUT}")
