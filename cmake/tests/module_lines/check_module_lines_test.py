#!/usr/bin/env python3
"""The module check against a small tree of its own: the tree as it stands holds its lines, and
each row plants one fault in a copy of it and names the refusals the check must print for it.

The tree (tree/): four engine modules under lib/ (fx_model; fx_store, linking fx_model and
privately Fixture::mime and PkgConfig::SQLITE3; fx_remote, linking fx_model and privately
Fixture::secret; fx_inner, whose sources sit in a folder inside fx_remote's), a library outside
the engine under tool/ (fx_tool, linking fx_store, with its sources' folder, which holds a header
of its own, on its include path) and under sys/ the imported
libraries' folders: each its own, sys/glib given by both, and sys/include, the compiler's own
folder, which Fixture::mime also names. module_lines.txt.in is what CMake would write for it.

Usage: check_module_lines_test.py
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from fixture_rows import check_rows  # noqa: E402

CHECK = os.path.join(HERE, "..", "..", "check_module_lines.py")
CLIMBS = "by a path that climbs out of its folder; include a header of a linked library by its library's name instead"

# [what, file, line planted at its end (None: module_lines.txt.in is edited), the refusals
# printed], as cmake/tests/fixture_rows.py reads them.
ROWS = [
    ["the tree as it stands", None, None, []],
    ["a source climbs to another module's private header",
     "lib/src/remote/remote.cpp", '#include "../store/store_rows.hpp"',
     ['{at}: includes "../store/store_rows.hpp" ' + CLIMBS,
      '{at}: fx_remote includes "../store/store_rows.hpp", a private header of fx_store:'
      " a module sees another's public headers only, by linking it"]],
    ["a public header climbs to an unlinked module's header",
     "lib/include/remote/fx/remote.hpp", '#include "../../store/fx/store.hpp"',
     ['{at}: includes "../../store/fx/store.hpp" ' + CLIMBS,
      '{at}: fx_remote includes "../../store/fx/store.hpp" of fx_store, which it does not link'
      " publicly (its users compile this header)"]],
    ["a climb to a header no library owns",
     "lib/src/store/store.cpp", '#include "../loose.hpp"',
     ['{at}: includes "../loose.hpp" ' + CLIMBS,
      "{at}: fx_store includes \"../loose.hpp\", which lies in no library's folder"]],
    ["a source includes an unlinked module's header by its name",
     "lib/src/remote/remote.cpp", "#include <fx/store.hpp>",
     ["{at}: fx_remote includes <fx/store.hpp> of fx_store, which it does not link"]],
    ["a header in a folder inside the module's is another module's private one",
     "lib/src/remote/remote.cpp", '#include "inner/inner.hpp"',
     ['{at}: fx_remote includes "inner/inner.hpp", a private header of fx_inner:'
      " a module sees another's public headers only, by linking it"]],
    ["a public header includes what its module links privately",
     "lib/include/store/fx/store.hpp", "#include <fxmime.h>",
     ["{at}: fx_store includes <fxmime.h> of Fixture::mime, which it does not link publicly"
      " (its users compile this header)"]],
    ["an imported library's own header, not linked",
     "lib/src/remote/remote.cpp", "#include <fxmime.h>",
     ["{at}: fx_remote includes <fxmime.h> of Fixture::mime, which it does not link"]],
    ["a folder two imported libraries give, linked by neither",
     "lib/src/model/model.cpp", "#include <fxglib.h>",
     ["{at}: fx_model includes <fxglib.h> of Fixture::mime or Fixture::secret, which it does not link"]],
    ["a header of the compiler's folder the table places, not linked",
     "lib/src/remote/remote.cpp", "#include <sqlite3.h>",
     ["{at}: fx_remote includes <sqlite3.h> of PkgConfig::SQLITE3, which it does not link"]],
    ["a header of the compiler's folder nothing places, though a linked library names that folder",
     "lib/src/store/store.cpp", "#include <mystery.h>",
     ["{at}: fx_store includes <mystery.h>, a header the check cannot place: name the library that"
      " gives it in SYSTEM_HEADERS of cmake/check_module_lines.py"]],
    ["a library outside the engine includes an imported library's header it does not link",
     "tool/src/tool.cpp", "#include <sqlite3.h>",
     ["{at}: fx_tool includes <sqlite3.h> of PkgConfig::SQLITE3, which it does not link"]],
    ["a header of what a linked module links only privately",
     "tool/src/tool.cpp", "#include <fxmime.h>",
     ["{at}: fx_tool includes <fxmime.h> of Fixture::mime, which it does not link"]],
    ["an #include after a comment on its line",
     "lib/src/store/store.cpp", "/* the rows */ #include <fxsecret.h>",
     ["{at}: fx_store has an #include after a comment on its line, which the check cannot read:"
      " put the #include at the start of its line"]],
    ["a computed #include",
     "tool/src/tool.cpp", "#include FX_ROWS_HEADER",
     ["{at}: fx_tool has a computed #include (a macro), which the check cannot place: include the"
      " header by its name"]],
    ["another module's folder on a module's include path",
     "module_lines.txt.in", None,
     ["fx_remote has lib/include/store on its include path: a module sees another library's headers"
      " only by linking it"]],
]


def wider_include_path(file, text):
    """module_lines.txt.in, for the row with no line: fx_remote gains fx_store's folder on its
    include path."""
    own = "INCLUDE_DIRECTORIES\tinclude/remote\n"
    return text.replace(own, own.rstrip("\n") + ";include/store\n", 1)


def command(root):
    """The check over the planted copy, with the lines CMake would write for it."""
    with open(os.path.join(root, "module_lines.txt.in"), encoding="utf-8") as f:
        lines = f.read().replace("@ROOT@", root)
    with open(os.path.join(root, "module_lines.txt"), "w", encoding="utf-8") as f:
        f.write(lines)
    return [sys.executable, CHECK, root, os.path.join(root, "module_lines.txt")]


def main():
    return check_rows(ROWS, os.path.join(HERE, "tree"), command, wider_include_path,
                      f"the module check holds the fixture tree and refuses its {len(ROWS) - 1}"
                      " planted faults")


if __name__ == "__main__":
    sys.exit(main())
