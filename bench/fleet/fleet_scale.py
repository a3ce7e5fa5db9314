#!/usr/bin/env python3
"""How many devices one machine runs with devsim fleet, and what each costs.

For each N given, a matrix of N runs of one scenario, all at once (--jobs N): each device answers a
call to the hardware info service, marks that in its journal (`ctl: clock resume`, which changes
nothing on a running clock) and then waits. The benchmark reports
  - the time until all N devices booted and answered, and devices per second;
  - PSS per device (from /proc/<pid>/smaps_rollup of every process of the devices: the fleet's
    child for the run, devsim and the three services), by program;
  - idle CPU per device, over a window with all N up (utime + stime of those processes);
  - the time the fleet takes to tear all N down after SIGINT.

    build/bin/devsim ... python3 bench/fleet/fleet_scale.py [--bin build/bin] [--idle 10] 100 300

Standard library only; needs FUSE (root, or fusermount3) as devsim does.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SCENARIO = """steps:
  - call: {service: IHardwareInfoService, method: getHardwareInfo, expect: {result: true}}
  - ctl: clock resume
  - until: {log: {message: never logged}, within: 60min}
"""


def processes_of(fleet_pid, tmp):
    """pid -> program of every process of the devices: children of the fleet, and every program
    whose environment names a device root under tmp."""
    found = {}
    marker = ("DEVICE_ROOT=" + tmp + "/").encode()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            with open("/proc/%s/environ" % name, "rb") as f:
                environ = f.read()
            with open("/proc/%s/comm" % name) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if ppid == fleet_pid:
            found[int(name)] = "fleet child"
        elif marker in environ:
            found[int(name)] = comm
    return found


def pss_kib(pid, field="Pss:"):
    """A field of the process's smaps_rollup in KiB: Pss (all), Pss_Anon (heap, stacks),
    Pss_File (the programs' and libraries' pages, shared among the devices)."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        fields = stat[stat.rindex(")") + 2:].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return 0


def threads(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


def answered(tmp):
    count = 0
    for root in os.listdir(tmp):
        try:
            with open(os.path.join(tmp, root, "run/devsim/journal.jsonl")) as f:
                if "clock resume" in f.read():
                    count += 1
        except OSError:
            pass
    return count


def measure(devsim, n, idle, deadline):
    work = tempfile.mkdtemp(prefix="fleet-scale.")
    tmp = os.path.join(work, "tmp")
    os.mkdir(tmp)
    with open(os.path.join(work, "wait.yaml"), "w") as f:
        f.write(SCENARIO)
    with open(os.path.join(work, "matrix.yaml"), "w") as f:
        f.write("variants:\n")
        for i in range(n):
            f.write("  - {name: d%d, index: 1}\n" % i)
        f.write("scenarios: [wait.yaml]\n")
    env = dict(os.environ, TMPDIR=tmp)
    log = open(os.path.join(work, "fleet.log"), "w")
    started = time.monotonic()
    fleet = subprocess.Popen([devsim, "fleet", os.path.join(work, "matrix.yaml"), "--out", os.path.join(work, "out"),
                              "--jobs", str(n)], env=env, stdout=log, stderr=subprocess.STDOUT)
    result = {"n": n}
    up = 0
    while time.monotonic() - started < deadline and fleet.poll() is None:
        up = answered(tmp)
        if up >= n:
            break
        time.sleep(0.05)
    result["up_s"] = time.monotonic() - started
    result["answered"] = up
    if up >= n:
        procs = processes_of(fleet.pid, tmp)
        by_program = {}
        for pid, program in procs.items():
            entry = by_program.setdefault(program, [0, 0, 0, 0, 0])
            entry[0] += 1
            entry[1] += pss_kib(pid)
            entry[2] += threads(pid)
            entry[3] += pss_kib(pid, "Pss_Anon:")
            entry[4] += pss_kib(pid, "Pss_File:")
        result["pss"] = by_program
        result["fleet_pss"] = pss_kib(fleet.pid)
        before = {pid: cpu_ticks(pid) for pid in procs}
        t0 = time.monotonic()
        time.sleep(idle)
        after = {pid: cpu_ticks(pid) for pid in procs}
        window = time.monotonic() - t0
        hz = os.sysconf("SC_CLK_TCK")
        used = sum(after[pid] - ticks for pid, ticks in before.items()) / hz
        result["idle_core_percent_per_device"] = 100.0 * used / window / n
        for pid, ticks in before.items():
            by_program[procs[pid]].append(100.0 * (after[pid] - ticks) / hz / window)
    stop = time.monotonic()
    fleet.send_signal(signal.SIGINT)
    try:
        fleet.wait(timeout=300)
    except subprocess.TimeoutExpired:
        fleet.kill()
        fleet.wait()
    result["down_s"] = time.monotonic() - stop
    result["left"] = len(os.listdir(tmp))
    log.close()
    if result["left"] == 0:
        shutil.rmtree(work, ignore_errors=True)
    else:
        result["work"] = work
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--bin", default=os.path.join(here, "..", "..", "build", "bin"))
    parser.add_argument("--idle", type=float, default=10.0, help="seconds of the idle CPU window")
    parser.add_argument("--deadline", type=float, default=240.0, help="seconds allowed for all to answer")
    parser.add_argument("counts", nargs="*", type=int, default=[100])
    args = parser.parse_args()
    devsim = os.path.join(os.path.abspath(args.bin), "devsim")
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print("%d CPUs, load average %s, MemAvailable %s" % (os.cpu_count(), load,
          [l.split()[1] + " kB" for l in open("/proc/meminfo") if l.startswith("MemAvailable")][0]))
    for n in args.counts:
        r = measure(devsim, n, args.idle, args.deadline)
        if r["answered"] < n:
            print("%5d devices: only %d answered within %.0f s (down in %.1f s, %d roots left)"
                  % (n, r["answered"], r["up_s"], r["down_s"], r["left"]))
            continue
        total = sum(v[1] for v in r["pss"].values())
        print("%5d devices: all answered in %.1f s (%.0f devices/s); PSS %.2f MiB a device (%.0f MiB in all, "
              "fleet parent %.1f MiB); idle CPU %.3f %% of a core a device; torn down in %.1f s, %d roots left"
              % (n, r["up_s"], n / r["up_s"], total / 1024 / n, total / 1024, r["fleet_pss"] / 1024,
                 r["idle_core_percent_per_device"], r["down_s"], r["left"]))
        for program, figures in sorted(r["pss"].items(), key=lambda item: -item[1][1]):
            count, pss, thr, anon, file = figures[:5]
            print("        %-16s %5d processes, PSS %5.0f KiB each (anon %5.0f, file %4.0f), %4.1f threads, "
                  "idle CPU %.3f %% each"
                  % (program, count, pss / count, anon / count, file / count, thr / count, sum(figures[5:]) / count))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
