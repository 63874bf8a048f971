#!/usr/bin/env python3
"""Refuses includes that cross a module line the link line does not allow.

Reads the module lines CMake wrote (cmake/ModuleLines.cmake) and checks:
  - no file under a src/ folder of the tree, nor any header in a library's own include folder,
    includes with "..";
  - each engine module has only its own header folder on its include path;
  - each library and program of the tree that compiles sources (an interface library only hands
    on what others give) includes in its sources and private headers only headers of itself and
    of the libraries it links (with what they hand on), and in its public headers only those of
    itself and of what it links publicly, since its users compile them too; a header on its own
    private include path only (its sources' folder, its generated headers) is its own. A folder
    several libraries give holds headers of any of them;
  - an #include the check cannot read (after a comment on its line, or computed by a macro) is
    refused.
A header is placed by the folder it lies in: a tree library's, an imported library's own (GLib's
folder is each of the libraries that give it), or, for a header in the compiler's own folders,
SYSTEM_HEADERS below. The standard, POSIX and Linux headers are never judged; any other header
the check cannot place is refused, so that a library new to the tree is named here before it is
used.

Usage: check_module_lines.py SOURCE_DIR MODULE_LINES_FILE
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SKIPPED_DIRS = {".git", "build", "node_modules"}
CXX_FILE = re.compile(r"\.(c|cc|cpp|h|hpp|inc)$")
HEADER_FILE = re.compile(r"\.(h|hpp|inc)$")


# Headers in the compiler's own folders, by name or by folder (ending in "/"), and the imported
# libraries that give them: a module includes one only if it links one of those.
SYSTEM_HEADERS = {
    "sqlite3.h": ["PkgConfig::SQLITE3"],
    "sodium.h": ["PkgConfig::SODIUM"],
    "sodium/": ["PkgConfig::SODIUM"],
    "openssl/": ["OpenSSL::Crypto", "OpenSSL::SSL"],
    "curl/": ["CURL::libcurl"],
    "zlib.h": ["PkgConfig::ZLIB"],
    "unicode/": ["PkgConfig::ICU"],
    "brotli/": ["PkgConfig::BROTLIDEC", "PkgConfig::BROTLIENC"],
    "fmt/": ["fmt::fmt"],
    "nlohmann/": ["nlohmann_json::nlohmann_json"],
    "date/": ["date::date", "date::date-tz"],
    "xcb/": ["PkgConfig::XCB", "PkgConfig::ORLIXMAIL_XCB", "PkgConfig::ORLIX_HOST_XCB",
             "PkgConfig::ORLIX_PLATFORM_XTEST"],
    "X11/": ["PkgConfig::ORLIX_PLATFORM_XEXT", "PkgConfig::ORLIX_PLATFORM_XTEST"],
    "libical/": ["PkgConfig::LIBICAL"],
    "benchmark/": ["benchmark::benchmark"],
    "gtest/": ["GTest::gtest", "GTest::gtest_main", "GTest::gmock", "GTest::gmock_main"],
    "gmock/": ["GTest::gmock", "GTest::gmock_main"],
}

# Never judged: every program may use them.
C_HEADERS = """assert complex ctype errno fenv float inttypes iso646 limits locale math setjmp signal
    stdalign stdarg stdatomic stdbit stdbool stdckdint stddef stdint stdio stdlib stdnoreturn
    string tgmath threads time uchar wchar wctype""".split()
CXX_HEADERS = """algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex
    concepts condition_variable coroutine deque exception execution expected filesystem flat_map
    flat_set format forward_list fstream functional future generator initializer_list iomanip ios
    iosfwd iostream istream iterator latch limits list locale map mdspan memory memory_resource
    mutex new numbers numeric optional ostream print queue random ranges ratio regex
    scoped_allocator semaphore set shared_mutex source_location span spanstream sstream stack
    stacktrace stdexcept stdfloat stop_token streambuf string string_view strstream syncstream
    system_error text_encoding thread tuple type_traits typeindex typeinfo unordered_map
    unordered_set utility valarray variant vector version cxxabi.h""".split()
POSIX_HEADERS = """aio.h cpio.h dirent.h dlfcn.h fcntl.h fmtmsg.h fnmatch.h ftw.h glob.h grp.h iconv.h
    langinfo.h libgen.h monetary.h mqueue.h ndbm.h netdb.h nl_types.h poll.h pthread.h pwd.h
    regex.h sched.h search.h semaphore.h spawn.h strings.h syslog.h tar.h termios.h ulimit.h
    unistd.h utime.h utmpx.h wordexp.h""".split()
STANDARD_HEADERS = set(CXX_HEADERS + POSIX_HEADERS + [c + ".h" for c in C_HEADERS]
                       + ["c" + c for c in C_HEADERS])
STANDARD_FOLDERS = ("sys/", "netinet/", "arpa/", "net/", "linux/")


def standard(include):
    return include in STANDARD_HEADERS or include.startswith(STANDARD_FOLDERS)


def by_table(include):
    for key, libraries in SYSTEM_HEADERS.items():
        if include == key or (key.endswith("/") and include.startswith(key)):
            return libraries
    return None


def read_lines(path):
    """The libraries (tree and imported, each with its properties), the engine modules and the
    compiler's own include folders."""
    targets, modules, system, current = {}, [], [], None
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("\t")
            items = [v for v in value.split(";") if v]
            if key in ("target", "imported"):
                current = targets.setdefault(value, {})
                current["IMPORTED"] = key == "imported"
            elif key == "modules":
                modules = items
            elif key == "system":
                system = items
            else:
                current[key] = items
    return targets, modules, system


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
    def __init__(self, targets, system):
        self.targets = targets
        self.system = {os.path.normpath(d) for d in system}
        self.tree = [n for n, t in targets.items() if not t["IMPORTED"]]
        # The tree's libraries and programs that compile sources of their own (an interface
        # library only hands on what others give).
        self.compiled = [n for n in self.tree if targets[n].get("TYPE", [""])[0] != "INTERFACE_LIBRARY"]
        self.imported = [n for n, t in targets.items() if t["IMPORTED"]]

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

    def source_dirs(self, name):
        return {os.path.dirname(os.path.normpath(self.absolute(name, s)))
                for s in self.targets[name].get("SOURCES", [])}

    def absolute(self, name, path):
        base = self.targets[name].get("SOURCE_DIR", [""])[0]
        return path if os.path.isabs(path) else os.path.join(base, path)

    def owners(self, include):
        """The libraries whose folder gives this header, the tree's before the imported ones';
        a folder of the compiler's own is no imported library's."""
        for group, skip in ((self.tree, set()), (self.imported, self.system)):
            found = [name for name in group
                     if any(d not in skip and os.path.isfile(os.path.join(d, include))
                            for d in self.given_dirs(name))]
            if found:
                return found
        return []

    def folder_owners(self, path):
        """The tree libraries owning the nearest folder that holds the file, as one of their
        include folders (public) or the folder of their sources (private)."""
        best, owners = -1, {}
        for name in self.tree:
            for kind, dirs in (("public", self.given_dirs(name)), ("private", self.source_dirs(name))):
                for d in dirs:
                    if path.startswith(d + os.sep) and len(d) >= best:
                        if len(d) > best:
                            best, owners = len(d), {}
                        owners.setdefault(name, kind)
        # A header under a folder its library gives is public, however deep its sources lie.
        for name in owners:
            if any(path.startswith(d + os.sep) for d in self.given_dirs(name)):
                owners[name] = "public"
        return owners


AFTER_COMMENT = re.compile(r"^\s*(/\*.*?\*/\s*)+#\s*include\b")
COMPUTED = re.compile(r"^\s*#\s*include\s*[^\s<\"]")


def includes(path):
    """(line number, quoted, header) for each #include of the file; header None with quoted a
    refusal for an #include the check cannot read."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1) == '"', m.group(2)
            elif AFTER_COMMENT.match(line):
                yield number, ("has an #include after a comment on its line, which the check"
                               " cannot read: put the #include at the start of its line"), None
            elif COMPUTED.match(line):
                yield number, ("has a computed #include (a macro), which the check cannot"
                               " place: include the header by its name"), None


def climbs(include):
    return ".." in include.replace("\\", "/").split("/")


def climbing_includes(lines, root):
    """The includes that climb, in every C or C++ file under a src/ folder of the tree and in
    a tree library's include folders."""
    paths = set()
    for top, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build")]
        if "src" in os.path.relpath(top, root).split(os.sep):
            paths |= {os.path.join(top, f) for f in files}
    for name in lines.tree:
        for d in lines.given_dirs(name):
            if not d.startswith(os.path.normpath(root) + os.sep):
                continue
            for top, dirs, files in os.walk(d):
                dirs[:] = [x for x in dirs if x not in SKIPPED_DIRS and not x.startswith("build")]
                paths |= {os.path.join(top, f) for f in files}
    errors = []
    for path in sorted(p for p in paths if CXX_FILE.search(p)):
        for number, _, include in includes(path):
            if include is not None and climbs(include):
                errors.append(f"{os.path.relpath(path, root)}:{number}: includes \"{include}\""
                              " by a path that climbs out of its folder; include a header"
                              " of a linked library by its library's name instead")
    return errors


def check_file(lines, module, path, allowed, how, root, checked, errors):
    if path in checked:
        return
    checked.add(path)
    for number, quoted, include in includes(path):
        if include is None:
            errors.append(f"{os.path.relpath(path, root)}:{number}: {module} {quoted}")
            continue
        where = f"{os.path.relpath(path, root)}:{number}: {module} includes"
        spelled = f'"{include}"' if quoted else f"<{include}>"
        beside = os.path.normpath(os.path.join(os.path.dirname(path), include))
        if quoted and os.path.isfile(beside):
            # Found beside the file: judged by whose folder it lies in, not by where it was found.
            owners = lines.folder_owners(beside)
            if module in owners:
                check_file(lines, module, beside, allowed, how, root, checked, errors)
            elif not owners:
                errors.append(f"{where} {spelled}, which lies in no library's folder")
            elif "private" in owners.values():
                errors.append(f"{where} {spelled}, a private header of"
                              f" {' or '.join(sorted(owners))}: a module sees another's public"
                              " headers only, by linking it")
            elif not set(owners) & allowed:
                errors.append(f"{where} {spelled} of {' or '.join(sorted(owners))}, which it"
                              f" does not link{how}")
            continue
        owners = lines.owners(include)
        own = [d for d in lines.own_dirs(module) if os.path.isfile(os.path.join(d, include))]
        if not owners and own:
            # On its own private include path only (its sources, its generated headers).
            found = os.path.normpath(os.path.join(own[0], include))
            if found.startswith(root + os.sep):
                check_file(lines, module, found, allowed, how, root, checked, errors)
            continue
        if not owners and standard(include):
            continue
        if not owners:
            owners = by_table(include)
        if not owners:
            errors.append(f"{where} {spelled}, a header the check cannot place: name the"
                          " library that gives it in SYSTEM_HEADERS of cmake/check_module_lines.py")
        elif not set(owners) & allowed:
            errors.append(f"{where} {spelled} of {' or '.join(sorted(owners))}, which it"
                          f" does not link{how}")


def check_module(lines, module, root, engine):
    """An engine module's include path and the includes of its files; for any other library or
    program of the tree, the includes of its files."""
    errors = []
    given = lines.given_dirs(module)
    for d in lines.own_dirs(module) if engine else []:
        if d not in given:
            errors.append(f"{module} has {os.path.relpath(d, root)} on its include path: a module"
                          " sees another library's headers only by linking it")
    private = lines.visible(module, False)
    checked = set()
    for header_dir in given:
        # A folder several libraries give holds headers of any of them.
        public = set()
        for name in lines.compiled:
            if header_dir in lines.given_dirs(name):
                public |= lines.visible(name, True)
        public |= lines.visible(module, True)
        for top, _, files in os.walk(header_dir):
            for file in sorted(f for f in files if HEADER_FILE.search(f)):
                check_file(lines, module, os.path.join(top, file), public,
                           " publicly (its users compile this header)", root, set(), errors)
    for source in lines.targets[module].get("SOURCES", []):
        path = os.path.normpath(lines.absolute(module, source))
        if os.path.isfile(path):
            check_file(lines, module, path, private, "", root, checked, errors)
    return errors


def main():
    root, lines_file = os.path.abspath(sys.argv[1]), sys.argv[2]
    targets, modules, system = read_lines(lines_file)
    if not modules:
        print(f"{lines_file} names no engine modules", file=sys.stderr)
        return 1
    lines = Lines(targets, system)
    errors = climbing_includes(lines, root)
    others = [name for name in lines.compiled if name not in modules]
    for module in modules:
        errors += check_module(lines, module, root, True)
    for name in others:
        errors += check_module(lines, name, root, False)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        return 1
    print(f"{len(modules)} engine modules and {len(others)} other libraries and programs hold"
          " their lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
