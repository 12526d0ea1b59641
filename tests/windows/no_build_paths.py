#!/usr/bin/env python3
"""Fails when the program's file holds a path of the machine that built it.

On Windows such a path resolves from the root of the current drive, where any user may create
folders, so a library that looked there for its configuration, its certificates or its plugins
would take them from whoever made the folder first. Every folder given with --forbid is looked
for in the file's 8-bit and UTF-16 strings.

The one exception is the name of a source file below --sources, the folder of the libraries'
unpacked sources: curl and Qt put __FILE__ into a few diagnostic messages, a text that names
where a line of code was, not a folder anything is read from.

    no_build_paths.py PROGRAM --forbid /usr/ --forbid /etc/ssl ... [--sources FOLDER]
"""
import argparse
import re
import sys

TOKEN = re.compile(r"[^\s\"']*")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h")


def strings(data):
    """The runs of at least 4 printable ASCII characters, as 8-bit text and as UTF-16LE."""
    for match in re.finditer(rb"[\x20-\x7e\t]{4,}", data):
        yield match.group().decode("ascii")
    for match in re.finditer(rb"(?:[\x20-\x7e\t]\x00){4,}", data):
        yield match.group().decode("utf-16-le")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--forbid", action="append", required=True)
    parser.add_argument("--sources")
    args = parser.parse_args()
    with open(args.program, "rb") as f:
        data = f.read()
    texts = list(strings(data))
    if not texts:
        sys.exit(f"read no strings from {args.program}")
    sources = args.sources.rstrip("/") + "/" if args.sources else None
    found = set()
    forbidden = re.compile("|".join(re.escape(path) for path in args.forbid))
    for text in texts:
        for match in forbidden.finditer(text):
            token = TOKEN.match(text, match.start()).group()
            if sources and token.startswith(sources) and token.endswith(SOURCE_SUFFIXES):
                continue  # a source file named in a message
            found.add(f"{match.group()} in {text!r}")
    if found:
        print(f"{args.program} holds paths of the build machine:", file=sys.stderr)
        for line in sorted(found):
            print("  " + line, file=sys.stderr)
        sys.exit(1)
    print(f"no path of the build machine in {args.program} ({len(texts)} strings read)")


if __name__ == "__main__":
    main()
