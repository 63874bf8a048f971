#!/usr/bin/env python3
"""The member map check against a small tree of its own: the tree as it stands holds its table,
and each row plants one fault in a copy of it and names the refusals the check must print.

The tree (tree/): docs/ARCHITECTURE.md with a table of three rows, ending the file, and under
orlix-mail/src the files it names: Mail's constructor, destructor and open (its return type on
the line before) in service/mail.cpp, beside a comment and a call naming Mail members and
another class's member; two overloads of Mail::send in service/outgoing.cpp; Remote's
constructor, assignment and noop in remote/session.cpp.

Usage: check_member_map_test.py
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from fixture_rows import check_rows  # noqa: E402

CHECK = os.path.join(HERE, "..", "..", "check_member_map.py")
DOC = "docs/ARCHITECTURE.md"
MAIL = "orlix-mail/src/service/mail.cpp"
SESSION = "orlix-mail/src/remote/session.cpp"

# [what, file, line planted at its end (None: the doc's heading is renamed), the refusals
# printed], as cmake/tests/fixture_rows.py reads them.
ROWS = [
    ["the tree as it stands", None, None, []],
    ["a member defined in a file other than its row's",
     "orlix-mail/src/service/outgoing.cpp", "void Mail::open(bool again) {}",
     ["{at}: Mail::open is defined here, but the table in docs/ARCHITECTURE.md places it in "
      + MAIL]],
    ["a member no row names",
     SESSION, "Result<bool> Remote::idle(int ms) {",
     ["{at}: Remote::idle is defined here, but the table in docs/ARCHITECTURE.md does not name"
      " it: add it to the row of its group and file"]],
    ["a member with its return type on the line before, that no row names",
     MAIL, "Mail::sync(int folder) {",
     ["{at}: Mail::sync is defined here, but the table in docs/ARCHITECTURE.md does not name it:"
      " add it to the row of its group and file"]],
    ["a row naming a member its file does not define",
     DOC, "| `Remote` | waiting: `idle` | `orlix-mail/src/remote/idle.cpp` |",
     ["docs/ARCHITECTURE.md: the table places Remote::idle in orlix-mail/src/remote/idle.cpp,"
      " which does not define it"]],
    ["a row naming a member another file defines",
     DOC, "| `Mail` | more sending: `send` | `" + MAIL + "` |",
     ["docs/ARCHITECTURE.md: the table places Mail::send in " + MAIL
      + ", which does not define it"]],
    ["an indented line and a comment naming a member define none",
     MAIL, "  Mail::close(x);\n// Remote::close(",
     []],
    ["the table's section gone",
     DOC, None,
     ["docs/ARCHITECTURE.md has no table under \"Where the members of `Mail` and `Remote` live\":"
      " write one, a row per group of members and its file"]],
]


def renamed_heading(file, text):
    """The doc's heading renamed, for the row with no line."""
    return text.replace("## Where the members", "## How the members", 1)


def main():
    return check_rows(ROWS, os.path.join(HERE, "tree"),
                      lambda root: [sys.executable, CHECK, root], renamed_heading,
                      "the member map check holds the fixture tree and refuses its planted faults")


if __name__ == "__main__":
    sys.exit(main())
