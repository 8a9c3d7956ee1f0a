#!/usr/bin/env python3
"""Turns the runs of a benchmark sweep into tables and plots.

    sweep.py WORK PLATFORM TITLE

WORK holds, for the platform, PLATFORM.commands (a line per command: its
key, then its label) and PLATFORM-SIZE.runs, the timing program's lines
(command, round, microseconds, status) at SIZE extra processes. Prints the
platform's tables in Markdown: the medians and quartiles at each size, each
to the least-work scan's, and each command's cost per extra process and
fixed cost, from a least-squares line through its medians. Writes
PLATFORM.dat and PLATFORM.gp for gnuplot, which draws PLATFORM.svg in WORK.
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


def main():
    work, platform, title = sys.argv[1:4]
    commands = []
    with open(os.path.join(work, platform + ".commands")) as f:
        for line in f:
            key, label = line.rstrip("\n").split(" ", 1)
            commands.append((key, label))
    keys = [key for key, _ in commands]

    # size -> key -> (median, q1, q3, status)
    table = {}
    for path in glob.glob(os.path.join(work, platform + "-*.runs")):
        size = int(re.search(r"-(\d+)\.runs$", path).group(1))
        times, statuses = {}, {}
        with open(path) as f:
            for line in f:
                index, _, us, status = line.split()
                key = keys[int(index)]
                times.setdefault(key, []).append(int(us) / 1000.0)
                statuses[key] = status
        table[size] = {}
        for key, values in times.items():
            values.sort()
            table[size][key] = (quantile(values, 0.5), quantile(values, 0.25), quantile(values, 0.75), statuses[key])
    sizes = sorted(table)

    # Where a scan that reads the command lines too was timed, a ratio to it.
    lines = any("scan-lines" in table[size] for size in sizes)
    print("| Extra processes | Command | Status | Median ms | Quartiles ms | × least-work scan |"
          + (" × with command lines |" if lines else "") + " taskprobe ÷ this |")
    print("|---|---|---|---|---|---|" + ("---|" if lines else "") + "---|")
    for size in sizes:
        for key, label in commands:
            if key not in table[size]:
                continue
            median, q1, q3, status = table[size][key]
            ratios = []
            for base in ["scan"] + (["scan-lines"] if lines else []):
                scan = table[size].get(base)
                ratios.append("%.2f" % (median / scan[0]) if scan and not key.startswith("scan") else "")
            # The tool's time over this one's, for the same kind of name.
            kind = key.split("-")[-1] if "-" in key else "absent"
            tool = next((table[size][k][0] for k, _ in commands
                         if k.startswith("tool") and k.endswith("-" + kind) and k in table[size]), None)
            versus = "%.2f" % (tool / median) if tool and not key.startswith(("tool", "scan")) else ""
            print("| %d | `%s` | %s | %.2f | %.2f – %.2f | %s | %s |" % (size, label, status, median, q1, q3,
                                                                       " | ".join(ratios), versus))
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

    # One block of rows per command, for gnuplot's index.
    with open(os.path.join(work, platform + ".dat"), "w") as dat:
        for key, _ in commands:
            for size in sizes:
                if key in table[size]:
                    median, q1, q3, _ = table[size][key]
                    dat.write("%d %.3f %.3f %.3f\n" % (size, median, q1, q3))
            dat.write("\n\n")
    # One colour per command, the tool's bold; a name listed last dashed.
    colours = {"tool": "#1a7f37", "tool32": "#1a7f37", "tool64": "#0b5cad", "scan": "#777777",
               "pidof": "#d4851c", "pgrep": "#c0392b", "killall": "#8e44ad", "taskkill": "#c0392b"}
    plots = []
    for i, (key, label) in enumerate(commands):
        family = key.split("-")[0]
        width = 3 if family.startswith("tool") else 1.5
        dash = 2 if key.endswith("-last") else 3 if key.endswith("-lines") else 1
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
