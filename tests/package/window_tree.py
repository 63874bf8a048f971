#!/usr/bin/python3
# Waits until the accessibility tree of the program with process id PID holds a window titled
# TITLE and, inside it, an element of role ROLE (an AT-SPI role name such as "list box") named
# NAME; exits 0 then, or 1 after SECONDS with the roles and names it last saw.
#   window_tree.py PID TITLE ROLE NAME SECONDS
# Run by Debian's /usr/bin/python3, whose pyatspi reads the session's accessibility bus.
import sys
import time

import pyatspi


def walk(node, depth=0, limit=60):
    """Every element below node, depth first, skipping what cannot be read."""
    if node is None or depth > limit:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1, limit)


def describe(node):
    try:
        return f"{node.getRoleName()} {node.name!r}"
    except Exception:
        return "<gone>"


def look(pid, title, role, name):
    """The program's windows, and whether the wanted element is in the one titled `title`."""
    seen = []
    desktop = pyatspi.Registry.getDesktop(0)
    for app in walk(desktop, limit=1):
        if app is desktop:
            continue
        try:
            if app.get_process_id() != pid:
                continue
            windows = [app.getChildAtIndex(i) for i in range(app.childCount)]
        except Exception:
            continue
        for window in windows:
            seen.append(describe(window))
            if window is None or window.name != title:
                continue
            for node in walk(window):
                try:
                    if node.getRoleName() == role and node.name == name:
                        return True, seen
                except Exception:
                    continue
    return False, seen


def main():
    pid, title, role, name, seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], \
        float(sys.argv[5])
    deadline = time.monotonic() + seconds
    seen = []
    while time.monotonic() < deadline:
        found, seen = look(pid, title, role, name)
        if found:
            print(f"window_tree: {role} {name!r} is in the window {title!r}")
            return 0
        time.sleep(0.25)
    print(f"window_tree: no {role} {name!r} in a window {title!r} of process {pid} after "
          f"{seconds:g} s; its windows: {', '.join(seen) or 'none'}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
