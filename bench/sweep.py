#!/usr/bin/env python3
"""Turns the runs of a benchmark sweep into tables and plots.

    sweep.py WORK PLATFORM TITLE [--peers]

WORK holds, for the platform, PLATFORM.commands (a line per command: its
key, then its label), PLATFORM-SIZE.runs, the timing program's lines
(command, round, wall and CPU microseconds, status) at SIZE extra
processes, and PLATFORM-SIZE.last, why the name listed last was not, or
nothing. Prints the platform's tables in Markdown: the medians and
quartiles at each size, each to the least-work scan's, and each command's
cost per extra process and fixed cost, from a least-squares line through
its medians; and, where the tool was timed on one processor, the tool
against that. The rows of a name listed last that was not give no figure.
Writes PLATFORM.dat and PLATFORM.gp for gnuplot, which draws PLATFORM.svg
in WORK. The peers' rows (pidof, pgrep, killall, taskkill) are left out,
and with --peers printed beside the tool's, each with the tool's time over
its own, and no plot is written.
"""

import glob
import os
import re
import sys


def quantile(sorted_values, q):
    """The q-quantile, between the two nearest values."""
    pos = (len(sorted_values) - 1) * q
    lo = int(pos)
    hi = min(lo + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (pos - lo)


def fit(points):
    """Slope and intercept of the least-squares line through (x, y)."""
    n = len(points)
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    sxx = sum((x - mean_x) ** 2 for x, _ in points)
    slope = sum((x - mean_x) * (y - mean_y) for x, y in points) / sxx if sxx else 0.0
    return slope, mean_y - slope * mean_x


PEERS = ("pidof", "pgrep", "killall", "taskkill")


def main():
    work, platform, title = sys.argv[1:4]
    with_peers = sys.argv[4:] == ["--peers"]
    commands, keys = [], []
    with open(os.path.join(work, platform + ".commands")) as f:
        for line in f:
            key, label = line.rstrip("\n").split(" ", 1)
            keys.append(key)
            if with_peers or not key.startswith(PEERS):
                commands.append((key, label))

    # size -> key -> (median, q1, q3, status, CPU median); and size -> why
    # its name listed last was not.
    table, not_last = {}, {}
    for path in glob.glob(os.path.join(work, platform + "-*.runs")):
        size = int(re.search(r"-(\d+)\.runs$", path).group(1))
        times, cpu, statuses = {}, {}, {}
        with open(path) as f:
            for line in f:
                index, _, us, cpu_us, status = line.split()
                key = keys[int(index)]
                times.setdefault(key, []).append(int(us) / 1000.0)
                cpu.setdefault(key, []).append(int(cpu_us) / 1000.0)
                statuses[key] = status
        table[size] = {}
        for key, values in times.items():
            values.sort()
            table[size][key] = (quantile(values, 0.5), quantile(values, 0.25), quantile(values, 0.75), statuses[key],
                                quantile(sorted(cpu[key]), 0.5))
        last = os.path.join(work, "%s-%d.last" % (platform, size))
        why = open(last).read().strip().replace("\n", "; ") if os.path.exists(last) else ""
        if why:
            not_last[size] = why
            for key in list(table[size]):
                if key.endswith("-last"):
                    del table[size][key]
    sizes = sorted(table)

    # Where a scan that reads the command lines too was timed, a ratio to
    # it; where peers were, the tool's time over theirs.
    lines = any("scan-lines" in table[size] for size in sizes)
    peers = any(key.startswith(PEERS) for key, _ in commands)
    print("| Extra processes | Command | Status | Median ms | Quartiles ms | CPU ms | × least-work scan |"
          + (" × with command lines |" if lines else "") + (" taskprobe ÷ this |" if peers else ""))
    print("|---|---|---|---|---|---|---|" + ("---|" if lines else "") + ("---|" if peers else ""))
    for size in sizes:
        for key, label in commands:
            if key.endswith("-last") and size in not_last:
                print("| %d | `%s` | not listed last: %s | | | |%s" % (size, label, not_last[size],
                                                                        " |" * (1 + lines + peers)))
                continue
            if key not in table[size]:
                continue
            median, q1, q3, status, cpu = table[size][key]
            ratios = []
            for base in ["scan"] + (["scan-lines"] if lines else []):
                scan = table[size].get(base)
                ratios.append("%.2f" % (median / scan[0]) if scan and not key.startswith("scan") else "")
            if peers:
                # The tool's time over this one's, for the same kind of name.
                kind = key.split("-")[-1] if "-" in key else "absent"
                tool = next((table[size][k][0] for k, _ in commands
                             if k.startswith("tool") and k.endswith("-" + kind) and k in table[size]), None)
                ratios.append("%.2f" % (tool / median) if tool and key.startswith(PEERS) else "")
            print("| %d | `%s` | %s | %.2f | %.2f – %.2f | %.2f | %s |" % (size, label, status, median, q1, q3, cpu,
                                                                          " | ".join(ratios)))
    print()

    # The tool, which scans a big host on the processor's cores, against
    # itself on one processor, which scans with one thread.
    if any("tool-pinned" in table[size] for size in sizes):
        print("The tool against itself on one processor, where it scans with one thread, for a name no process has:")
        print()
        print("| Extra processes | Median ms | On one processor, ms | Time ÷ | CPU ms | On one processor, CPU ms | CPU ÷ |")
        print("|---|---|---|---|---|---|---|")
        for size in sizes:
            tool, pinned = table[size].get("tool-absent"), table[size].get("tool-pinned")
            if tool and pinned:
                print("| %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |" % (size, tool[0], pinned[0], tool[0] / pinned[0],
                                                                          tool[4], pinned[4], tool[4] / pinned[4]))
        print()
    print("Cost per extra process (the slope of a least-squares line through the medians above) and")
    print("fixed cost (where that line meets no extra process):")
    print()
    print("| Command | µs per extra process | Fixed cost ms |")
    print("|---|---|---|")
    for key, label in commands:
        points = [(size, table[size][key][0]) for size in sizes if key in table[size]]
        if len(points) < 2:
            continue
        slope, intercept = fit(points)
        print("| `%s` | %.1f | %.2f |" % (label, slope * 1000, intercept))
    print()

    if with_peers:
        return
    # One block of rows per command, for gnuplot's index.
    with open(os.path.join(work, platform + ".dat"), "w") as dat:
        for key, _ in commands:
            for size in sizes:
                if key in table[size]:
                    median, q1, q3 = table[size][key][:3]
                    dat.write("%d %.3f %.3f %.3f\n" % (size, median, q1, q3))
            dat.write("\n\n")
    # One colour per command, the tool's bold; a name listed last dashed.
    colours = {"tool": "#1a7f37", "tool32": "#1a7f37", "tool64": "#0b5cad", "scan": "#777777",
               "pidof": "#d4851c", "pgrep": "#c0392b", "killall": "#8e44ad", "taskkill": "#c0392b"}
    plots = []
    for i, (key, label) in enumerate(commands):
        family = key.split("-")[0]
        width = 3 if family.startswith("tool") else 1.5
        dash = 2 if key.endswith("-last") else 3 if key.endswith("-lines") else 4 if key.endswith("-pinned") else 1
        plots.append("'%s.dat' index %d using 1:2:3:4 with yerrorlines lw %s dt %d lc rgb '%s' title '%s'"
                     % (platform, i, width, dash, colours.get(family, "#000000"), label.replace("'", "''")))
    plots = ", ".join(plots)
    with open(os.path.join(work, platform + ".gp"), "w") as gp:
        gp.write("set terminal svg size 900,560 dynamic font 'sans,13' background rgb 'white'\n")
        gp.write("set output '%s.svg'\n" % platform)
        gp.write("set title '%s'\n" % title.replace("'", "''"))
        gp.write("set xlabel 'extra processes'\nset ylabel 'wall time, ms (median; bars: quartiles)'\n")
        gp.write("set key top left\nset grid\nset xrange [0:*]\nset yrange [0:*]\n")
        gp.write("plot %s\n" % plots)


if __name__ == "__main__":
    main()
