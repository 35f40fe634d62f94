#!/usr/bin/env python3
"""Writes the seeds of bridge_fuzz (fuzz/bridge_corpus) and config_fuzz
(fuzz/config_corpus).

A bridge_fuzz input is a list of messages; each is a flags byte (bit 0 retained,
bits 1-2 the topic's form, bits 3-4 the board: 0 pump, 1 fan, 2 gate, 3 one not
configured, bit 5 the payload repeated to 5000 bytes, bit 6 a request: bits 3-4 scan,
rename, remove or a name), the topic's pieces and the payload (see readMessage in
bridge_fuzz.cpp).
"""
import json
import pathlib

PUMP, FAN, GATE, NONE = 0, 1, 2, 3
RETAIN, BIG, REQUEST = 0x01, 0x20, 0x40
SCAN, RENAME, REMOVE, NAMED = 0, 1, 2, 3


def payload(data):
    if len(data) < 255:
        return bytes([len(data)]) + data
    return bytes([255, len(data) & 0xFF, len(data) >> 8]) + data


def relay_set(board, level, data, flags=0):
    """tolvane/<board>/relay/<level>/set"""
    return bytes([flags | board << 3]) + bytes([len(level)]) + level + payload(data)


def literal(topic, data, flags=0):
    return bytes([flags | 1 << 1, len(topic) & 0xFF, len(topic) >> 8]) + topic + payload(data)


def named(name, level, data, flags=0):
    """tolvane/<name>/relay/<level>/set with any name"""
    return bytes([flags | 2 << 1, len(name)]) + name + bytes([len(level)]) + level + payload(data)


def under(board, rest, data, flags=0):
    """tolvane/<board>/<rest>"""
    return bytes([flags | 3 << 1 | board << 3, len(rest)]) + rest + payload(data)


def request(which, data, flags=0, name=b""):
    """tolvane/bridge/fuzz/request/<scan|rename|remove|name>"""
    head = bytes([flags | REQUEST | which << 3])
    return head + (bytes([len(name)]) + name if which == NAMED else b"") + payload(data)


bridge_seeds = {
    "requests": request(SCAN, b'{"line": "bus1", "ids": "1-254", "transaction": 7}')
    + request(RENAME, b'{"from": "pump", "to": "well"}') + request(REMOVE, b'{"board": "gate"}')
    + request(REMOVE, b"") + request(SCAN, b"[1,2", RETAIN) + request(NAMED, b"{}", name=b"reboot")
    + request(NAMED, b"{}", name=b"a/b") + request(RENAME, b'{"from": 1, "to": null}')
    + relay_set(FAN, b"2", b"ON"),
    "commands_every_form": relay_set(PUMP, b"0", b"ON") + relay_set(FAN, b"3", b" off\n")
    + relay_set(GATE, b"2", b"Toggle") + relay_set(PUMP, b"0", b"TOGGLE"),
    "on_off_with_binary_bytes": relay_set(PUMP, b"1", b"ON\x00") + relay_set(PUMP, b"1", b"\xffOFF")
    + relay_set(FAN, b"1", b"O\x1b[31mN") + relay_set(GATE, b"0", b"\r\nON\t") + relay_set(PUMP, b"1", b"OFF"),
    "payload_5000_bytes": relay_set(PUMP, b"2", b"ON", BIG) + relay_set(FAN, b"2", bytes(range(256)) * 20)
    + relay_set(PUMP, b"2", b"ON"),
    "relays_4_and_minus_1": relay_set(PUMP, b"4", b"ON") + relay_set(FAN, b"-1", b"OFF")
    + relay_set(GATE, b"01", b"ON") + relay_set(GATE, b"", b"ON") + relay_set(PUMP, b"3/x", b"ON"),
    "json_objects": relay_set(PUMP, b"0", json.dumps({"state": "ON"}).encode())
    + relay_set(FAN, b"1", b'{"on":true,"relay":1}') + relay_set(GATE, b"2", b"[\"OFF\"]")
    + relay_set(PUMP, b"3", b"null"),
    "retained_and_unknown_board": relay_set(PUMP, b"0", b"ON", RETAIN) + relay_set(NONE, b"0", b"ON")
    + named(b"pump ", b"0", b"ON") + named(b"", b"1", b"OFF") + named(b"bridge", b"0", b"ON"),
    "random_topics_under_base": literal(b"tolvane/pump/relay/0", b"ON")
    + literal(b"tolvane/pump/relay/0/set/more", b"ON") + literal(b"tolvane//relay/0/set", b"ON")
    + literal(b"tolvane/fan/relay/+/set", b"OFF") + literal(b"tolvanex/pump/relay/0/set", b"ON")
    + literal(b"tolvane", b"ON") + literal(b"tolvane/", b"") + under(GATE, b"availability", b"offline")
    + under(FAN, b"input/0", b"ON") + literal(b"tolvane/gate/relay/1/set", b"on"),
    "many_kinds_then_a_command": b"".join(relay_set(b, lvl, data) for b in (PUMP, FAN, GATE)
                                          for lvl, data in ((b"7", b"ON"), (b"0", b"maybe"), (b"x", b"")))
    + relay_set(FAN, b"0", b"ON"),
    "pulses": relay_set(PUMP, b"3", b"PULSE:800") + relay_set(FAN, b"0", b"pulse")
    + relay_set(GATE, b"1", b" Pulse:10\n") + relay_set(PUMP, b"2", b"PULSE:5") + relay_set(PUMP, b"2", b"PULSE:99999999")
    + relay_set(PUMP, b"3", b"PULSE:") + relay_set(PUMP, b"3", b"OFF") + relay_set(GATE, b"0", b"PULSED")
    + request(NAMED, b'{"board": "pump", "relays": ["a", "", "", ""]}', name=b"describe"),
}

config_seeds = {
    "example.toml": (pathlib.Path(__file__).resolve().parent.parent / "mqtt" / "mqtt.toml.example").read_bytes(),
    "two_links.toml": b'''base_topic = "plant/relays"
retry_ms = 500
retry_max_ms = 2000
reply_timeout_ms = 200
queue_length = 16
discovery_prefix = "ha"
[broker]
host = "broker.example"
port = 8883
client_id = "bridge-1"
username = "bridge"
password_file = "/etc/tolvane/mqtt.password"
ca_file = "/etc/ssl/certs/ca.pem"
keepalive = 60
[[board]]
name = "pump"
id = 1
serial = "/dev/ttyUSB0"
baud = 19200
[[board]]
name = "fan"
id = 2
serial = "/dev/ttyUSB0"
baud = 19200
poll_ms = 250
[[board]]
name = "Gate.1"
id = 254
host = "[fe80::1]"
port = 20108
''',
    "faults.toml": b'''[broker]
password = "x"
[[board]]
name = "a/b"
id = 0
serial = "COM0"
[[board]]
name = "bridge"
host = "h"
baud = 7
''',
    "syntax.toml": b'[[board]\nname = "x\nid = 1_000\n\xff\xfe = 3\n[broker.x.y]\n',
}

here = pathlib.Path(__file__).resolve().parent
for directory, seeds in (("bridge_corpus", bridge_seeds), ("config_corpus", config_seeds)):
    out = here / directory
    out.mkdir(exist_ok=True)
    for name, data in seeds.items():
        (out / name).write_bytes(data)
    print(f"{len(seeds)} seeds in {out}")
