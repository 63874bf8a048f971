"""The runner the checks' fixture tests share: each row copies a check's fixture tree, plants one
fault in the copy and names the refusals the check must print on stderr for it (none: it must
pass), with the exit status that goes with them.

A row is [what, file, line, wanted]: the line is added at the end of the file (the tree as it
stands when the file is None); with no line the test's own `edit` changes the file's text
instead. In a wanted refusal "{at}" stands for the planted line's place ("file:number") and
"{file}" for the file alone.
"""

import os
import shutil
import subprocess
import sys
import tempfile


def plant(root, file, line, edit):
    """Adds the line at the end of the file and answers its number; with no line, edit(file,
    text) gives the file's new text instead, and the answer is 0."""
    path = os.path.join(root, file)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if line is None:
        text = edit(file, text)
        number = 0
    else:
        text += line + "\n"
        number = text.count("\n")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return number


def run(row, tree, command, edit):
    what, file, line, want = row
    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(scratch, "tree")
        shutil.copytree(tree, root)
        number = plant(root, file, line, edit) if file else 0
        done = subprocess.run(command(root), capture_output=True, text=True)
    want = [w.format(at=f"{file}:{number}", file=file) for w in want]
    got = done.stderr.splitlines()
    problems = []
    if got != want:
        problems.append("printed:\n    " + "\n    ".join(got or ["(nothing)"])
                        + "\n  wanted:\n    " + "\n    ".join(want or ["(nothing)"]))
    if (done.returncode == 0) != (not want):
        problems.append(f"exit status {done.returncode}")
    return [f"{what}: {p}" for p in problems]


def check_rows(rows, tree, command, edit, held):
    """Runs every row: command(root) is the check's command line over a planted copy of the
    tree. Prints each row that did not go as it says, or else `held`; answers the exit status."""
    failed = [p for row in rows for p in run(row, tree, command, edit)]
    for p in failed:
        print(p, file=sys.stderr)
    if failed:
        return 1
    print(held)
    return 0
