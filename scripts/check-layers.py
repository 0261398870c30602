#!/usr/bin/env python3
"""Checks that the folders of each library's sources use only the folders
below them, as the README's layout section states: every include of a source
under <library>/src/<folder>/, and of a public header whose source file is
there, must name a header of its own folder or of one it may use. A header is
placed by its path under src/ ("storage/sqlite.hpp"), or, for a library's
public header (wem/<library>/<name>.hpp), by the folder of the source file of
the same name. Files at the root of src/ are the top and may use every
folder; a public header defined there (or by no source file) is the
library's interface, whose declarations every folder may use, and so is a
header at the root of src/ that includes nothing of the folders or of the
top (the engine's engine_parts.hpp, which only names the engine's parts).

Usage: check-layers.py [project root]   (exit 1 and one line per include
that runs the wrong way, else 0)
"""
import pathlib
import re
import sys

# Per library: each folder of src/ and the folders it may use.
LAYERS = {
    "core": {
        "json": [],
        "util": [],
        "records": ["json", "util"],
        "views": ["json", "util", "records"],
    },
    "engine": {
        "common": [],
        "storage": ["common"],
        "reads": ["common", "storage"],
        "tables": ["common", "storage"],
        "scraping": ["common", "storage"],
    },
    "server": {
        "http": [],
        "settings": ["http"],
        "access": ["http", "settings"],
        "reads": ["http"],
        "ui": ["http", "settings", "access"],
        "app": ["http", "settings", "access", "reads", "ui"],
        "main": ["app"],  # the executable
    },
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_of(path, src):
    """The folder under `src` that holds `path`, or "" at the root."""
    parts = path.relative_to(src).parts
    return parts[0] if len(parts) > 1 else ""


def header_folders(library, src):
    """Public header name -> folder of the source file of that name."""
    folders = {}
    for source in src.rglob("*.cpp"):
        folder = folder_of(source, src)
        if folder:
            folders[f"wem/{library}/{source.stem}.hpp"] = folder
    return folders


def included_folder(include, src, folders, public, interface=frozenset()):
    """The folder an include names ("" for the top), or None for one that
    every folder may use."""
    first = include.split("/", 1)[0]
    if "/" in include and first in folders:
        return first
    if (src / include).is_file():
        return None if include in interface else ""
    return public.get(include)


def root_interface(src, folders, public):
    """Headers at the root of `src` that every folder may use: those that
    include no header of a folder or of the top."""
    found = set()
    for header in src.glob("*.hpp"):
        includes = INCLUDE.findall(header.read_text())
        if all(included_folder(i, src, folders, public) is None for i in includes):
            found.add(header.name)
    return frozenset(found)


def violations(root, library, folders):
    src = root / library / "src"
    public = header_folders(library, src)
    interface = root_interface(src, folders, public)
    include_dir = root / library / "include"
    found = []
    for path in sorted(src.rglob("*.[ch]pp")) + sorted(include_dir.rglob("*.hpp")):
        if path.is_relative_to(src):
            here = folder_of(path, src)
        else:
            here = public.get(path.relative_to(include_dir).as_posix(), "")
        if not here:
            continue
        if here not in folders:
            found.append(f"{path.relative_to(root)}: folder '{here}' has no place in the layers")
            continue
        allowed = {here, *folders[here]}
        for include in INCLUDE.findall(path.read_text()):
            there = included_folder(include, src, folders, public, interface)
            if there is not None and there not in allowed:
                found.append(f"{path.relative_to(root)}: includes {include} "
                             f"({there or 'the top'}), which {here} may not use")
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else __file__).resolve()
    if root.is_file():
        root = root.parent.parent
    found = [v for library, folders in LAYERS.items() for v in violations(root, library, folders)]
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
