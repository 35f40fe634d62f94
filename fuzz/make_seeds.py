#!/usr/bin/env python3
"""Writes the named seeds of reply_path_fuzz into fuzz/corpus.

The other files there (named by their SHA-1) are inputs that fuzz runs found,
merged down to those that reach something the rest do not
(reply_path_fuzz -merge=1).

An input is: a set-up byte (bit 0: serial port open, bit 1: window not
connected over TCP), the pending command (last_command), then steps; each step
is an op byte followed by its arguments (see Harness::step in
reply_path_fuzz.cpp).
"""
import pathlib

SERIAL, TCP, TICK, LONG_TICK, LAST, BUTTON, QUIRK, TOGGLE_SERIAL, TOGGLE_TCP, REPLY = range(10)
SERIAL_OPEN, TCP_OFF = 0x01, 0x02


def frame(status, data, address=1):
    body = [address, status, len(data)] + list(data)
    check = 0
    for b in body:
        check ^= b
    return bytes([0x68] + body + [check, 0x16])


def serial(chunk):
    return bytes([SERIAL, len(chunk)]) + chunk


def tcp(chunk):
    return bytes([TCP, len(chunk) & 0xFF, len(chunk) >> 8]) + chunk


def wait(ms):
    return bytes([LONG_TICK, ms // 20])


def tick(ms):
    return bytes([TICK, ms])


seeds = {
    "serial_reset_ok": bytes([SERIAL_OPEN, 0xA8]) + serial(frame(0, [0])) + wait(400),
    "serial_state_split_across_polls": bytes([SERIAL_OPEN, 0xA7])
    + serial(frame(0, [0xFE, 0xF5])[:4]) + tick(100) + serial(frame(0, [0xFE, 0xF5])[4:]) + wait(400),
    "serial_gather_before_last_byte": bytes([SERIAL_OPEN, 0xA8])
    + serial(bytes([0x68, 1, 0, 1, 0, 0])) + tick(100) + tick(100) + serial(b"\x16") + wait(400),
    "serial_overflow_one_poll": bytes([SERIAL_OPEN, 0xA7]) + serial(bytes(range(255)))
    + serial(bytes(range(100))) + wait(400),
    "serial_queue_over_4096": bytes([SERIAL_OPEN, 0xA8]) + bytes([QUIRK, 0x04, 200, 0x55])
    + wait(400) + serial(frame(0, [0])) + wait(400),
    "serial_driver_reports_more": bytes([SERIAL_OPEN, 0xA6]) + bytes([QUIRK, 0x01, 40, 0])
    + serial(frame(0, b"V1.0")) + wait(400),
    "tcp_state_ok": bytes([0, 0xA7]) + tcp(frame(0, [0xFA, 0xF0])) + wait(400),
    "tcp_version_ok": bytes([0, 0xA6]) + tcp(frame(0, b"R&D board v2.2!!")) + wait(400),
    "tcp_split_two_reads": bytes([0, 0xA8]) + tcp(frame(0, [0])[:3]) + tick(30)
    + tcp(frame(0, [0])[3:]) + wait(400),
    "tcp_garbage_400": bytes([0, 0xA7]) + tcp(bytes((i * 37) & 0xFF for i in range(400)))
    + tcp(frame(0, [0xFF, 0xFF])) + wait(400),
    "tcp_exactly_300_pending": bytes([0, 0xA7]) + tcp(bytes(0x55 for _ in range(300)))
    + tcp(frame(0, [0xFE, 0xFF])) + wait(400),
    "tcp_299_pending": bytes([0, 0xA8]) + tcp(frame(0, [0]) + bytes(292)) + wait(400),
    "serial_exactly_300_in_one_poll": bytes([SERIAL_OPEN, 0xA8]) + serial(bytes(range(200)))
    + serial(bytes(93)) + serial(frame(0, [0])) + wait(400),
    "tcp_status_bad_check": bytes([0, 0xA2]) + tcp(frame(0x81, [])) + wait(1000),
    "button_set_id_then_reply": bytes([0, 0]) + bytes([BUTTON, 0, 41]) + tcp(frame(0, [42]))
    + wait(400),
    "button_set_baud_then_reply": bytes([SERIAL_OPEN, 0]) + bytes([BUTTON, 1, 3])
    + serial(frame(0, [2])) + wait(400),
    "button_without_link": bytes([TCP_OFF, 0]) + bytes([BUTTON, 4, 0, 0x80 | 50]) + wait(400),
    "well_formed_any_status": bytes([0, 0xA3]) + bytes([REPLY, 0x11, 0x83, 2, 1, 9, 9]) + wait(600),
    "spoilt_reply_serial": bytes([SERIAL_OPEN, 0xA7]) + bytes([REPLY, 0x20, 2, 1, 5, 6, 3, 0x40])
    + wait(600),
    "links_toggled": bytes([SERIAL_OPEN, 0xA8]) + bytes([TOGGLE_SERIAL, TOGGLE_TCP, TOGGLE_TCP])
    + bytes([BUTTON, 5, 0]) + tcp(frame(0, [0])) + wait(400),
}

out = pathlib.Path(__file__).resolve().parent / "corpus"
out.mkdir(exist_ok=True)
for name, data in seeds.items():
    (out / name).write_bytes(data)
print(f"{len(seeds)} seeds in {out}")
