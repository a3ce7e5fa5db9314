#!/usr/bin/python3
"""The latency of one call from Python beside the same call from C++, on one simulated device:
a PING and getRgbColor(26) to the LED service, COUNT calls of each kind per round, the C++ client
(python_bench_cpp_peer, the generated proxy) and the Python client (kqdevice) in alternating
rounds, so that load on the machine falls on both alike. Prints a Markdown table of the medians
over the rounds of each round's median and 99th percentile. A figure, not a test: nothing is
asserted.

    bench/python/call_latency.py [--rounds N] [--count COUNT]

KQ_BUILD_DIR is the build tree (default build/), which needs the target python_bench_cpp_peer.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(TOP, "python"))

from kqdevice import Device, settings  # noqa: E402
from kqdevice.transport import Binder  # noqa: E402
from kqdevice.services import RgbLeds  # noqa: E402


def python_round(device, count):
    binder = Binder(RgbLeds.DESCRIPTOR, device.root)
    leds = RgbLeds(binder)
    figures = {}
    for kind, call in (("ping", binder.ping), ("getRgbColor", lambda: leds.getRgbColor(26))):
        samples = []
        for _ in range(count):
            start = time.perf_counter_ns()
            call()
            samples.append(time.perf_counter_ns() - start)
        samples.sort()
        figures[kind] = (samples[len(samples) // 2], samples[len(samples) * 99 // 100])
    binder.close()
    return figures


def cpp_round(device, peer, count):
    done = subprocess.run([peer, str(count)], env=dict(os.environ, DEVICE_ROOT=device.root), capture_output=True,
                          text=True, check=True)
    figures = {}
    for line in done.stdout.splitlines():
        kind, median, p99 = line.split()
        figures[kind] = (int(median), int(p99))
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--count", type=int, default=2000)
    options = parser.parse_args()
    build = settings.build_dir() or os.path.join(TOP, "build")
    peer = os.path.join(build, "bin", "python_bench_cpp_peer")
    if not os.access(peer, os.X_OK):
        sys.exit(f"call_latency.py: {peer} is not built (cmake --build {build} --target python_bench_cpp_peer)")
    results = {"C++": [], "Python": []}
    with Device(build=build, services=["rgb_leds_service"]) as device:
        device.leds.stopLampEffect()  # the boot effect's frames would share the machine with the calls
        for _ in range(options.rounds):
            results["C++"].append(cpp_round(device, peer, options.count))
            results["Python"].append(python_round(device, options.count))
    print(f"{os.cpu_count()} CPUs, {options.rounds} rounds of {options.count} calls of each kind; "
          f"Python {sys.version.split()[0]}")
    print()
    print("| call | C++ median | C++ p99 | Python median | Python p99 | Python / C++ (median) |")
    print("|---|---|---|---|---|---|")
    for kind in ("ping", "getRgbColor"):
        row = {}
        for client, rounds in results.items():
            row[client] = (statistics.median(r[kind][0] for r in rounds), statistics.median(r[kind][1] for r in rounds))
        print(f"| {kind} | {row['C++'][0] / 1000:.1f} µs | {row['C++'][1] / 1000:.1f} µs | "
              f"{row['Python'][0] / 1000:.1f} µs | {row['Python'][1] / 1000:.1f} µs | "
              f"{row['Python'][0] / row['C++'][0]:.2f} |")


if __name__ == "__main__":
    main()
