#!/usr/bin/env python3
"""Prints the ratio table of BENCHMARKS.md from one run of pelto_bench.

    pelto_bench --benchmark_out=bench.json --benchmark_out_format=json
    python3 bench/ratios.py bench.json [--all] [--check-allocations]

Each ratio of items 1 to 6 is a variant's CPU time over its floor's, both from
the same run: the median of each benchmark's samples (its rounds, or its
repetitions), and for allocations the largest count of any sample. The pairs of
item 8 time each call in wall-clock time, a call through the transport and one
on its floor in turn; each sample gives the median of either and their ratio,
and the table shows the medians over the samples. --all also lists every
benchmark; --check-allocations exits 1 when a path of items 1 to 5 allocates (a
count, not a time, so it holds on any machine).
"""
import argparse
import json
import signal
import statistics
import sys
from collections import defaultdict

SIZES = ("10", "10000", "1000000")
ORDERS = ("hot", "cold")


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
    return data.get("context", {}), results


def pairs():
    """(item, label, variant, [floor parts, summed], target or None)"""
    yield ("1", "proxy chunkWriteCompleted / flat call", "proxy/chunk_write_completed",
           ["flat/chunk_write_completed"], 1.25)
    yield ("2", "stub dispatch / hand-written bridge", "stub/write_chunk_handled",
           ["hand_bridge/write_chunk_handled"], 2.0)
    yield ("2", "stub dispatch / direct virtual call", "stub/write_chunk_handled",
           ["direct/write_chunk_handled"], None)
    yield ("2", "hand-written bridge / direct virtual call", "hand_bridge/write_chunk_handled",
           ["direct/write_chunk_handled"], None)
    yield ("3", "round trip resetBoard / hand-written bridge", "round_trip/reset_board",
           ["hand_bridge/reset_board"], 2.5)
    for n in SIZES:
        for order in ORDERS:
            s = f"/{n}/{order}"
            yield ("4", f"implementation to handle{s}", "convert/implementation_to_handle" + s,
                   ["floor/mutex", "floor/map_find_stub_keys" + s, "floor/atomic_increment_decrement" + s], 2.0)
            yield ("4", f"foreign handle to proxy{s}", "convert/foreign_handle_to_proxy" + s,
                   ["floor/mutex", "floor/map_find_proxy_keys" + s, "floor/atomic_increment_decrement" + s], 2.0)
            yield ("4", f"implementation to handle{s}, floors in one loop", "convert/implementation_to_handle" + s,
                   ["floor/registry_combined_stub_keys" + s], None)
            yield ("4", f"foreign handle to proxy{s}, floors in one loop", "convert/foreign_handle_to_proxy" + s,
                   ["floor/registry_combined_proxy_keys" + s], None)
            yield ("4", f"local handle to implementation{s}", "convert/local_handle_to_implementation" + s,
                   ["floor/data_and_reference" + s], None)
            yield ("4", f"proxy to handle{s}", "convert/proxy_to_handle" + s, ["floor/flat_reference" + s], None)
    base = "threads/local_handle_to_implementation/threads:"
    control = "threads/floor_data_and_reference/threads:"
    for t in ("2", "4", "8"):
        yield ("5", f"local conversion CPU time, {t} threads / 1 thread", base + t, [base + "1"],
               1.5 if t == "8" else None)
    for t in ("2", "4", "8"):
        yield ("5", f"control: its floor's CPU time, {t} threads / 1 thread", control + t,
               [control + "1"], None)
    yield ("6", "BitmapInfo::getCntScanlines / flat getter", "value/get_cnt_scanlines",
           ["flat/get_cnt_scanlines"], 4.0)
    yield ("6", "BitmapInfo::setCntScanlines / flat setter", "value/set_cnt_scanlines",
           ["flat/set_cnt_scanlines"], None)
    yield ("6", "BitmapInfo::toString / same text from flat getters", "value/to_string_full",
           ["flat/to_string_full"], None)


def fmt(ns):
    return f"{ns:,.1f}" if ns < 10_000 else f"{ns:,.0f}"


TRANSPORT_PAIRS = (
    ("writeChunk with the nested writeChunkHandled", "transport/write_chunk/real_time", 1.1),
    ("createBitmap with a full BitmapInfo", "transport/create_bitmap/real_time", 1.1),
)


def transport_tables(results):
    """Items 8 to 10, from the counters of the transport's benchmarks."""
    lines = []
    pairs = [(label, results[name]["counters"], target) for label, name, target in TRANSPORT_PAIRS if name in results]
    if pairs:
        lines += ["", "| item | call across processes | transport µs | floor µs | ratio | target | |",
                  "|---|---|---:|---:|---:|---:|---|"]
        for label, c, target in pairs:
            verdict = "ok" if c["ratio"] <= target else "MISSED"
            lines.append(f"| 8 | {label} | {c['full_ns'] / 1000:,.1f} | {c['floor_ns'] / 1000:,.1f} | "
                         f"{c['ratio']:.2f} | ≤ {target:g} | {verdict} |")
    rates = []
    for threads in ("1", "4", "16"):
        full = results.get(f"transport/chunks_per_second/real_time/threads:{threads}")
        floor = results.get(f"transport/floor_chunks_per_second/real_time/threads:{threads}")
        if full and floor:
            f, b = full["counters"], floor["counters"]
            rates.append(f"| 9 | {threads} | {f['items_per_second']:,.0f} | {b['items_per_second']:,.0f} | "
                         f"{f['items_per_second'] / b['items_per_second']:.2f} | {f['cpu_us_per_chunk']:,.0f} | "
                         f"{b['cpu_us_per_chunk']:,.0f} | {f['cpu_us_per_chunk'] / b['cpu_us_per_chunk']:.2f} |")
    if rates:
        lines += ["", "| item | client threads | chunks/s, transport | chunks/s, floor | ratio | "
                      "CPU µs per chunk, transport | CPU µs per chunk, floor | ratio |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|"] + rates
    memory = next((r["counters"] for n, r in results.items() if n.startswith("transport/memory_per_object")), None)
    if memory:
        lines += ["", "| item | heap bytes per object | |", "|---|---|---:|",
                  f"| 10 | a forwarded bitmap, in the process that holds it | {memory['forwarded_bytes']:,.0f} |",
                  f"| 10 | serving it, in the process that owns it | {memory['served_bytes']:,.0f} |",
                  f"| 10 | the same bitmap and its flat object without the transport | {memory['in_process_bytes']:,.0f} |",
                  f"| 10 | what serving adds to that | {memory['served_bytes'] - memory['in_process_bytes']:,.0f} |"]
    return lines


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("json")
    parser.add_argument("--all", action="store_true", help="also list every benchmark")
    parser.add_argument("--check-allocations", action="store_true",
                        help="exit 1 when a path of items 1 to 5 allocates")
    args = parser.parse_args()
    _, results = load(args.json)

    print("| item | pair | variant ns | floor ns | ratio | target | |")
    print("|---|---|---:|---:|---:|---:|---|")
    for item, label, variant, floor, target in pairs():
        if variant not in results or any(f not in results for f in floor):
            continue
        v = results[variant]["cpu"]
        fl = sum(results[f]["cpu"] for f in floor)
        ratio = v / fl
        verdict = "" if target is None else ("ok" if ratio <= target else "MISSED")
        print(f"| {item} | {label} | {fmt(v)} | {fmt(fl)} | {ratio:.2f} | "
              f"{'' if target is None else f'≤ {target:g}'} | {verdict} |")

    for line in transport_tables(results):
        print(line)

    # Items 1 to 5 must not allocate; item 6 is listed for information.
    item6 = ("value/", "flat/get_", "flat/set_", "flat/to_string")
    checked = {n: r for n, r in results.items() if r["allocs"] is not None and not n.startswith(item6)}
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
        print("| item 6 | allocs per operation |")
        print("|---|---:|")
        for name, r in sorted(values):
            print(f"| {name} | {r['allocs']:g} |")

    if args.all:
        print()
        print("| benchmark | CPU ns | allocs |")
        print("|---|---:|---:|")
        for name, r in results.items():
            allocs = "" if r["allocs"] is None else f"{r['allocs']:g}"
            print(f"| {name} | {fmt(r['cpu'])} | {allocs} |")

    if args.check_allocations and allocating:
        print("allocating paths: " + ", ".join(allocating), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
