#!/usr/bin/env python3
"""Prints the tables of BENCHMARKS.md from one run of pelto_bench.

    pelto_bench --pin --benchmark_out=bench.json --benchmark_out_format=json
    python3 bench/ratios.py bench.json [--all] [--check-allocations] [--check-locked] [--plots DIR]

Each figure of items 1 to 7 is the median CPU time of a benchmark's samples
(its rounds, or its repetitions), and each ratio the median over the rounds of
the variant's time over its floor's, both from the same round, where they ran
one after the other; for allocations, the largest count of any sample. The first
table holds every crossing against its contract floor (target 1.2, but for the
contended rows: a conversion that takes a registry lock, from more than one
thread, is shown and not judged), with the locked operations of one operation of each, as pelto_bench counted them; the
second the lesser floors, for information. The pairs of item 8 time each call
in wall-clock time, a call through the transport and one on its floor in turn;
each sample gives the median of either and their ratio, and the table shows the
medians over the samples. Beside the bare floors, the same calls of item 8
against bare Cap'n Proto (one thread per process), gRPC and the raw
ping-pong, with the CPU time, context switches and wake-ups per call of each,
and every ratio judged where its target applies to the run's number of CPUs
(the CPU set pelto_bench was allowed; targets for 1 and 2 CPUs and for 6).

--all also lists every benchmark. --check-allocations exits 1 when a path of
items 1 to 5 allocates, --check-locked when a crossing makes more locked
operations than its contract floor: counts, not times, so they hold on any
machine. --plots draws the curves as SVG files where matplotlib imports, and
says so and draws nothing where it does not.
"""
import argparse
import json
import os
import signal
import statistics
import sys
from collections import defaultdict

SIZES = ("10", "1000", "10000", "100000", "1000000")
ORDERS = ("hot", "cold")
THREADS = ("1", "2", "4", "8")
CREATION_SIZES = ("0", "100000")
CONTRACT_TARGET = 1.2

CONVERSIONS = (
    ("local handle to implementation", "local_handle_to_implementation", "floor/data_and_reference",
     "__data and a counted pair, no __is_local"),
    ("proxy to handle", "proxy_to_handle", "floor/flat_reference", "the flat __add_ref and __remove_ref"),
    ("implementation to handle", "implementation_to_handle", "floor/registry_combined_stub_keys",
     "mutex, map find, counted pair"),
    ("foreign handle to proxy", "foreign_handle_to_proxy", "floor/registry_combined_proxy_keys",
     "mutex, map find, counted pair"),
)


def load(path):
    with open(path) as f:
        data = json.load(f)
    samples = defaultdict(list)
    medians = {}
    standard = {"name", "run_name", "run_type", "family_index", "per_family_instance_index", "repetitions",
                "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit", "allocs",
                "aggregate_name", "error_occurred", "error_message", "label"}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = b
        elif not b.get("error_occurred"):
            samples[name].append(b)
    results = {}
    for name, runs in samples.items():
        results[name] = {
            "cpu": statistics.median(r["cpu_time"] for r in runs),
            "samples": [r["cpu_time"] for r in runs],  # in the order they ran: one per round
            "allocs": max(r.get("allocs", 0.0) for r in runs) if "allocs" in runs[0] else None,
            "unit": runs[0]["time_unit"],
            "counters": {k: statistics.median(r[k] for r in runs) for k, v in runs[0].items()
                         if k not in standard and isinstance(v, (int, float))},
        }
    for name, b in medians.items():
        results[name] = {"cpu": b["cpu_time"], "allocs": b.get("allocs"), "unit": b["time_unit"], "counters": {}}
    for r in results.values():
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[r["unit"]]
        r["cpu"] *= scale
        r["samples"] = [t * scale for t in r.get("samples", [r["cpu"] / scale])]
    return data.get("context", {}), results


# Conversions that take a registry lock: from more than one thread their CPU
# time is that of a contended lock (how often a thread sleeps in the kernel),
# which moves between runs of the same build far more than 1.2, so those rows
# are shown beside the floor and not judged; from one thread they are.
LOCKING_CONVERSIONS = ("implementation_to_handle", "foreign_handle_to_proxy")


def contract_target(variant):
    """The ratio a crossing must meet, or None where it is shown and not judged."""
    if variant.startswith("threads/") and not variant.endswith("/threads:1") and \
            any(f"/{name}/" in variant for name in LOCKING_CONVERSIONS):
        return None
    return CONTRACT_TARGET


def contract_pairs():
    """Every crossing against its contract floor: (item, label, variant, floor)."""
    yield "1", "proxy chunkWriteCompleted(int)", "proxy/chunk_write_completed", \
        "contract/proxy_chunk_write_completed"
    yield "1", "proxy bitmapPrepared(bitmap proxy)", "proxy/bitmap_prepared", "contract/proxy_bitmap_prepared"
    yield "2", "stub writeChunkHandled(bool, int)", "stub/write_chunk_handled", \
        "contract/stub_write_chunk_handled"
    yield "2", "stub bitmapPrepared(foreign bitmap)", "stub/bitmap_prepared", "contract/stub_bitmap_prepared"
    yield "3", "round trip resetBoard", "round_trip/reset_board", "contract/round_trip_reset_board"
    for n in SIZES:
        for order in ORDERS:
            for label, name, _, _ in CONVERSIONS:
                s = f"/{n}/{order}"
                yield "4", f"{label}{s}", f"convert/{name}{s}", f"contract/{name}{s}"
    for label, name in (("local handle to implementation", "local_handle_to_implementation"),
                        ("implementation to handle", "implementation_to_handle"),
                        ("foreign handle to proxy", "foreign_handle_to_proxy")):
        for t in THREADS:
            yield "5", f"{label}, {t} thread{'' if t == '1' else 's'}", f"threads/{name}/threads:{t}", \
                f"threads/contract_{name}/threads:{t}"
    yield "6", "BitmapInfo::getCntScanlines", "value/get_cnt_scanlines", "contract/get_cnt_scanlines"
    yield "6", "BitmapInfo::setCntScanlines", "value/set_cnt_scanlines", "contract/set_cnt_scanlines"
    for n in CREATION_SIZES:
        yield "7", f"proxy created and destroyed/{n}", f"create/proxy/{n}", f"contract/create_proxy/{n}"
        yield "7", f"stub created and destroyed/{n}", f"create/stub/{n}", f"contract/create_stub/{n}"


def information_pairs():
    """Today's lesser floors, for information: (item, label, variant, floor)."""
    yield "1", "proxy chunkWriteCompleted / bare flat call", "proxy/chunk_write_completed", \
        "flat/chunk_write_completed"
    yield "1", "proxy bitmapPrepared / bare flat call", "proxy/bitmap_prepared", "flat/bitmap_prepared"
    yield "2", "stub dispatch / hand-written bridge", "stub/write_chunk_handled", "hand_bridge/write_chunk_handled"
    yield "2", "stub dispatch / direct virtual call", "stub/write_chunk_handled", "direct/write_chunk_handled"
    yield "2", "hand-written bridge / direct virtual call", "hand_bridge/write_chunk_handled", \
        "direct/write_chunk_handled"
    yield "3", "round trip resetBoard / hand-written bridge", "round_trip/reset_board", "hand_bridge/reset_board"
    for n in SIZES:
        for order in ORDERS:
            for label, name, floor, what in CONVERSIONS:
                s = f"/{n}/{order}"
                yield "4", f"{label}{s} / {what}", f"convert/{name}{s}", floor + s
    for name, label in (("local_handle_to_implementation", "local conversion"),
                        ("floor_data_and_reference", "control: its bare flat work"),
                        ("implementation_to_handle", "implementation to handle"),
                        ("global_mutex_map", "the same map under a bare global mutex")):
        for t in THREADS[1:]:
            yield "5", f"{label}, CPU time at {t} threads / 1 thread", f"threads/{name}/threads:{t}", \
                f"threads/{name}/threads:1"
    yield "6", "BitmapInfo::getCntScanlines / bare flat getter", "value/get_cnt_scanlines", "flat/get_cnt_scanlines"
    yield "6", "BitmapInfo::setCntScanlines / bare flat setter", "value/set_cnt_scanlines", "flat/set_cnt_scanlines"
    yield "6", "BitmapInfo::toString / same text from flat getters", "value/to_string_full", "flat/to_string_full"
    for n in CREATION_SIZES:
        yield "7", f"proxy created and destroyed/{n} / a bare map node made and freed", f"create/proxy/{n}", \
            f"floor/map_insert_erase/{n}"
        yield "7", f"stub created and destroyed/{n} / a bare map node made and freed", f"create/stub/{n}", \
            f"floor/map_insert_erase/{n}"


def fmt(ns):
    return f"{ns:,.1f}" if ns < 10_000 else f"{ns:,.0f}"


def locked_count(locked, name):
    """The locked operations of one step, counted at 10 objects, hot; '' where not counted."""
    for n in SIZES:
        for order in ORDERS:
            name = name.replace(f"/{n}/{order}", "/10/hot")
    if name.startswith("threads/"):  # the same conversion from one thread
        name = name.split("/threads:")[0].replace("threads/contract_", "contract/").replace("threads/", "convert/")
        name += "/10/hot"
    if name.startswith(("create/", "contract/create_", "floor/map_insert_erase/")):
        name = name.replace("/100000", "/0")
    value = locked.get(name)
    return None if value is None or value < 0 else value


def locked_cell(locked, variant, floor):
    v, f = locked_count(locked, variant), locked_count(locked, floor)
    return "" if v is None or f is None else f"{v} / {f}"


# (label, benchmark, target against the Cap'n Proto floor, against the raw
# one-byte ping-pong); the 99th percentile's target against the ping-pong.
TRANSPORT_PAIRS = (
    ("writeChunk with the nested writeChunkHandled", "transport/write_chunk/real_time", 1.1, 2.0),
    ("createBitmap with a full BitmapInfo", "transport/create_bitmap/real_time", 1.1, 1.5),
)
P99_RAW_TARGET = 3.0

# A chunk's context switches through the transport, both processes together,
# may be at most this share of the floor's, plus a few, on any machine; its
# read and write system calls at most this share of the floor's (the two make
# about as many, and a short run's setup and heartbeats weigh on a few chunks).
SWITCHES_BUDGET = (1.5, 2.0)
SYSCALLS_BUDGET = 1.1

# The same calls over unix:, tcp: and tls: on the loopback, in the same run;
# TLS is judged against TCP.
TRANSPORT_WAYS = (
    ("writeChunk with the nested writeChunkHandled", "transport/ways_write_chunk/real_time"),
    ("createBitmap with a full BitmapInfo", "transport/ways_create_bitmap/real_time"),
)
TLS_TARGET = 1.2


def transport_tables(results):
    """Items 8 to 10, from the counters of the transport's benchmarks."""
    lines = []
    pairs = [(label, results[name]["counters"], target, raw) for label, name, target, raw in TRANSPORT_PAIRS
             if name in results]
    if pairs:
        lines += ["", "| item | call across processes | transport µs | floor µs | ratio | target | |",
                  "|---|---|---:|---:|---:|---:|---|"]
        for label, c, target, _ in pairs:
            verdict = "ok" if c["ratio"] <= target else "MISSED"
            lines.append(f"| 8 | {label} | {c['full_ns'] / 1000:,.1f} | {c['floor_ns'] / 1000:,.1f} | "
                         f"{c['ratio']:.2f} | ≤ {target:g} | {verdict} |")
        if all("raw_ns" in c for _, c, _, _ in pairs):
            lines += ["", "| item | call across processes | transport µs | raw ping-pong µs | ratio | target | "
                          "p99 / ping-pong | target | cold: transport µs | cold: ping-pong µs |",
                      "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
            for label, c, _, raw in pairs:
                verdict = "ok" if c["raw_ratio"] <= raw else "MISSED"
                p99 = "ok" if c["p99_raw_ratio"] <= P99_RAW_TARGET else "MISSED"
                lines.append(f"| 8 | {label} | {c['full_ns'] / 1000:,.1f} | {c['raw_ns'] / 1000:,.1f} | "
                             f"{c['raw_ratio']:.2f} | ≤ {raw:g} {verdict} | {c['p99_raw_ratio']:.2f} | "
                             f"≤ {P99_RAW_TARGET:g} {p99} | {c['cold_full_ns'] / 1000:,.1f} | "
                             f"{c['cold_raw_ns'] / 1000:,.1f} |")
    ways = [(label, results[name]["counters"]) for label, name in TRANSPORT_WAYS if name in results]
    if ways:
        lines += ["", "| item | call across processes | unix: µs | tcp: µs | tls: µs | tls: / tcp: | target | |",
                  "|---|---|---:|---:|---:|---:|---:|---|"]
        for label, c in ways:
            verdict = "ok" if c["tls_over_tcp"] <= TLS_TARGET else "MISSED"
            lines.append(f"| 8 | {label} | {c['unix_ns'] / 1000:,.1f} | {c['tcp_ns'] / 1000:,.1f} | "
                         f"{c['tls_ns'] / 1000:,.1f} | {c['tls_over_tcp']:.2f} | ≤ {TLS_TARGET:g} | {verdict} |")
    connect = next((r["counters"] for n, r in results.items() if n.startswith("transport/ways_connect")), None)
    if connect:
        lines += ["", "| item | a connect, until the server's transfer object has come | µs |", "|---|---|---:|",
                  f"| 8 | over tcp: | {connect['tcp_connect_us']:,.0f} |",
                  f"| 8 | over tls: (mutual TLS) | {connect['tls_connect_us']:,.0f} |",
                  f"| 8 | what TLS adds: the client's context and the handshake | "
                  f"{connect['tls_handshake_us']:,.0f} |"]
    rates = []
    for threads in ("1", "4", "16"):
        full = results.get(f"transport/chunks_per_second/real_time/threads:{threads}")
        floor = results.get(f"transport/floor_chunks_per_second/real_time/threads:{threads}")
        if full and floor:
            f, b = full["counters"], floor["counters"]
            rates.append(f"| 9 | {threads} | {f['items_per_second']:,.0f} | {b['items_per_second']:,.0f} | "
                         f"{f['items_per_second'] / b['items_per_second']:.2f} | {f['cpu_us_per_chunk']:,.0f} | "
                         f"{b['cpu_us_per_chunk']:,.0f} | {f['cpu_us_per_chunk'] / b['cpu_us_per_chunk']:.2f} | "
                         f"{f.get('switches_per_chunk', 0):.1f} / {b.get('switches_per_chunk', 0):.1f} | "
                         f"{f.get('syscalls_per_chunk', 0):.1f} / {b.get('syscalls_per_chunk', 0):.1f} | "
                         f"{f.get('client_threads', 0):.0f} / {f.get('server_threads', 0):.0f} |")
    if rates:
        lines += ["", "| item | client threads | chunks/s, transport | chunks/s, floor | ratio | "
                      "CPU µs per chunk, transport | CPU µs per chunk, floor | ratio | "
                      "context switches per chunk, transport / floor | read/write calls per chunk | "
                      "threads of client / server |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"] + rates
    idle = idle_rows(results)
    if idle:
        lines += ["", "| item | idle for 5 s | CPU µs, client | CPU µs, server | wake-ups per s, client | "
                      "wake-ups per s, server | context switches, both | target | |",
                  "|---|---|---:|---:|---:|---:|---:|---|---|"] + idle
    memory = next((r["counters"] for n, r in results.items() if n.startswith("transport/memory_per_object")), None)
    if memory:
        lines += ["", "| item | heap bytes per object | |", "|---|---|---:|",
                  f"| 10 | a forwarded bitmap, in the process that holds it | {memory['forwarded_bytes']:,.0f} |",
                  f"| 10 | serving it, in the process that owns it | {memory['served_bytes']:,.0f} |",
                  f"| 10 | the same bitmap and its flat object without the transport | {memory['in_process_bytes']:,.0f} |",
                  f"| 10 | what serving adds to that | {memory['served_bytes'] - memory['in_process_bytes']:,.0f} |"]
    return lines


# An idle client and board, one of each alone, with the default heartbeat (a
# ping after 1 s of silence): CPU time each in 5 s, and one wake-up per
# interval on each side.
IDLE_CPU_TARGET_US = 500
IDLE_WAKEUPS_TARGET = 1.0  # per second


def idle_rows(results):
    """Item 11: the run's connections open (shown), and one client and board alone (judged)."""
    rows = []
    for label, name, judged in (("the run's connections open", "transport/idle/", False),
                                ("one client process and one board alone", "transport/idle_alone/", True)):
        c = next((r["counters"] for n, r in results.items() if n.startswith(name)), None)
        if not c:
            continue
        wakeups = [c.get("client_wakeups_per_s"), c.get("server_wakeups_per_s")]
        cells = " | ".join("" if w is None else f"{w:.1f}" for w in wakeups)
        if judged:
            ok = max(c["client_cpu_us"], c["server_cpu_us"]) <= IDLE_CPU_TARGET_US and \
                all(w is not None and w <= IDLE_WAKEUPS_TARGET for w in wakeups)
            target = f"≤ {IDLE_CPU_TARGET_US} µs and ≤ {IDLE_WAKEUPS_TARGET:g} wake-up per s, each"
            verdict = "ok" if ok else "MISSED"
        else:
            target, verdict = "", ""
        rows.append(f"| 11 | {label} | {c['client_cpu_us']:,.0f} | {c['server_cpu_us']:,.0f} | {cells} | "
                    f"{c['switches']:,.0f} | {target} | {verdict} |")
    return rows


# Beside the bare floors: the transport against bare Cap'n Proto (one thread
# per process) and gRPC, and the raw ping-pong, measured in the same rounds.
# Kinds of call, by their counters' names in transport/write_chunk,
# transport/create_bitmap and their cost_ benchmarks.
KINDS = (
    ("full", "transport", "transport"),
    ("floor", "Cap'n Proto on the transport's threads", "Cap'n Proto on the transport's threads"),
    ("bare", "bare Cap'n Proto, one thread per process", "bare Cap'n Proto, one thread per process"),
    ("grpc", "gRPC, two unary calls", "gRPC, one unary call"),
    ("raw", "raw one-byte ping-pong", "raw one-byte ping-pong"),
)
BARE_CALLS = (
    ("writeChunk with the nested writeChunkHandled", "write_chunk", 0),
    ("createBitmap with a full BitmapInfo", "create_bitmap", 1),
)
SMALL = (1, 2)  # CPUs: a board's machine
WIDE = (6,)


def bare_targets():
    """(label, call, counter, benchmark prefix, targets): each target (CPU counts
    it applies to, bound, strict), none for a ratio shown for information."""
    return (
        ("nested writeChunk / bare Cap'n Proto's", "write_chunk", "bare_ratio", "",
         ((SMALL, 1.5, False), (WIDE, 1.0, False))),
        ("createBitmap / bare Cap'n Proto's", "create_bitmap", "bare_ratio", "", ((SMALL, 1.5, False),)),
        ("nested writeChunk / two gRPC unary calls", "write_chunk", "grpc_ratio", "", ((SMALL, 1.0, True),)),
        ("createBitmap / a gRPC unary call", "create_bitmap", "grpc_ratio", "", ((SMALL, 1.0, True),)),
        ("nested writeChunk / raw ping-pong", "write_chunk", "raw_ratio", "", ((WIDE, 1.5, False),)),
        ("nested writeChunk p99 / raw ping-pong", "write_chunk", "p99_raw_ratio", "", ((WIDE, 3.0, False),)),
        ("nested writeChunk CPU per call / bare Cap'n Proto's", "write_chunk", "cpu_bare_ratio", "cost_",
         ((WIDE, 1.5, False),)),
        ("createBitmap / raw ping-pong", "create_bitmap", "raw_ratio", "", ()),
        ("createBitmap p99 / raw ping-pong", "create_bitmap", "p99_raw_ratio", "", ()),
        ("createBitmap CPU per call / bare Cap'n Proto's", "create_bitmap", "cpu_bare_ratio", "cost_", ()),
        ("nested writeChunk CPU per call / gRPC's", "write_chunk", "cpu_grpc_ratio", "cost_", ()),
        ("createBitmap CPU per call / gRPC's", "create_bitmap", "cpu_grpc_ratio", "cost_", ()),
        ("bare Cap'n Proto's nested writeChunk / raw ping-pong", "write_chunk", "bare_raw_ratio", "", ()),
    )


def counters_of(results, name):
    return next((r["counters"] for n, r in results.items() if n.startswith(name + "/")), None)


def bare_tables(results, cpus):
    """Each call of every kind with its cost, then every ratio against the bare
    floors and the raw ping-pong, judged where its target applies to `cpus`."""
    lines = []
    rows = []
    for label, call, which in BARE_CALLS:
        times = counters_of(results, f"transport/{call}") or {}
        cost = counters_of(results, f"transport/cost_{call}") or {}
        first = True
        for key, *names in KINDS:
            if f"{key}_ns" not in times and f"{key}_cpu_us" not in cost:
                continue
            cells = [f"{times[name] / 1000:,.1f}" if name in times else ""
                     for name in (f"{key}_ns", f"{key}_p99_ns", f"cold_{key}_ns")]
            cells += [f"{cost[f'{key}_{what}']:,.1f}" if f"{key}_{what}" in cost else ""
                      for what in ("cpu_us", "switches", "wakeups")]
            rows.append(f"| {label if first else ''} | {names[which]} | " + " | ".join(cells) + " |")
            first = False
    if not rows:
        return lines
    lines += ["", "| call across processes | made by | µs | p99 µs | cold µs | CPU µs per call | "
                  "context switches per call | wake-ups per call |",
              "|---|---|---:|---:|---:|---:|---:|---:|"] + rows
    if not any("grpc_ns" in c or "grpc_cpu_us" in c for c in (counters_of(results, f"transport/{prefix}{call}") or {}
                                                             for _, call, _ in BARE_CALLS for prefix in ("", "cost_"))):
        lines += ["", "gRPC: not built into this run (Debian: libgrpc++-dev protobuf-compiler-grpc)."]
    lines += ["", f"| ratio, on {cpus or '?'} CPUs | measured | target, by CPUs | |", "|---|---:|---|---|"]
    for label, call, counter, prefix, targets in bare_targets():
        c = counters_of(results, f"transport/{prefix}{call}") or {}
        if counter not in c:
            continue
        value = c[counter]
        shown = ", ".join(f"{'<' if strict else '≤'} {bound:g} on {' and '.join(map(str, on))}"
                          for on, bound, strict in targets)
        verdict = ""
        for on, bound, strict in targets:
            if cpus in on:
                verdict = "ok" if (value < bound if strict else value <= bound) else "MISSED"
        if targets and not verdict:
            verdict = f"not judged on {cpus or '?'} CPUs"
        lines.append(f"| {label} | {value:.2f} | {shown} | {verdict} |")
    return lines


def paired_ratio(variant, floor):
    """The median of the rounds' ratios: in each round a variant and its floor
    run one after the other, so a burst of load elsewhere moves both. With
    unequal sample counts, the ratio of the medians."""
    v, f = variant["samples"], floor["samples"]
    if len(v) != len(f) or not v:
        return variant["cpu"] / floor["cpu"]
    return statistics.median(a / b for a, b in zip(v, f))


def ratio_rows(results, locked, pair_list, target_of=lambda variant: None):
    for item, label, variant, floor in pair_list:
        if variant not in results or floor not in results:
            continue
        v, f = results[variant]["cpu"], results[floor]["cpu"]
        ratio = paired_ratio(results[variant], results[floor])
        target = target_of(variant)
        verdict = "" if target is None else ("ok" if ratio <= target else "MISSED")
        yield item, label, v, f, ratio, target, verdict, locked_cell(locked, variant, floor)


def print_tables(results, locked):
    print("Every crossing against its contract floor (CPU time per operation; locked operations of one "
          "operation, the path's / the floor's):")
    print()
    print("| item | crossing | ns | contract floor ns | ratio | target | | locked ops |")
    print("|---|---|---:|---:|---:|---:|---|---:|")
    missed = []
    for item, label, v, f, ratio, target, verdict, cell in ratio_rows(results, locked, contract_pairs(),
                                                                      contract_target):
        shown = "contended" if target is None else f"≤ {target:g}"
        print(f"| {item} | {label} | {fmt(v)} | {fmt(f)} | {ratio:.2f} | {shown} | {verdict} | {cell} |")
        if verdict == "MISSED":
            missed.append(label)
    print()
    print("For information, beside the lesser floors:")
    print()
    print("| item | pair | ns | floor ns | ratio | locked ops |")
    print("|---|---|---:|---:|---:|---:|")
    for item, label, v, f, ratio, _, _, cell in ratio_rows(results, locked, information_pairs()):
        print(f"| {item} | {label} | {fmt(v)} | {fmt(f)} | {ratio:.2f} | {cell} |")
    memory = next((r["counters"] for n, r in results.items() if n.startswith("memory/per_object")), None)
    if memory:
        print()
        print("| item | heap bytes per live object | component | contract floor |")
        print("|---|---|---:|---:|")
        print(f"| 7 | proxy (the flat object is the flat layer's) | {memory['proxy_bytes']:,.0f} | "
              f"{memory['contract_proxy_bytes']:,.0f} |")
        print(f"| 7 | stub, beyond its flat object ({memory['flat_object_bytes']:,.0f} B in the stand-in) | "
              f"{memory['stub_bytes']:,.0f} | {memory['contract_stub_bytes']:,.0f} |")
        print(f"| 7 | a bare std::map<const void*, const void*> entry | {memory['map_entry_bytes']:,.0f} | |")
    return missed


# Paths that allocate by nature: creation, and the values' text.
ALLOCATING = ("value/", "flat/to_string", "create/", "contract/create_", "floor/map_insert_erase")


def check_locked(locked):
    """Crossings that make more locked operations than their contract floor."""
    over = []
    for _, label, variant, floor in contract_pairs():
        v, f = locked_count(locked, variant), locked_count(locked, floor)
        if v is not None and f is not None and v > f and label not in over:
            over.append(f"{label} ({v} > {f})")
    return over


def check_handoffs(results):
    """Thread counts of chunks where the transport makes more context switches or
    system calls than the budget against its floor allows."""
    over = []
    share, more = SWITCHES_BUDGET
    for threads in ("1", "4", "16"):
        full = results.get(f"transport/chunks_per_second/real_time/threads:{threads}")
        floor = results.get(f"transport/floor_chunks_per_second/real_time/threads:{threads}")
        if not full or not floor or "switches_per_chunk" not in full["counters"]:
            continue
        f, b = full["counters"], floor["counters"]
        if f["switches_per_chunk"] > share * b["switches_per_chunk"] + more:
            over.append(f"{threads} thread(s): {f['switches_per_chunk']:.1f} context switches per chunk, "
                        f"the floor {b['switches_per_chunk']:.1f}")
        if f["syscalls_per_chunk"] > SYSCALLS_BUDGET * b["syscalls_per_chunk"]:
            over.append(f"{threads} thread(s): {f['syscalls_per_chunk']:.1f} read/write calls per chunk, "
                        f"the floor {b['syscalls_per_chunk']:.1f}")
    return over


def plot(results, directory):
    """The curves of BENCHMARKS.md as SVG files, where matplotlib is installed."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        matplotlib.rcParams["svg.fonttype"] = "none"  # text as text: small files, readable diffs
        matplotlib.rcParams["svg.hashsalt"] = "pelto"  # the same figures give the same files
        import matplotlib.pyplot as plt
    except ImportError:
        print(f"matplotlib does not import in {sys.executable}: no plots drawn (Debian: python3-matplotlib, "
              "then run this script with /usr/bin/python3)", file=sys.stderr)
        return []
    os.makedirs(directory, exist_ok=True)
    drawn = []
    sizes = [int(n) for n in SIZES]
    figure, axes = plt.subplots(2, 2, figsize=(10, 7.5), sharex=True)
    for axis, (label, name, _, _) in zip(axes.flat, CONVERSIONS):
        for kind, style in (("convert", "-"), ("contract", "--")):
            for order, colour in (("hot", "tab:blue"), ("cold", "tab:red")):
                points = [(int(n), results[f"{kind}/{name}/{n}/{order}"]["cpu"]) for n in SIZES
                          if f"{kind}/{name}/{n}/{order}" in results]
                if points:
                    who = "component" if kind == "convert" else "contract floor"
                    axis.plot(*zip(*points), style, color=colour, marker="o", label=f"{who}, {order}")
        axis.set_title(label)
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_xticks(sizes)
        axis.grid(True, which="both", alpha=0.3)
    for axis in axes[1]:
        axis.set_xlabel("live objects of the interface")
    for axis in axes[:, 0]:
        axis.set_ylabel("CPU ns per conversion")
    axes[0][0].legend(fontsize="small")
    figure.tight_layout()
    path = os.path.join(directory, "conversions.svg")
    figure.savefig(path)
    plt.close(figure)
    drawn.append(path)

    figure, axis = plt.subplots(figsize=(8, 5.5))
    for name, label, style, colour in (
            ("local_handle_to_implementation", "local handle to implementation (no lock)", "-", "tab:blue"),
            ("contract_local_handle_to_implementation", "its contract floor", "--", "tab:blue"),
            ("implementation_to_handle", "implementation to handle (registry lock)", "-", "tab:red"),
            ("contract_implementation_to_handle", "its contract floor", "--", "tab:red"),
            ("foreign_handle_to_proxy", "foreign handle to proxy (registry lock)", "-", "tab:green"),
            ("contract_foreign_handle_to_proxy", "its contract floor", "--", "tab:green"),
            ("global_mutex_map", "the same map under a bare global mutex", ":", "black"),
            ("floor_data_and_reference", "control: bare flat work, nothing shared", ":", "grey")):
        points = [(int(t), results[f"threads/{name}/threads:{t}"]["cpu"]) for t in THREADS
                  if f"threads/{name}/threads:{t}" in results]
        if points:
            axis.plot(*zip(*points), style, color=colour, marker="o", label=label)
    axis.set_xscale("log", base=2)
    axis.set_xticks([int(t) for t in THREADS])
    axis.set_xticklabels(THREADS)
    axis.set_yscale("log")
    axis.set_xlabel("threads, each on an object of its own and a CPU of its own")
    axis.set_ylabel("CPU ns per conversion")
    axis.grid(True, which="both", alpha=0.3)
    axis.legend(fontsize="small")
    figure.tight_layout()
    path = os.path.join(directory, "threads.svg")
    figure.savefig(path)
    plt.close(figure)
    drawn.append(path)
    return drawn


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("json")
    parser.add_argument("--all", action="store_true", help="also list every benchmark")
    parser.add_argument("--check-allocations", action="store_true",
                        help="exit 1 when a path of items 1 to 5 allocates")
    parser.add_argument("--check-handoffs", action="store_true",
                        help="fail when a chunk through the transport makes more context switches or system calls "
                             "than its budget against the floor")
    parser.add_argument("--check-locked", action="store_true",
                        help="exit 1 when a crossing makes more locked operations than its contract floor")
    parser.add_argument("--plots", metavar="DIR", help="draw the curves into DIR as SVG files")
    args = parser.parse_args()
    context, results = load(args.json)
    prefix = "locked_operations "
    locked = {k[len(prefix):]: int(v) for k, v in context.items() if k.startswith(prefix)}

    print(f"CPU: {context.get('cpu_model', 'unknown')}, {context.get('num_cpus', '?')} CPUs at "
          f"{context.get('mhz_per_cpu', '?')} MHz; pinned: {context.get('pinned', 'no')}; "
          f"rounds: {context.get('rounds', '?')} (medians); {context.get('build', '')}, {context.get('compiler', '')}")
    print()
    print_tables(results, locked)

    for line in transport_tables(results):
        print(line)
    cpus = int(context["cpu_count"]) if str(context.get("cpu_count", "")).isdigit() else None
    bare = bare_tables(results, cpus)
    if bare:
        print()
        print(f"Beside the bare floors, on CPUs {context.get('cpu_list', '?')}:")
        for line in bare:
            print(line)

    # Items 1 to 5 must not allocate; the values and creation are listed for information.
    checked = {n: r for n, r in results.items() if r["allocs"] is not None and not n.startswith(ALLOCATING)}
    allocating = sorted(n for n, r in checked.items() if r["allocs"] != 0)
    print()
    if allocating:
        print("| allocating path (items 1 to 5, target 0) | allocs per operation |")
        print("|---|---:|")
        for name in allocating:
            print(f"| {name} | {checked[name]['allocs']:g} |")
    else:
        print(f"Allocations per operation: 0 on every one of the {len(checked)} measured paths of items 1 to 5 "
              "(the largest count of any sample).")
    values = [(n, r) for n, r in results.items() if r["allocs"] is not None and n not in checked]
    if values:
        print()
        print("| items 6 and 7 | allocs per operation |")
        print("|---|---:|")
        for name, r in sorted(values):
            print(f"| {name} | {r['allocs']:g} |")

    over = check_locked(locked)
    print()
    if not locked or all(v < 0 for v in locked.values()):
        print("Locked operations: not counted here (x86-64 Linux with ptrace only).")
    elif over:
        print("Crossings with more locked operations than their contract floor: " + ", ".join(over))
    else:
        print("Locked operations: no crossing makes more than its contract floor.")

    if args.plots:
        for path in plot(results, args.plots):
            print(f"drawn: {path}")

    if args.all:
        print()
        print("| benchmark | CPU ns | allocs | locked ops |")
        print("|---|---:|---:|---:|")
        for name, r in results.items():
            allocs = "" if r["allocs"] is None else f"{r['allocs']:g}"
            count = locked.get(name, "")
            print(f"| {name} | {fmt(r['cpu'])} | {allocs} | {count} |")

    failed = False
    if args.check_allocations and allocating:
        print("allocating paths: " + ", ".join(allocating), file=sys.stderr)
        failed = True
    if args.check_locked and over:
        print("more locked operations than the contract floor: " + ", ".join(over), file=sys.stderr)
        failed = True
    handoffs = check_handoffs(results)
    if handoffs:
        print("Hand-offs over budget: " + "; ".join(handoffs))
    if args.check_handoffs and handoffs:
        print("more hand-offs than the budget: " + "; ".join(handoffs), file=sys.stderr)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
