#!/usr/bin/env python3
"""Keeps the table of where the members of the engine's two large classes live true.

The section "Where the members of `Mail` and `Remote` live" of docs/ARCHITECTURE.md holds a
table: a class, a group of its members (each in backticks after the group's words), the file
that defines them. Every member defined under orlix-mail/src (a line at its start, with no
indent, naming Class::member followed by its parameters) must be named in a row of its class
and that file, and every member a row names must be defined in that row's file. Overloads are
one member.

Usage: check_member_map.py SOURCE_DIR
"""

import os
import re
import sys

DOC = "docs/ARCHITECTURE.md"
HEADING = "## Where the members of `Mail` and `Remote` live"
SOURCES = "orlix-mail/src"


def read_table(root):
    """{(class, member): {file}}, or None when the section or its table is missing."""
    with open(os.path.join(root, DOC), encoding="utf-8") as f:
        lines = f.read().splitlines()
    if HEADING not in lines:
        return None
    table = {}
    for line in lines[lines.index(HEADING) + 1:]:
        if line.startswith("## "):
            break
        if not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not cells[0].startswith("`"):
            continue
        cls, file = cells[0].strip("`"), cells[2].strip("`")
        for m in re.findall(r"`([^`]+)`", cells[1]):
            table.setdefault((cls, m), set()).add(file)
    return table or None


def definitions(root, classes):
    """[(class, member, file, line number)] of every member defined under SOURCES."""
    names = "|".join(re.escape(c) for c in sorted(classes))
    pattern = re.compile(r"(?<!\w)(" + names + r")::(~?\w+|operator\s*[^\s(]+)\s*\(")
    found = []
    for folder, _, files in os.walk(os.path.join(root, SOURCES)):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    if line[:1].isspace() or line.startswith(("/", "#", "*")):
                        continue
                    m = pattern.search(line)
                    if m:
                        found.append((m.group(1), m.group(2), rel, number))
    return sorted(found, key=lambda d: (d[2], d[3]))


def check(root):
    table = read_table(root)
    if table is None:
        return [f"{DOC} has no table under \"{HEADING[3:]}\": write one, a row per group of"
                " members and its file"]
    problems = []
    defined = set()
    for cls, member, file, number in definitions(root, {c for c, _ in table}):
        defined.add((cls, member, file))
        files = table.get((cls, member))
        if files is None:
            problems.append(f"{file}:{number}: {cls}::{member} is defined here, but the table in"
                            f" {DOC} does not name it: add it to the row of its group and file")
        elif file not in files:
            problems.append(f"{file}:{number}: {cls}::{member} is defined here, but the table in"
                            f" {DOC} places it in {', '.join(sorted(files))}")
    for (cls, member), files in sorted(table.items()):
        for file in sorted(files):
            if (cls, member, file) not in defined:
                problems.append(f"{DOC}: the table places {cls}::{member} in {file},"
                                " which does not define it")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(sys.argv[1])
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
