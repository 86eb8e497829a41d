#!/usr/bin/env python3
"""Checks that every include in core/, desktop/ and test-relay/ stays inside the walls the build declares.

Each include is read as the preprocessor reads it (backslash-newlines
joined, comments and the `%:` digraph allowed around the `#`) and resolved
as the compiler resolves it: a quoted name first in the including file's own
folder, then in the include roots (the repository root and the build's
generated folder, where configure_file writes its headers); a name in angle
brackets in the roots only. The file found is taken by its real path, so
`..`, `./`, symbolic links and absolute paths name the file they reach. A
name found in neither is a system or third-party header and is not checked.
What the check could not follow as the compiler does fails: an include
through a macro, a header name with quotes, brackets, backslashes or comment
marks inside, an absolute path, a name that climbs out of the tree, a
symbolic link in the tree, a header outside the code's folders or of a kind
it does not read, a source of such a kind in a target, and in the CMake
lists (the code's, the root's and the page's, function bodies included) any
include folder but the root and the generated one, a forced or precompiled
header, a compile option other than warnings, code generation and
definitions, target properties set apart from the target, compiler flag
variables, target_sources, cmake_language, include() of anything but the
project's cmake/ helpers, add_subdirectory outside the folder, sources the
build writes (bar the packed data listed in BUILT_SOURCES) or outside the
code's folders, and a file written into the generated folder other than a
folder's own <name>.in template (which is read as the header it writes, its
includes named from the root).

Every file is mapped to the CMake target that compiles it, read from the
CMakeLists.txt files (orv_library, add_library, add_executable, orv_tests,
orv_benchmark, orv_fuzzer, orv_seed_writer, target_link_libraries, with set
and foreach followed; every branch of an if counts):
  - a source belongs to every target whose source list names it;
  - a header belongs to the library that compiles the .cc of the same name
    beside it;
  - a header without one that only test code includes (tests, testing/
    folders, fuzz/, bench/), and a header configure_file writes, is part of
    the targets of the files that include it, as the compiler sees it;
  - any other header belongs to the libraries that compile a non-test
    source in its own folder (or, where there is none, the libraries that
    folder's CMakeLists.txt defines, or else its executables), or else in
    the nearest folder above it that has one.
A library may include a header of its own target or of a target it depends
on: a direct dependency (PUBLIC or PRIVATE) or one reached from it through
PUBLIC or INTERFACE dependencies, as CMake passes usage requirements on. A
test binary or program may include a header of anything it links. fuzz/ and
bench/ are checked as includers too.

Inside core/engine the areas also keep the order of scripts/engine_layers.txt:
a file may include its own area and the areas listed before it; an include up
or sideways to a later area of the same layer fails unless engine_layers.txt
lists it among the exceptions, each with its reason (an exception also lets
the edge cross the target wall). Tests and the engine's test fixtures
(core/engine/testing/) stand above every area. Each layer's library compiles
only sources of that layer's areas, and each test binary defined in a layer's
folder only that layer's tests.

Non-test code includes no test code, a library builds no test, a library or
program built of test code holds nothing else, and core/ links nothing of
the desktop. From outside core/engine, only the engine's face may be
included: the headers core/engine/face.txt lists, those of [window] by any code, those of
[tests] by tests, benches and fuzz targets alone. A header under an
`internal/` folder is for the folder holding that `internal/` (benches and
fuzz targets may use those of core/ outside the engine), and a header
configure_file writes is for the folder whose CMakeLists.txt writes it.

  python3 scripts/layers.py              check; exit 1 on any include across a wall
  python3 scripts/layers.py --list       print every include edge between targets and areas
  python3 scripts/layers.py --self-test  try each forbidden form, and a few sound ones, on a copy of the tree
"""
import os
import posixpath
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECKED = ("core/", "desktop/", "test-relay/")
INCLUDERS = CHECKED + ("fuzz/", "bench/", "test-sfu/", "testing/")
# Folders whose targets others include and link (test servers, test helpers).
MAPPED = INCLUDERS
ENGINE = "core/engine/"
# The lists outside the code's folders, read for what they may not do.
OTHER_LISTS = ("CMakeLists.txt", "page/CMakeLists.txt")
GENERATED = "<generated>/"
# A directive as the preprocessor reads it: `#` or its digraph `%:`, then
# include (or include_next, or import), with comments allowed between; its
# operand is a name in quotes or angle brackets, or else a macro.
DIRECTIVE = re.compile(r'^\s*(?:#|%:)\s*(?:include_next|include|import)\b\s*(.*)$')
OPERAND = re.compile(r'([<"])([^>"]+)[>"]')
FACE = ENGINE + "face.txt"
OUTSIDE = "<outside>"
UNKNOWN = "<unknown>"
# The folders of code an include may land in.
CODE_FOLDERS = MAPPED
SOURCE_SUFFIXES = (".cc", ".c", ".cpp", ".cxx", ".c++", ".C")
HEADER_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".h++", ".H", ".inc", ".inl", ".ipp", ".tcc", ".tpp")
VISIBILITY = ("PUBLIC", "PRIVATE", "INTERFACE")
# A compiler option that adds an include folder or forces a header in.
FORCED = re.compile(r"(?:^|[\s,:])-(?:I|include|imacros|iquote|isystem|idirafter|iprefix|iwithprefix|iwithsysroot|"
                    r"cxx-isystem)|--include|(?:^|\s)@[^A-Z]")
# The compile options a list may set: warnings, code generation, definitions.
COMPILE_OPTION = re.compile(r"^-(?:W(?!p,|a,|l,)[A-Za-z0-9=_+-]*|f[A-Za-z0-9=_+,.-]*|O[0-3sgz]?|g[0-3]?|D[A-Za-z0-9_=\"]*|"
                            r"U[A-Za-z0-9_]*|std=[a-z0-9+]*|pthread|m[A-Za-z0-9=_-]*)$")
TARGET_PROPERTIES = ("INCLUDE_DIRECTORIES", "INTERFACE_INCLUDE_DIRECTORIES", "COMPILE_OPTIONS", "COMPILE_FLAGS",
                     "INTERFACE_COMPILE_OPTIONS", "SOURCES", "INTERFACE_SOURCES", "LINK_LIBRARIES",
                     "INTERFACE_LINK_LIBRARIES", "PRECOMPILE_HEADERS", "INTERFACE_PRECOMPILE_HEADERS",
                     "STATIC_LIBRARY_OPTIONS", "INCLUDE_CURRENT_DIR")
# Sources the build writes that a target compiles, each data the project's
# own tools pack into arrays: the recovery word list, the page and the icons.
BUILT_SOURCES = ("<binary>/core/identity/bip39_english_words.cc", "<binary>/desktop/shell/page_assets.cc",
                 "<binary>/desktop/shell/icon_assets.cc")
FLAGS_VARIABLE = re.compile(r"^CMAKE_[A-Z]*_?FLAGS")


# --- reading the CMake lists -------------------------------------------------

BRACKET = re.compile(r"\[(=*)\[")


def cmake_commands(text):
    """Yields (name, [arguments]) for every command call of a CMake file."""
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "#":
            bracket = BRACKET.match(text, i + 1)
            if bracket:
                end = text.find("]" + bracket.group(1) + "]", bracket.end())
                i = n if end < 0 else end + len(bracket.group(1)) + 2
            else:
                end = text.find("\n", i)
                i = n if end < 0 else end
            continue
        m = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*\(").match(text, i)
        if not m:
            i += 1
            continue
        name, i = m.group(1).lower(), m.end()
        args, word, depth, quoted = [], None, 0, False
        while i < n:
            c = text[i]
            if quoted:
                if c == "\\" and i + 1 < n:
                    word += text[i + 1]
                    i += 2
                    continue
                if c == '"':
                    quoted = False
                else:
                    word += c
            elif c == '"':
                quoted, word = True, word or ""
            elif c == "[" and word is None and BRACKET.match(text, i):
                bracket = BRACKET.match(text, i)
                end = text.find("]" + bracket.group(1) + "]", bracket.end())
                end = n if end < 0 else end
                args.append(text[bracket.end():end])
                i = end + len(bracket.group(1)) + 2
                continue
            elif c == "\\" and i + 1 < n and not quoted:
                word = (word or "") + text[i + 1]
                i += 2
                continue
            elif c == "#":
                end = text.find("\n", i)
                i = n if end < 0 else end
                continue
            elif c == "(":
                depth += 1
                word = (word or "") + c
            elif c == ")":
                if depth == 0:
                    i += 1
                    break
                depth -= 1
                word = (word or "") + c
            elif c.isspace():
                if word is not None:
                    args.append(word)
                word = None
            else:
                word = (word or "") + c
            i += 1
        if word is not None:
            args.append(word)
        yield name, args


class Targets:
    """The targets of the tree: sources, dependencies and folder of each."""

    def __init__(self, root, files):
        self.root, self.files = root, files
        self.sources = {}      # target -> set of repo paths
        self.deps = {}         # target -> {name: visibility}
        self.kind = {}         # target -> library | executable | tests
        self.folder = {}       # target -> folder of the CMakeLists.txt defining it
        self.generated = {}    # repo path of each header written under generated/ -> the folder writing it
        self.templates = {}    # the same -> the template configure_file writes it from
        self.problems = []     # what the lists do that the check cannot follow
        for path in sorted(files):
            if posixpath.basename(path) == "CMakeLists.txt" and (path.startswith(MAPPED) or path in OTHER_LISTS):
                self.read(path)

    def add(self, name, kind, folder, sources, deps, vis="PRIVATE"):
        self.kind.setdefault(name, kind)
        self.folder.setdefault(name, folder)
        self.sources.setdefault(name, set()).update(sources)
        for d in deps:
            self.deps.setdefault(name, {}).setdefault(d, vis)
        self.deps.setdefault(name, {})

    def read(self, path):
        folder = posixpath.dirname(path)
        with open(os.path.join(self.root, path), encoding="utf-8") as f:
            commands = list(cmake_commands(f.read()))
        variables = {"CMAKE_CURRENT_SOURCE_DIR": "/" + folder, "PROJECT_SOURCE_DIR": "/",
                     "CMAKE_SOURCE_DIR": "/", "CMAKE_CURRENT_BINARY_DIR": "<binary>/" + folder,
                     "PROJECT_BINARY_DIR": "<binary>", "CMAKE_BINARY_DIR": "<binary>"}
        self.run(commands, variables, folder)

    def expand(self, args, variables, unknown=""):
        out = []
        for a in args:
            for _ in range(5):
                b = re.sub(r"\$\{([A-Za-z0-9_]+)\}", lambda m: variables.get(m.group(1), unknown), a)
                if b == a:
                    break
                a = b
            out.extend(x for x in a.split(";") if x)
        return out

    def run(self, commands, variables, folder):
        i = 0
        while i < len(commands):
            name, raw = commands[i]
            i += 1
            if name in ("function", "macro"):
                # A function of a list is not followed through its calls;
                # its body is held to the same refusals as the list.
                depth = 1
                while i < len(commands) and depth:
                    depth += {"function": 1, "macro": 1, "endfunction": -1, "endmacro": -1}.get(commands[i][0], 0)
                    if depth:
                        self.vet(commands[i][0], self.expand(commands[i][1], variables, UNKNOWN), folder)
                    i += 1
                continue
            if name == "foreach":
                depth, body = 1, []
                while i < len(commands):
                    depth += {"foreach": 1, "endforeach": -1}.get(commands[i][0], 0)
                    if not depth:
                        break
                    body.append(commands[i])
                    i += 1
                i += 1
                args = self.expand(raw, variables)
                var, items = args[0], args[1:]
                if items[:1] == ["IN"]:
                    items = [x for x in items[1:] if x not in ("LISTS", "ITEMS")]
                    items = [y for x in items for y in (variables.get(x, "").split(";") if x in variables else [x]) if y]
                for item in items:
                    self.run(body, dict(variables, **{var: item}), folder)
                continue
            self.vet(name, self.expand(raw, variables, UNKNOWN), folder)
            self.call(name, self.expand(raw, variables), variables, folder)

    def paths(self, names, folder):
        out = []
        for s in names:
            if s.startswith("<binary>"):
                if s not in BUILT_SOURCES:
                    self.problems.append(f"{folder}/CMakeLists.txt: {s} is a source the build writes; the check "
                                         f"reads sources of the tree alone")
                continue
            p = posixpath.normpath(s[1:] if s.startswith("/") else posixpath.join(folder, s))
            if not p.startswith(MAPPED):
                self.problems.append(f"{folder}/CMakeLists.txt: {p} is a source outside the code's folders")
            out.append(p)
        return out

    def vet(self, name, args, folder):
        """Refuses what a list may do only in a way the check cannot follow."""
        where = f"{folder or '.'}/CMakeLists.txt"

        def refuse(why):
            self.problems.append(f"{where}: {name}(): {why}")
        # Only the repository root and the generated folder are include
        # folders, and no header is forced into a file: else a short name
        # could reach a header the check does not see.
        for a in args:
            if FORCED.search(a):
                refuse(f"{a} adds an include folder or a forced header; headers are named from the repository root")
        if name in ("include_directories", "target_include_directories", "target_compile_options",
                    "add_compile_options") and any(UNKNOWN in a for a in args):
            refuse("names a variable the check cannot follow; name the folders and options here")
        elif name in ("include_directories", "target_include_directories"):
            for a in args[1 if name.startswith("target") else 0:]:
                if a not in VISIBILITY + ("SYSTEM", "BEFORE", "AFTER", "/", "<binary>/generated"):
                    refuse(f"names {a}; the include folders are the repository root and the generated folder alone")
        elif name in ("target_compile_options", "add_compile_options"):
            for a in args[1 if name.startswith("target") else 0:]:
                if a not in VISIBILITY + ("BEFORE",) and not COMPILE_OPTION.match(a):
                    refuse(f"the option {a} is not one the check can follow")
        elif name in ("target_precompile_headers", "target_sources", "cmake_language"):
            refuse("not read by the layer check; list sources where the target is defined")
        elif name in ("set_property", "set_target_properties", "set_source_files_properties"):
            for a in args:
                if a in TARGET_PROPERTIES:
                    refuse(f"sets {a}, which the layer check does not read")
        elif name == "set" and args and (FLAGS_VARIABLE.match(args[0]) or args[0].startswith("CMAKE_INCLUDE_")):
            refuse(f"sets {args[0]}, which the layer check does not read")
        elif name == "include" and args and "/" in args[0] and not re.match(r"^/*cmake/[^/]+\.cmake$", args[0]):
            refuse(f"includes {args[0]}; a list includes the project's cmake/ helpers alone")
        elif name == "add_subdirectory" and args and (args[0].startswith(("/", "<")) or ".." in args[0]):
            if not args[0].startswith("/" + folder + "/") or ".." in args[0]:
                refuse(f"adds {args[0]}, outside the folder's own subfolders")
        if name in ("file", "execute_process", "add_custom_command", "add_custom_target", "configure_file"):
            writes = args
            if name == "file":
                writes = [] if args[:1] and args[0] in ("GLOB", "GLOB_RECURSE", "READ", "STRINGS", "TIMESTAMP",
                                                       "SHA256", "RELATIVE_PATH", "TO_CMAKE_PATH") else args[1:]
            elif name == "add_custom_command":
                writes = keywords(args, ("OUTPUT", "DEPENDS", "COMMAND", "BYPRODUCTS"))["OUTPUT"] + \
                    keywords(args, ("OUTPUT", "DEPENDS", "COMMAND", "BYPRODUCTS"))["BYPRODUCTS"]
            elif name == "configure_file":
                writes = []
            if any(a.startswith("<binary>/generated") or "/generated/" in a and a.startswith("<binary>")
                   for a in writes):
                refuse("writes into the generated folder; configure_file a template of the folder instead")

    def call(self, name, args, variables, folder):
        where = f"{folder}/CMakeLists.txt"
        if name == "set" and args:
            variables[args[0]] = ";".join(a for a in args[1:] if a != "PARENT_SCOPE")
        elif name == "list" and len(args) > 1 and args[0] == "APPEND":
            variables[args[1]] = ";".join(x for x in [variables.get(args[1], "")] + args[2:] if x)
        elif name == "configure_file" and len(args) > 1 and args[1].startswith("<binary>/generated/"):
            out = args[1][len("<binary>/generated/"):]
            template = self.paths([args[0]], folder)[0] if not args[0].startswith("<binary>") else args[0]
            if template != posixpath.join(folder, posixpath.basename(out) + ".in") or \
                    posixpath.dirname(out) != folder:
                self.problems.append(f"{where}: configure_file writes generated/{out} from {args[0]}; a "
                                     f"generated header of {folder}/ is written from its own template "
                                     f"{folder}/<name>.in to generated/{folder}/<name>")
            self.generated[out] = folder
            self.templates[out] = template
        elif name == "orv_library":
            a = keywords(args, ("NAME", "SOURCES", "PUBLIC_DEPS", "PRIVATE_DEPS"))
            n = a["NAME"][0]
            self.add(n, "library", folder, self.paths(a["SOURCES"], folder), a["PUBLIC_DEPS"], "PUBLIC")
            self.add(n, "library", folder, [], a["PRIVATE_DEPS"], "PRIVATE")
        elif name in ("add_library", "add_executable") and args:
            n, rest = args[0], args[1:]
            kind = "library" if name == "add_library" else "executable"
            if "ALIAS" in rest or "IMPORTED" in rest:
                return
            srcs = [s for s in rest if s not in ("STATIC", "SHARED", "INTERFACE", "OBJECT", "MODULE", "EXCLUDE_FROM_ALL",
                                                 "WIN32", "MACOSX_BUNDLE")]
            self.add(n, kind, folder, self.paths(srcs, folder), [])
        elif name == "target_link_libraries" and args:
            n, vis = args[0], "PUBLIC"
            for a in args[1:]:
                if a in VISIBILITY:
                    vis = a
                else:
                    self.add(n, self.kind.get(n, "library"), self.folder.get(n, folder), [], [a], vis)
        elif name in ("orv_benchmark", "orv_fuzzer", "orv_seed_writer"):
            a = keywords(args, ("NAME", "SOURCES", "DEPS"))
            self.add(a["NAME"][0], "executable", folder, self.paths(a["SOURCES"], folder), a["DEPS"])
        elif name == "orv_tests":
            a = keywords(args, ("NAME", "DIRS", "DEPS", "CONCURRENCY_DEPS", "EXTRA_SOURCES"), flags=("RECURSE",))
            for d in a["DIRS"]:
                if re.search(r"[*?\[\]]", d) or d.startswith(("/", "<")):
                    self.problems.append(f"{folder}/CMakeLists.txt: orv_tests DIRS {d}: name the folder plainly")
            dirs = [posixpath.normpath(posixpath.join(folder, d)) for d in (a["DIRS"] or ["."])]
            found = set()
            for d in dirs:
                for p in self.files:
                    rel = p[len(d) + 1:] if p.startswith(d + "/") else None
                    if rel and p.endswith("_test.cc") and ("RECURSE" in a or "/" not in rel):
                        found.add(p)
            tsan = {p for p in found if p.endswith("_tsan_test.cc")}
            extra = self.paths(a["EXTRA_SOURCES"], folder)
            n = a["NAME"][0]
            deps = a["DEPS"] + ["orv_testing"]
            if found - tsan:
                self.add(n, "tests", folder, sorted(found - tsan) + extra, deps)
            if tsan:
                self.add(n + "_concurrency", "tests", folder, sorted(tsan) + extra,
                         (a["CONCURRENCY_DEPS"] or a["DEPS"]) + ["orv_testing"])

    def visible(self, target, memo):
        """The targets whose headers `target` may include, itself first."""
        if target in memo:
            return memo[target]

        def passed_on(t, seen):
            if t in seen:
                return
            seen.add(t)
            for d, vis in self.deps.get(t, {}).items():
                if vis in ("PUBLIC", "INTERFACE"):
                    passed_on(d, seen)

        seen = {target}
        whole = self.kind.get(target) != "library"
        for d in self.deps.get(target, {}):
            if whole:
                self.closure(d, seen)
            else:
                passed_on(d, seen)
        memo[target] = seen
        return seen


    def closure(self, t, seen):
        """Adds `t` and everything it links, PUBLIC or PRIVATE."""
        if t in seen:
            return
        seen.add(t)
        for d in self.deps.get(t, {}):
            self.closure(d, seen)


def keywords(args, names, flags=()):
    out = {k: [] for k in names}
    key = None
    for a in args:
        if a in flags:
            out[a] = True
        elif a in names:
            key = a
        elif key:
            out[key].append(a)
    return out


# --- files and their owners --------------------------------------------------

def tree_files(root):
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard", "--", *MAPPED,
                             "scripts/engine_layers.txt", *OTHER_LISTS],
                            cwd=root, check=True, capture_output=True).stdout.decode("utf-8", "surrogateescape")
    return {p for p in listed.split("\0") if p and os.path.isfile(os.path.join(root, p))}


def tree_links(root):
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard", "--", *MAPPED],
                            cwd=root, check=True, capture_output=True).stdout.decode("utf-8", "surrogateescape")
    return {p for p in listed.split("\0") if p and os.path.islink(os.path.join(root, p))}


def test_code(path):
    """True for files only tests compile: tests, test fixtures, fuzz and bench programs."""
    return (path.endswith("_test.cc") or "/testing/" in path
            or path.startswith(("testing/", "test-sfu/", "fuzz/", "bench/"))
            or path.startswith(GENERATED))


def owners(targets, included):
    """Maps each file of the tree to the set of targets it belongs to.

    `included` maps each file to the files it includes. A header of no
    library of its own (no .cc of the same name beside it in a library) that
    only test code includes, or that configure_file writes, is part of the
    targets of the files that include it, as the compiler sees it.
    """
    owned = {}
    for t, srcs in targets.sources.items():
        for s in srcs:
            owned.setdefault(s, set()).add(t)
    by_folder = {}
    for s, ts in owned.items():
        if s.endswith(SOURCE_SUFFIXES) and not s.endswith("_test.cc"):
            by_folder.setdefault(posixpath.dirname(s), set()).update(ts)
    declared = {}
    for t, folder in targets.folder.items():
        if targets.kind[t] == "library":
            declared.setdefault(folder, set()).add(t)
    includers = {}
    for path, headers in included.items():
        for h in headers:
            includers.setdefault(h, set()).add(path)
    result = dict(owned)
    inlined = set()
    for path in sorted(set(included) | set(includers)):
        if path in result or not path.endswith(HEADER_SUFFIXES):
            continue
        real = path[len(GENERATED):] if path.startswith(GENERATED) else path
        stem = posixpath.splitext(real)[0]
        beside = set()
        for suffix in SOURCE_SUFFIXES:
            beside |= {t for t in owned.get(stem + suffix, ()) if targets.kind[t] == "library"}
        if beside:
            result[path] = beside
            continue
        users = includers.get(path, set())
        if path.startswith(GENERATED) or (users and all(test_code(u) for u in users)):
            inlined.add(path)
            continue
        folder = posixpath.dirname(real)
        while True:
            ts = by_folder.get(folder, set())
            libraries = {t for t in ts if targets.kind[t] == "library"} or declared.get(folder, set())
            if libraries or ts:
                result[path] = libraries or ts
                break
            if not folder:
                break
            folder = posixpath.dirname(folder)
    # A header that is part of its includers takes their targets, through
    # chains of such headers too.
    changed = True
    while changed:
        changed = False
        for h in inlined:
            ts = set()
            for u in includers.get(h, ()):
                ts |= result.get(u, set())
            if not ts <= result.get(h, set()):
                result[h] = result.get(h, set()) | ts
                changed = True
    return result, inlined


def resolve(root, files, generated, including, quote, name):
    """The repo path an include names, or None for a system or third-party header.

    The name is looked up on disk as the compiler looks it up, from the
    including file's folder (quotes only) and then from the repository root,
    and the file found is taken by its real path: a symbolic link, a `..`
    that climbs out of the tree and back, or an absolute path into the tree
    all name the file they reach.
    """
    real_root = os.path.realpath(root)
    folders = [os.path.dirname(os.path.join(real_root, including))] if quote == '"' else []
    folders.append(real_root)
    for folder in folders:
        # The system finds the same file through the links as realpath
        # does; only a name that reaches one is taken apart.
        if not os.path.isfile(os.path.join(folder, name)):
            continue
        full = os.path.realpath(os.path.join(folder, name))
        p = os.path.relpath(full, real_root).replace(os.sep, "/")
        if p.startswith("../") or p == "..":
            # Out of the tree: a system header, unless the name itself
            # climbed there.
            return OUTSIDE if name.startswith("..") or "/../" in name else None
        return p
    p = posixpath.normpath(name)
    if p in generated:
        return GENERATED + p
    return None


def logical_lines(text):
    """Yields (first line number, line) with each backslash-newline joined, as the preprocessor sees them."""
    number, pending, first = 0, "", None
    for raw in text.split("\n"):
        number += 1
        line = raw[:-1] if raw.endswith("\r") else raw
        if first is None:
            first = number
        if line.endswith("\\"):
            pending += line[:-1]
            continue
        yield first, pending + line
        pending, first = "", None
    if pending:
        yield first, pending


# The tokens that matter for finding directives, read from the text as
# written: a backslash-newline is dropped (outside raw strings, where the
# compiler keeps it), a comment becomes one space (so one that spans lines
# joins them, as the preprocessor joins them), string and character literals
# stay whole so that a comment mark inside one stays text, and after
# `#include` a header name is one token, whatever it holds.
TOKEN = re.compile(r"""
     (?P<splice>\\\n)
    |(?P<nl>\n)
    |(?P<block>/(?:\\\n)*\*.*?\*(?:\\\n)*/|/(?:\\\n)*\*.*\Z)
    |(?P<line>/(?:\\\n)*/(?:[^\\\n]|\\.)*)
    |(?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s"]{0,16})\(.*?(?:\)(?P=delim)"|\Z))
    |(?P<text>(?:u8|u|U|L)?(?:"(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?))
    |(?P<number>\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.]|\\\n)*)
    |(?P<word>(?:[A-Za-z_$\u0080-\U0010ffff]|\\\n)+)
    |(?P<other>[^\n\\/"'<A-Za-z0-9_.$\u0080-\U0010ffff]+|.)
""", re.S | re.X)
HEADER_NAME = re.compile(r'<[^>\n]*>?|"[^"\n]*"?')
OPENS_DIRECTIVE = re.compile(r"^\s*(?:#|%:)\s*(?:include_next|include|import)\s*$")
UNREADABLE_NAME = re.compile(r"""["'<>\\]|/\*|\*/|//|[^\x20-\x7e]""")
_parsed = {}


def directive_lines(text):
    """Yields (line number, line) for the text with splices and comments replaced as the preprocessor does."""
    out, line, current, pos, n = [], 1, 1, 0, len(text)
    while pos < n:
        if text[pos] in '<"' and OPENS_DIRECTIVE.match("".join(out)):
            m = HEADER_NAME.match(text, pos)
            out.append(m.group())
            pos = m.end()
            continue
        m = TOKEN.match(text, pos)
        kind, chunk, pos = m.lastgroup, m.group(), m.end()
        if kind == "nl":
            yield current, "".join(out)
            out, line = [], line + 1
            current = line
            continue
        line += chunk.count("\n")
        if kind in ("block", "line"):
            out.append(" ")
        elif kind == "raw":
            out.append(chunk.replace("\n", " "))
        elif kind != "splice":
            out.append(chunk.replace("\\\n", ""))
    yield current, "".join(out)


def includes(root, path):
    """Yields (line, quote, name) for each include: quote None and name the operand for an include through
    a macro, quote "?" for a header name the check cannot read as the compiler does."""
    with open(os.path.join(root, path), "rb") as f:
        data = f.read()
    if data not in _parsed:
        _parsed[data] = list(_read_includes(data.decode("utf-8", errors="surrogateescape")))
    yield from _parsed[data]


def _read_includes(text):
    text = text[1:] if text.startswith("\ufeff") else text
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    for number, line in directive_lines(text):
        m = DIRECTIVE.match(line)
        if not m:
            continue
        operand = m.group(1).strip()
        o = OPERAND.match(operand)
        if not o:
            yield number, None, operand
        elif UNREADABLE_NAME.search(operand[1:-1]) or len(operand) < 2 or \
                operand[-1] != {"<": ">", '"': '"'}[operand[0]]:
            yield number, "?", operand
        else:
            yield number, o.group(1), o.group(2)


# --- the engine's layer table ------------------------------------------------

def area_of(path):
    parts = path[len(ENGINE):].split("/")
    if parts == ["wiring.cc"]:
        return "wiring"
    if parts[0] == "room_logic":
        return "room_logic"
    if parts[0] == "hub":
        return "hub/" + parts[1] if len(parts) > 2 and parts[1] in ("room_records", "relay_session") else "hub"
    if len(parts) < 3:
        return "/".join(parts[:-1]) or parts[0]
    return parts[0] + "/" + parts[1]


def in_layers(path):
    """True for the engine files the layer order holds: not tests, not the fixtures."""
    return (path.startswith(ENGINE) and not path.endswith("_test.cc")
            and not path.startswith(ENGINE + "testing/"))


def read_table(path):
    layers, order, exceptions = [], [], {}
    section = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                continue
            if section == "layers":
                name, _, areas = line.partition(":")
                names = areas.split()
                layers.append((name.strip(), names))
                order.extend(names)
            elif section == "exceptions":
                edge, _, reason = line.partition("|")
                source, _, target = edge.partition("->")
                source, target, reason = source.strip(), target.strip(), reason.strip()
                if not source or not target or not reason:
                    sys.exit(f"{path}:{number}: an exception is 'file -> header | reason'")
                exceptions[(source, target)] = reason
            else:
                sys.exit(f"{path}:{number}: outside [layers] or [exceptions]")
    return layers, order, exceptions


def read_face(root, files):
    """The engine's face: {header or folder/: "window" | "tests"}, and what is wrong with the list."""
    face, failures, section = {}, [], None
    with open(os.path.join(root, FACE), encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                if section not in ("window", "tests"):
                    failures.append(f"{FACE}:{number}: [{section}] is neither [window] nor [tests]")
                continue
            header, _, purpose = line.partition("|")
            header = header.strip()
            if section not in ("window", "tests") or not header.startswith(ENGINE) or not purpose.strip():
                failures.append(f"{FACE}:{number}: a line is 'core/engine/<header> | what it is for', "
                                f"under [window] or [tests]")
                continue
            if header in face:
                failures.append(f"{FACE}:{number}: {header} is listed twice")
            gone = (not any(p.startswith(header) for p in files) if header.endswith("/")
                    else header not in files)
            if gone:
                failures.append(f"{FACE}:{number}: {header} is gone; drop it from the face")
            face[header] = section
    return face, failures


def face_tier(face, header):
    """The face's section offering `header`, or None when it is the engine's inside."""
    if header in face:
        return face[header]
    for entry, tier in face.items():
        if entry.endswith("/") and header.startswith(entry):
            return tier
    return None


def layer_library(layer):
    return {"top": "orv_engine", "room_logic": "orv_rooms"}.get(layer, f"orv_engine_{layer}")


def layer_folder(layer):
    return ENGINE.rstrip("/") if layer == "top" else ENGINE + layer


# --- the check ---------------------------------------------------------------

def check(root, listing=False, out=sys.stdout, err=sys.stderr):
    files = tree_files(root)
    targets = Targets(root, files)
    generated = targets.generated
    found, failures, resolved = {}, [], {}

    def read(path, template=False):
        found[path] = []
        for number, quote, name in includes(root, path):
            if quote is None:
                failures.append(f"{path}:{number}: includes through the macro {name!r}; name the header "
                                f"in quotes so the check can see where it goes")
                continue
            if quote == "?":
                failures.append(f"{path}:{number}: includes {name}, a header name with a quote, a bracket, "
                                f"a backslash, a comment mark or a byte of no printable character in it; "
                                f"name the header plainly")
                continue
            if name.startswith("/"):
                failures.append(f"{path}:{number}: includes {name} by an absolute path; name it from the "
                                f"repository root")
                continue
            if template and ("@" in name or "${" in name or ".." in name.split("/")):
                failures.append(f"{path}:{number}: includes {name}; a template names its headers from the "
                                f"repository root, with no variable and no '..'")
                continue
            # One check reads one tree: a name looked up once from a folder
            # reaches the same file every time.
            key = (os.path.dirname(path) if quote == '"' else None, name)
            if key not in resolved:
                resolved[key] = resolve(root, files, generated, path, quote, name)
            header = resolved[key]
            if header == OUTSIDE:
                failures.append(f"{path}:{number}: includes {name}, which climbs out of the tree")
            elif header is not None and not header.startswith((GENERATED,) + CODE_FOLDERS):
                failures.append(f"{path}:{number}: includes {header}, which stands outside the code's folders")
            elif header is not None and not header.startswith(GENERATED) and header not in files:
                failures.append(f"{path}:{number}: includes {name}, which git does not track")
            elif header is not None and not header.endswith(SOURCE_SUFFIXES + HEADER_SUFFIXES):
                failures.append(f"{path}:{number}: includes {header}, which is no C or C++ file by its name")
            elif header is not None:
                found[path].append((number, header))

    for path in sorted(files):
        if path.startswith(MAPPED) and path.endswith(SOURCE_SUFFIXES + HEADER_SUFFIXES):
            read(path)
    # A generated header's template is read as the header: its includes are
    # those of the files including the header, judged by the writer's folder.
    for written, template in sorted(targets.templates.items()):
        if template in files:
            read(template, template=True)
    owner, inlined = owners(targets, {p: [h for _, h in hs] for p, hs in found.items()})
    for written, template in targets.templates.items():
        if template in found:
            writer = generated[written]
            owner[template] = owner.get(GENERATED + written) or {t for t, f in targets.folder.items() if f == writer}
    failures.extend(targets.problems)
    for link in sorted(tree_links(root)):
        failures.append(f"{link}: a symbolic link; the compiler and the check could find different files "
                        f"through it")
    for t, srcs in sorted(targets.sources.items()):
        for src in sorted(srcs):
            if not src.endswith(SOURCE_SUFFIXES + HEADER_SUFFIXES):
                failures.append(f"{src}: built into {t}, but the check reads no file of its kind")
            elif targets.kind[t] != "tests" and src.endswith("_test.cc"):
                failures.append(f"{src}: a test built into the {targets.kind[t]} {t}; tests build into test binaries")
        # A target of test code holds nothing else: test fixtures compiled
        # beside the code would reach its batch-mates, and through them
        # the program.
        built = [src for src in srcs if src.endswith(SOURCE_SUFFIXES)]
        fixtures = sorted(src for src in built if test_code(src) and not src.endswith("_test.cc"))
        if targets.kind[t] != "tests" and fixtures and len(fixtures) < len(built):
            failures.append(f"{fixtures[0]}: test code built into the {targets.kind[t]} {t} beside code that is "
                            f"not; test code builds into a target of its own")
        if targets.folder[t].startswith("core/"):
            for d in sorted(targets.deps.get(t, {})):
                if targets.folder.get(d, "").startswith("desktop/"):
                    failures.append(f"{targets.folder[t]}/CMakeLists.txt: {t} links {d}; core/ stands below "
                                    f"the desktop")
    layers, order, exceptions = read_table(os.path.join(root, "scripts", "engine_layers.txt"))
    rank = {area: i for i, area in enumerate(order)}
    layer_of = {area: name for name, areas in layers for area in areas}
    face, face_failures = read_face(root, files)
    failures.extend(face_failures)
    used_by_window = set()
    memo = {}
    edges, target_edges, area_edges, back = [], set(), set(), set()

    for path in sorted(found):
        if not path.startswith(INCLUDERS):
            continue
        mine = owner.get(path)
        if not mine:
            if path.startswith(CHECKED) or path.endswith(SOURCE_SUFFIXES):
                failures.append(f"{path}: built into no target of the CMake lists")
            continue
        for number, header in found.get(path, ()):
            shown = header[len(GENERATED):] if header.startswith(GENERATED) else header
            theirs = owner.get(header)
            excepted = (path, shown) in exceptions
            if test_code(shown) and not test_code(path) and path not in inlined and not header.startswith(GENERATED):
                failures.append(f"{path}:{number}: includes {shown}, which is test code")
            if header.startswith(GENERATED):
                writer = generated.get(shown, "")
                if not path.startswith(writer + "/"):
                    failures.append(f"{path}:{number}: includes the generated {shown}, which {writer}/CMakeLists.txt "
                                    f"writes for {writer}/ alone")
            if "/internal/" in shown:
                owner_folder = shown.split("/internal/", 1)[0]
                if not path.startswith(owner_folder + "/") and not (test_code(path) and not shown.startswith(ENGINE)):
                    failures.append(f"{path}:{number}: includes {shown}, which is inside {owner_folder}/ "
                                    f"(an internal/ header is for its own folder alone)")
            if shown.startswith(ENGINE) and not path.startswith(ENGINE):
                tier = face_tier(face, shown)
                if tier is None:
                    failures.append(f"{path}:{number}: includes {shown}, which is not on the engine's face "
                                    f"({FACE}); use what the face offers, or put the header on it with what it is for")
                elif tier == "tests" and not test_code(path):
                    failures.append(f"{path}:{number}: includes {shown}, which the engine's face offers to benches, "
                                    f"fuzz targets and tests alone ({FACE} [tests])")
                elif tier == "window" and not test_code(path):
                    used_by_window.add(shown)
            if in_layers(path) and in_layers(shown):
                a, b = area_of(path), area_of(shown)
                if a != b:
                    area_edges.add((a, b))
                    edges.append(("area", path, shown, a, b))
                    for area, p in ((a, path), (b, shown)):
                        if area not in rank:
                            failures.append(f"{p}: area {area} stands in no layer of scripts/engine_layers.txt")
                    if a in rank and b in rank and rank[b] > rank[a]:
                        back.add((path, shown))
                        if not excepted:
                            failures.append(f"{path}:{number}: includes {shown}: {a} may not include {b}, "
                                            f"which stands above it")
            if not theirs:
                if shown.startswith(CHECKED):
                    failures.append(f"{path}:{number}: includes {shown}, which no target of the CMake lists holds")
                continue
            for t in sorted(mine):
                if t in theirs:
                    continue
                seen = targets.visible(t, memo)
                hit = sorted(theirs & seen)
                target = hit[0] if hit else sorted(theirs)[0]
                target_edges.add((t, target))
                edges.append(("target", path, shown, t, target))
                if not hit and not excepted:
                    failures.append(f"{path}:{number}: includes {shown}: {t} does not depend on "
                                    f"{' or '.join(sorted(theirs))}")

    for name, areas in layers:
        library = layer_library(name)
        for s in sorted(targets.sources.get(library, ())):
            if not s.startswith(ENGINE) or layer_of.get(area_of(s)) != name:
                failures.append(f"{s}: built into {library}, the {name} layer's library, but it stands "
                                f"in the {layer_of.get(area_of(s)) if s.startswith(ENGINE) else 'no'} layer")
    for t, kind in sorted(targets.kind.items()):
        folder = targets.folder[t]
        if kind != "tests" or not folder.startswith(ENGINE):
            continue
        for s in sorted(targets.sources[t]):
            if not s.startswith(folder + "/"):
                failures.append(f"{s}: a test built into {t}, whose folder is {folder}/, "
                                f"but the test stands in {posixpath.dirname(s)}/")
    for header in sorted(h for h, tier in face.items() if tier == "window" and h not in used_by_window):
        failures.append(f"{FACE}: {header} stands in [window], but no code of the window includes it; "
                        f"move it to [tests] or drop it")
    for edge in sorted(set(exceptions) - back):
        failures.append(f"{edge[0]} -> {edge[1]}: listed as an exception but no longer there; drop it")

    mutual_targets = sorted((a, b) for a, b in target_edges if a < b and (b, a) in target_edges)
    mutual_areas = sorted((a, b) for a, b in area_edges if a < b and (b, a) in area_edges)
    if listing:
        for kind, source, header, a, b in sorted(set(edges)):
            print(f"{kind} {a} -> {b}  {source} -> {header}", file=out)
    for line in failures:
        print(line, file=err)
    crossing = len({(e[1], e[2]) for e in edges if e[0] == "target"})
    engine_includes = len({(e[1], e[2]) for e in edges if e[0] == "area"})
    libraries = {(a, b) for a, b in target_edges if targets.kind.get(a) == "library"}
    print(f"layers: {len(files)} files in {len(targets.kind)} targets; {crossing} includes across "
          f"targets ({len(target_edges)} target edges, {len(libraries)} of them between libraries; "
          f"{len(mutual_targets)} mutual pairs); engine: {engine_includes} includes between areas "
          f"({len(area_edges)} area edges), {len(back)} running back up (each a listed exception), "
          f"{len(mutual_areas)} mutual pairs" + ("" if not failures else f"; {len(failures)} problem(s)"),
          file=out)
    for a, b in mutual_targets + mutual_areas:
        print(f"  mutual: {a} <-> {b}", file=out)
    return failures


# --- the self-test -----------------------------------------------------------

# Each probe makes one edit to a copy of the tree and names a piece of the
# message the check must fail with. The paths are of today's tree; a probe
# whose file is gone fails the self-test, so the probes move with the tree.
GROUPS_FILE = "core/engine/groups/group_engine/group_list.cc"
UP = "core/engine/conversations/servers/membership.h"
WINDOW_FILE = "desktop/commands/rooms/messages.cc"
ROWS = "core/engine/state/rooms/pending_posts.h"
PROBES = [
    ("a quoted relative path up (\"../x.h\")", GROUPS_FILE,
     '#include "../../conversations/servers/membership.h"',
     "groups/group_engine may not include conversations/servers"),
    ("the same, seen by the target wall", GROUPS_FILE,
     '#include "../../conversations/servers/membership.h"',
     "orv_engine_groups does not depend on orv_engine_conversations"),
    ("'..' inside a rooted path", GROUPS_FILE,
     '#include "core/engine/groups/../conversations/servers/membership.h"',
     "orv_engine_groups does not depend on orv_engine_conversations"),
    ("'./' before a rooted path", GROUPS_FILE,
     '#include "./core/engine/conversations/servers/membership.h"',
     "orv_engine_groups does not depend on orv_engine_conversations"),
    ("angle brackets", GROUPS_FILE,
     "#include <core/engine/conversations/servers/membership.h>",
     "orv_engine_groups does not depend on orv_engine_conversations"),
    ("a plain upward include", GROUPS_FILE, f'#include "{UP}"',
     "groups/group_engine may not include conversations/servers, which stands above it"),
    ("a hub seam including the top layer", "core/engine/hub/seams/seams.h",
     '#include "core/engine/sessions/inbox/mailbox.h"',
     "orv_engine_hub does not depend on orv_engine_sessions"),
    ("sideways to a later area of the same layer", "core/engine/state/account_state/account_state_ops.cc",
     '#include "core/engine/state/trust/trust_ops.h"',
     "state/account_state may not include state/trust"),
    ("the pure room library reaching into the hub", "core/engine/room_logic/fold.cc",
     '#include "core/engine/hub/engine.h"', "orv_rooms does not depend on orv_engine_hub"),
    ("core/ below the engine including an engine header", "core/servers/derive.h",
     '#include "core/engine/groups/group_engine/group_stream.h"',
     "orv_servers does not depend on orv_engine_groups"),
    ("a header of a dependency's private dependency", "core/engine/state/sync/sync.cc",
     '#include "core/relay/http_client.h"', "orv_engine_state does not depend on orv_relay_http"),
    ("the engine including the desktop", "core/engine/hub/engine.cc",
     '#include "desktop/state/loop_slot.h"', "orv_engine_hub does not depend on"),
    ("the test relay including the engine", "test-relay/routes.cc",
     '#include "core/engine/hub/engine.h"', "orv_test_relay does not depend on orv_engine_hub"),
    # Spellings the compiler reads as an include though a line-by-line
    # reading does not.
    ("an include through a macro", GROUPS_FILE,
     f'#define ORV_UP "{UP}"\n#include ORV_UP', "includes through the macro 'ORV_UP'"),
    ("an include split by a backslash-newline", GROUPS_FILE, f'#include \\\n"{UP}"',
     "groups/group_engine may not include conversations/servers"),
    ("a comment between '#' and 'include'", GROUPS_FILE, f'#/* up */include "{UP}"',
     "groups/group_engine may not include conversations/servers"),
    ("the digraph '%:' for '#'", GROUPS_FILE, f'%:include "{UP}"',
     "groups/group_engine may not include conversations/servers"),
    ("an absolute path into the tree", GROUPS_FILE, '#include "{root}/' + UP + '"', "by an absolute path"),
    ("a path that climbs out of the tree and back in", GROUPS_FILE, '#include "../../../../../{name}/' + UP + '"',
     "groups/group_engine may not include conversations/servers"),
    # The desktop's generated headers are the desktop's alone.
    ("the room logic including the desktop's generated version", "core/engine/room_logic/fold.cc",
     '#include "desktop/version.h"', "includes the generated desktop/version.h"),
    ("the hub including the desktop's generated relay pin", "core/engine/hub/engine.cc",
     '#include "desktop/config/pinned_relay_build.h"', "includes the generated desktop/config/pinned_relay_build.h"),
    # From outside, the engine is its face alone.
    ("the window including an engine internal/ header", WINDOW_FILE,
     '#include "core/engine/sessions/lifecycle/internal/lifecycle_util.h"', "which is not on the engine's face"),
    ("the window including the hub's seams", WINDOW_FILE,
     '#include "core/engine/hub/seams/seams.h"', "which is not on the engine's face"),
    ("the window including the kept-post rows", WINDOW_FILE,
     '#include "core/engine/state/rooms/pending_posts.h"', "which is not on the engine's face"),
    ("the window including an inner step offered to tests alone", WINDOW_FILE,
     '#include "core/engine/groups/group_engine/group_stream.h"', "offers to benches, fuzz targets and tests alone"),
    ("a bench including the engine's inside", "bench/dms/dms_bench.cc",
     '#include "core/engine/state/rooms/pending_posts.h"', "which is not on the engine's face"),
    ("a fuzz target including the hub's seams", "fuzz/rooms/fold_fuzzer.cc",
     '#include "core/engine/hub/seams/seams.h"', "which is not on the engine's face"),
    ("another area including an engine internal/ header", "core/engine/sessions/identities/identities.cc",
     '#include "core/engine/sessions/lifecycle/internal/lifecycle_util.h"',
     "an internal/ header is for its own folder alone"),
    ("a comment over two lines before the '#'", WINDOW_FILE, f'/* a note\n*/ #include "{ROWS}"',
     "which is not on the engine's face"),
    ("a byte order mark before the first include", WINDOW_FILE, f'\ufeff#include "{ROWS}"',
     "which is not on the engine's face"),
    ("comment marks inside the header name", WINDOW_FILE, f'#include "x/*/../../y*/../../../../{ROWS}"',
     "a header name with a quote, a bracket, a backslash"),
    ("a quote inside an angle-bracket name", WINDOW_FILE, f'#include <desktop/x"/../../{ROWS}>',
     "a header name with a quote, a bracket, a backslash"),
    ("a comment between '#' and 'include' before an angle-bracket name", WINDOW_FILE,
     f'#/**/include <x/**/y/../../{ROWS}>',
     "a header name with a quote, a bracket, a backslash, a comment mark or a byte of no printable character"),
    ("a raw string's look-alike prefix hiding an include", WINDOW_FILE,
     f'#define orv$R\nconst char* orv_text = orv$R"(";\n#include "{ROWS}"\n// )"',
     "which is not on the engine's face"),
    ("a backslash-newline inside a raw string hiding an include", WINDOW_FILE,
     f'const char* orv_text = R"(x)\\\n" /*)";\n#include "{ROWS}"\n// */',
     "which is not on the engine's face"),
    ("the test call server including the engine's inside", "test-sfu/test_sfu.cc", f'#include "{ROWS}"',
     "which is not on the engine's face"),
    ("a template naming its header through a variable", "desktop/version.h.in", '#include "@ORV_ROWS@"',
     "a template names its headers from the repository root, with no variable"),
    ("a generated header's template including the engine's inside", "desktop/version.h.in",
     f'#include "{ROWS}"', "desktop/version.h.in:1: includes core/engine/state/rooms/pending_posts.h, which is not "
     "on the engine's face"),
]
# Probes that first add a file or a symbolic link to the copy: (why, (kind,
# path, content or target), file, edit, expected message).
EXTRA_PROBES = [
    ("test code built into a layer library beside its code",
     ("file", "core/engine/state/sync/testing/probe.cc", '#include "core/engine/testing/damaged_rows.h"\n'),
     "core/engine/state/CMakeLists.txt", ("SOURCES account_state/", "SOURCES sync/testing/probe.cc account_state/"),
     "test code built into the library orv_engine_state beside code that is not"),
    ("an include through a symbolic link to a folder",
     ("link", "core/engine/groups/group_engine/up", "../../conversations/servers"),
     GROUPS_FILE, '#include "up/membership.h"', "groups/group_engine may not include conversations/servers"),
    ("the window through a symbolic link to the engine's inside",
     ("link", "desktop/commands/rooms/engine_rows", "../../../core/engine/state/rooms"),
     WINDOW_FILE, '#include "engine_rows/pending_posts.h"', "engine_rows: a symbolic link"),
    ("a header forwarding from outside the code's folders",
     ("file", "testdata/fwd.h", f'#include "{ROWS}"\n'),
     WINDOW_FILE, '#include "testdata/fwd.h"', "testdata/fwd.h, which stands outside the code's folders"),
    ("a forwarding file of an unusual header kind",
     ("file", "desktop/commands/rooms/fwd.ipp", f'#include "{ROWS}"\n'),
     WINDOW_FILE, '#include "desktop/commands/rooms/fwd.ipp"',
     "fwd.ipp:1: includes core/engine/state/rooms/pending_posts.h, which is not on the engine's face"),
    ("a forwarding file of a kind the check would not read",
     ("file", "desktop/commands/rooms/fwd.txt", f'#include "{ROWS}"\n'),
     WINDOW_FILE, '#include "desktop/commands/rooms/fwd.txt"', "which is no C or C++ file by its name"),
    ("the window through a header in a testing/ folder",
     ("file", "desktop/commands/rooms/testing/steps.h", f'#include "{ROWS}"\n'),
     WINDOW_FILE, '#include "desktop/commands/rooms/testing/steps.h"', "which is test code"),
    ("the window through a test helper of testing/",
     ("file", "testing/rows_fwd.h", f'#include "{ROWS}"\n'),
     "desktop/commands/rooms/messages_test.cc", '#include "testing/rows_fwd.h"',
     "testing/rows_fwd.h:1: includes core/engine/state/rooms/pending_posts.h, which is not on the engine's face"),
    ("a bench source no target lists",
     ("file", "bench/dms/rows.cc", f'#include "{ROWS}"\n'),
     "bench/dms/dms_bench.cc", "", "bench/dms/rows.cc: built into no target"),
]
# Probes that edit a CMake list: (why, file, text to replace, replacement, expected message).
LIST_PROBES = [
    ("an area's tests moved into a lower layer's test binary", "core/engine/hub/CMakeLists.txt",
     "orv_tests(NAME orv_engine_hub_tests RECURSE",
     "orv_tests(NAME orv_engine_hub_tests RECURSE DIRS . ../state/trust",
     "a test built into orv_engine_hub_tests, whose folder is core/engine/hub/"),
    ("an area's source moved into a lower layer's library", "core/engine/hub/CMakeLists.txt",
     "SOURCES engine.cc", "SOURCES ../state/trust/trust_ops.cc engine.cc",
     "built into orv_engine_hub, the hub layer's library, but it stands in the state layer"),
    ("the face listing a header that is gone", FACE, "core/engine/hub/probe.h ", "core/engine/hub/probe_gone.h ",
     "core/engine/hub/probe_gone.h is gone; drop it from the face"),
    ("a library's extra include folder", "desktop/commands/rooms/CMakeLists.txt", "PRIVATE_DEPS orv_desktop_commands_mod orv_engine)",
     "PRIVATE_DEPS orv_desktop_commands_mod orv_engine)\n"
     "target_include_directories(orv_desktop_commands_rooms PRIVATE ${PROJECT_SOURCE_DIR}/core/engine/state/rooms)",
     "the include folders are the repository root and the generated folder alone"),
    ("a header forced in by a compiler option", "desktop/commands/rooms/CMakeLists.txt",
     "PRIVATE_DEPS orv_desktop_commands_mod orv_engine)",
     "PRIVATE_DEPS orv_desktop_commands_mod orv_engine)\n"
     "target_compile_options(orv_desktop_commands_rooms PRIVATE -include ${PROJECT_SOURCE_DIR}/" + ROWS + ")",
     "adds an include folder or a forced header"),
    ("a precompiled header", "desktop/commands/rooms/CMakeLists.txt",
     "PRIVATE_DEPS orv_desktop_commands_mod orv_engine)",
     "PRIVATE_DEPS orv_desktop_commands_mod orv_engine)\n"
     "target_precompile_headers(orv_desktop_commands_rooms PRIVATE ${PROJECT_SOURCE_DIR}/" + ROWS + ")",
     "target_precompile_headers(): not read by the layer check"),
    ("an engine header copied into the generated folder", "desktop/CMakeLists.txt",
     "configure_file(version.h.in", "configure_file(${PROJECT_SOURCE_DIR}/" + ROWS + " "
     "${PROJECT_BINARY_DIR}/generated/desktop/rows.h COPYONLY)\nconfigure_file(version.h.in",
     "a generated header of desktop/ is written from its own template"),
    ("the engine linking the desktop", "core/engine/hub/CMakeLists.txt", "orv_library(NAME orv_engine_hub",
     "target_link_libraries(orv_engine_hub PRIVATE orv_desktop_state)\norv_library(NAME orv_engine_hub",
     "orv_engine_hub links orv_desktop_state; core/ stands below the desktop"),
    ("a test built into a library", "core/engine/hub/CMakeLists.txt",
     "SOURCES engine.cc", "SOURCES engine_test.cc engine.cc", "a test built into the library orv_engine_hub"),
    ("a source of a kind the check would not read", "core/engine/hub/CMakeLists.txt",
     "SOURCES engine.cc", "SOURCES rows.S engine.cc", "core/engine/hub/rows.S: built into orv_engine_hub, "
     "but the check reads no file of its kind"),
    ("an include folder set inside a list's function", "desktop/commands/rooms/CMakeLists.txt",
     "orv_library(NAME orv_desktop_commands_rooms",
     "function(orv_rows t)\n  target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../../../core/engine)\n"
     "endfunction()\norv_library(NAME orv_desktop_commands_rooms",
     "desktop/commands/rooms/CMakeLists.txt: target_include_directories(): names"),
    ("an include folder after a bracket comment", "desktop/commands/rooms/CMakeLists.txt",
     "orv_library(NAME orv_desktop_commands_rooms",
     "#[=[ a note ]]\n]=]\ntarget_include_directories(orv_desktop_commands_rooms PRIVATE "
     "${PROJECT_SOURCE_DIR}/core/engine)\norv_library(NAME orv_desktop_commands_rooms",
     "the include folders are the repository root and the generated folder alone"),
    ("an include folder set as a target property", "desktop/commands/rooms/CMakeLists.txt",
     "PRIVATE_DEPS orv_desktop_commands_mod orv_engine)",
     "PRIVATE_DEPS orv_desktop_commands_mod orv_engine)\nset_property(TARGET orv_desktop_commands_rooms APPEND "
     "PROPERTY INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/core/engine)",
     "sets INCLUDE_DIRECTORIES, which the layer check does not read"),
    ("the compiler flags set by a list", "desktop/commands/rooms/CMakeLists.txt",
     "orv_library(NAME orv_desktop_commands_rooms",
     'set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} -O2")\norv_library(NAME orv_desktop_commands_rooms',
     "sets CMAKE_CXX_FLAGS, which the layer check does not read"),
    ("a header forced in through the preprocessor's own option", "desktop/commands/rooms/CMakeLists.txt",
     "PRIVATE_DEPS orv_desktop_commands_mod orv_engine)",
     "PRIVATE_DEPS orv_desktop_commands_mod orv_engine)\n"
     "target_compile_options(orv_desktop_commands_rooms PRIVATE -Wp,-include,${PROJECT_SOURCE_DIR}/" + ROWS + ")",
     "adds an include folder or a forced header"),
    ("an option put together where the check cannot follow", "desktop/commands/rooms/CMakeLists.txt",
     "PRIVATE_DEPS orv_desktop_commands_mod orv_engine)",
     'PRIVATE_DEPS orv_desktop_commands_mod orv_engine)\nstring(CONCAT orv_flag "-" "I" "${PROJECT_SOURCE_DIR}/core")\n'
     "target_compile_options(orv_desktop_commands_rooms PRIVATE ${orv_flag})",
     "names a variable the check cannot follow"),
    ("a list included from outside cmake/", "desktop/commands/rooms/CMakeLists.txt",
     "orv_library(NAME orv_desktop_commands_rooms",
     "include(${CMAKE_CURRENT_SOURCE_DIR}/extra.cmake)\norv_library(NAME orv_desktop_commands_rooms",
     "a list includes the project's cmake/ helpers alone"),
    ("a folder added from outside the code", "desktop/commands/rooms/CMakeLists.txt",
     "orv_library(NAME orv_desktop_commands_rooms",
     "add_subdirectory(${PROJECT_SOURCE_DIR}/scripts/rows rows)\norv_library(NAME orv_desktop_commands_rooms",
     "outside the folder's own subfolders"),
    ("a command copying into the generated folder", "desktop/commands/rooms/CMakeLists.txt",
     "orv_library(NAME orv_desktop_commands_rooms",
     "execute_process(COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/" + ROWS +
     " ${PROJECT_BINARY_DIR}/generated/desktop/commands/rooms/rows.h)\norv_library(NAME orv_desktop_commands_rooms",
     "writes into the generated folder"),
    ("a source the build writes", "desktop/commands/rooms/CMakeLists.txt", "SOURCES summaries.cc",
     "SOURCES ${CMAKE_CURRENT_BINARY_DIR}/rows.cc summaries.cc", "is a source the build writes"),
    ("a source outside the code's folders", "desktop/commands/rooms/CMakeLists.txt", "SOURCES summaries.cc",
     "SOURCES ${PROJECT_SOURCE_DIR}/scripts/rows.cc summaries.cc", "is a source outside the code's folders"),
    ("a test built into the program", "desktop/CMakeLists.txt", "add_executable(orvane main.cc)",
     "add_executable(orvane main.cc state/state_test.cc)", "a test built into the executable orvane"),
    ("a test folder named by a pattern", "core/engine/hub/CMakeLists.txt",
     "orv_tests(NAME orv_engine_hub_tests RECURSE",
     "orv_tests(NAME orv_engine_hub_tests RECURSE DIRS . ../s*/trust", "name the folder plainly"),
    ("the face offering the window a header it no longer uses", FACE,
     "\n[window]\n", "\n[window]\ncore/engine/state/rooms/pending_posts.h | kept posts\n",
     "core/engine/state/rooms/pending_posts.h stands in [window], but no code of the window includes it"),
]


# Forms a developer may well write, each of which the check must take
# without a complaint: (why, file, text to replace or None, replacement,
# lines put first).
ACCEPTED = [
    ("sources gathered with list(APPEND)", "desktop/commands/rooms/CMakeLists.txt", "SOURCES summaries.cc messages.cc",
     "SOURCES ${orv_rooms_sources}", "set(orv_rooms_sources summaries.cc)\nlist(APPEND orv_rooms_sources messages.cc)"),
    ("a bracket argument holding '#'", "desktop/commands/rooms/CMakeLists.txt", None, None,
     "message(STATUS [[rooms: see #12]])"),
    ("an executable's platform keyword", "desktop/CMakeLists.txt", "add_executable(orvane main.cc)",
     "add_executable(orvane WIN32 main.cc)", None),
    ("comment marks and quotes in literals and comments", WINDOW_FILE, None, None,
     'static const char* orv_a = "/*"; static const int orv_b = 1\'000\'000; static const char orv_c = \'"\';\n'
     "// it's a note with \"quotes\" and <brackets>\n"
     'static const char* orv_d = R"json({"a": "/*", "b": \'c\'})json";\n'
     'static const char* orv_e = R"(\n#include "core/engine/hub/seams/seams.h"\n)";'),
]


def copy_tree(dest):
    for path in tree_files(ROOT) | {"scripts/layers.py"}:
        target = os.path.join(dest, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(ROOT, path), target)
    subprocess.run(["git", "init", "-q"], cwd=dest, check=True)


def self_test():
    """Runs the check on a copy of the tree, clean and with each probe; 0 when every probe is refused."""
    import io
    problems = 0
    with tempfile.TemporaryDirectory(prefix="layers-self-test-") as dest:
        copy_tree(dest)
        # What the unedited tree already fails is the plain check's to
        # report; each probe must add the failure it names.
        clean = set(check(dest, out=io.StringIO(), err=io.StringIO()))
        cases = ([(why, path, None, edit, expected, None) for why, path, edit, expected in PROBES]
                 + [(why, path, old, new, expected, None) for why, path, old, new, expected in LIST_PROBES]
                 + [(why, path, *(edit if isinstance(edit, tuple) else (None, edit)), expected, extra)
                    for why, extra, path, edit, expected in EXTRA_PROBES])
        for why, path, old, new, expected, link in cases:
            new = new.replace("{root}", os.path.realpath(dest)).replace("{name}", os.path.basename(dest))
            full = os.path.join(dest, path)
            if not os.path.isfile(full):
                print(f"FAIL  {why}: {path} is gone; move the probe with the tree")
                problems += 1
                continue
            with open(full, encoding="utf-8") as f:
                before = f.read()
            if old is None:
                edited = new + "\n" + before
            elif old in before:
                edited = before.replace(old, new, 1)
            else:
                print(f"FAIL  {why}: {path} no longer holds {old!r}; move the probe with the tree")
                problems += 1
                continue
            if link:
                made = os.path.join(dest, link[1])
                os.makedirs(os.path.dirname(made), exist_ok=True)
                if link[0] == "link":
                    os.symlink(link[2], made)
                else:
                    with open(made, "w", encoding="utf-8") as f:
                        f.write(link[2])
            with open(full, "w", encoding="utf-8") as f:
                f.write(edited)
            found = check(dest, out=io.StringIO(), err=io.StringIO())
            with open(full, "w", encoding="utf-8") as f:
                f.write(before)
            if link:
                os.remove(os.path.join(dest, link[1]))
            hit = [line for line in found if expected in line and line not in clean]
            if hit:
                print(f"refused  {why}: {hit[0]}")
            else:
                print(f"FAIL  {why}: not refused as expected ({expected!r}); the check said {found}")
                problems += 1
        for why, path, old, new, first in ACCEPTED:
            full = os.path.join(dest, path)
            with open(full, encoding="utf-8") as f:
                before = f.read()
            if old is not None and old not in before:
                print(f"FAIL  {why}: {path} no longer holds {old!r}; move the case with the tree")
                problems += 1
                continue
            edited = before if old is None else before.replace(old, new, 1)
            with open(full, "w", encoding="utf-8") as f:
                f.write(edited if first is None else first + "\n" + edited)
            found = [line for line in check(dest, out=io.StringIO(), err=io.StringIO()) if line not in clean]
            with open(full, "w", encoding="utf-8") as f:
                f.write(before)
            if found:
                print(f"FAIL  {why}: refused, though it is sound: {found}")
                problems += 1
            else:
                print(f"taken    {why}")
    print(f"layers self-test: {len(cases) + len(ACCEPTED) - problems} passed, {problems} failed")
    return 1 if problems else 0


def main():
    if "--self-test" in sys.argv:
        return self_test()
    return 1 if check(ROOT, listing="--list" in sys.argv) else 0


if __name__ == "__main__":
    sys.exit(main())
