#!/usr/bin/env python3
"""Refuses includes that cross a module line the link line does not allow.

Reads the module lines CMake wrote (cmake/ModuleLines.cmake) and checks:
  - no file under a src/ folder of the tree includes with "..";
  - each engine module has only its own header folder on its include path;
  - each engine module's sources and private headers include only headers of itself and of the
    libraries it links (with what they hand on), and its public headers only those of itself
    and of what it links publicly, since its users compile them too.

Usage: check_module_lines.py SOURCE_DIR MODULE_LINES_FILE
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SKIPPED_DIRS = {".git", "build", "node_modules"}
CXX_FILE = re.compile(r"\.(c|cc|cpp|h|hpp|inc)$")


def read_lines(path):
    targets, modules, current = {}, [], None
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("\t")
            items = [v for v in value.split(";") if v]
            if key == "target":
                current = targets.setdefault(value, {})
            elif key == "modules":
                modules = items
            else:
                current[key] = items
    return targets, modules


def plain(entry):
    """A library or folder named by a raw CMake entry; None for a link-only one."""
    if entry.startswith("$<LINK_ONLY:"):
        return None
    m = re.fullmatch(r"\$<BUILD_INTERFACE:(.*)>", entry)
    if m:
        return m.group(1)
    if entry.startswith("$<"):
        return None
    return entry


def names(entries):
    return [n for n in (plain(e) for e in entries) if n]


class Lines:
    def __init__(self, targets):
        self.targets = targets

    def handed_on(self, name, seen=None):
        """name and what it hands on to its users, as far as it goes."""
        seen = set() if seen is None else seen
        if name in seen:
            return seen
        seen.add(name)
        for dep in names(self.targets.get(name, {}).get("INTERFACE_LINK_LIBRARIES", [])):
            self.handed_on(dep, seen)
        return seen

    def visible(self, name, public_only):
        t = self.targets[name]
        direct = names(t.get("INTERFACE_LINK_LIBRARIES", []))
        if not public_only:
            direct += names(t.get("LINK_LIBRARIES", []))
        out = {name}
        for dep in direct:
            out |= self.handed_on(dep)
        return out

    def given_dirs(self, name):
        t = self.targets.get(name, {})
        return [os.path.normpath(self.absolute(name, d))
                for d in names(t.get("INTERFACE_INCLUDE_DIRECTORIES", []))]

    def own_dirs(self, name):
        t = self.targets[name]
        return [os.path.normpath(self.absolute(name, d))
                for d in names(t.get("INCLUDE_DIRECTORIES", []))]

    def absolute(self, name, path):
        base = self.targets[name].get("SOURCE_DIR", [""])[0]
        return path if os.path.isabs(path) else os.path.join(base, path)

    def owners(self, include):
        found = []
        for name in self.targets:
            for d in self.given_dirs(name):
                if os.path.isfile(os.path.join(d, include)):
                    found.append(name)
                    break
        return found


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1) == '"', m.group(2)


def climbing_includes(root):
    errors = []
    for top, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build")]
        if "src" not in os.path.relpath(top, root).split(os.sep):
            continue
        for file in files:
            path = os.path.join(top, file)
            if not CXX_FILE.search(file):
                continue
            for number, _, include in includes(path):
                if ".." in include.replace("\\", "/").split("/"):
                    errors.append(f"{os.path.relpath(path, root)}:{number}: includes \"{include}\""
                                  " by a path that climbs out of its folder; include a header"
                                  " of a linked library by its library's name instead")
    return errors


def check_file(lines, module, path, allowed, how, root, checked, errors):
    if path in checked:
        return
    checked.add(path)
    for number, quoted, include in includes(path):
        beside = os.path.normpath(os.path.join(os.path.dirname(path), include))
        if quoted and os.path.isfile(beside):
            check_file(lines, module, beside, allowed, how, root, checked, errors)
            continue
        owners = lines.owners(include)
        if owners and not set(owners) & allowed:
            errors.append(f"{os.path.relpath(path, root)}:{number}: {module} includes \"{include}\""
                          f" of {' or '.join(sorted(owners))}, which it does not link{how}")


def check_module(lines, module, root):
    errors = []
    given = lines.given_dirs(module)
    for d in lines.own_dirs(module):
        if d not in given:
            errors.append(f"{module} has {os.path.relpath(d, root)} on its include path: a module"
                          " sees another library's headers only by linking it")
    private = lines.visible(module, False)
    public = lines.visible(module, True)
    checked = set()
    for header_dir in given:
        for top, _, files in os.walk(header_dir):
            for file in sorted(files):
                check_file(lines, module, os.path.join(top, file), public,
                           " publicly (its users compile this header)", root, set(), errors)
    for source in lines.targets[module].get("SOURCES", []):
        path = os.path.normpath(lines.absolute(module, source))
        if os.path.isfile(path):
            check_file(lines, module, path, private, "", root, checked, errors)
    return errors


def main():
    root, lines_file = sys.argv[1], sys.argv[2]
    targets, modules = read_lines(lines_file)
    if not modules:
        print(f"{lines_file} names no engine modules", file=sys.stderr)
        return 1
    lines = Lines(targets)
    errors = climbing_includes(root)
    for module in modules:
        errors += check_module(lines, module, root)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        return 1
    print(f"{len(modules)} engine modules hold their lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
