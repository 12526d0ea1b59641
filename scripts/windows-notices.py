#!/usr/bin/python3
"""Writes packaging/windows/THIRD-PARTY-NOTICES.txt: the licence texts of everything the static
qv-norvane.exe carries, taken from the source packages that scripts/windows-deps.sh builds from
(and, for the header-only and mingw parts, from the Debian packages the build uses).

    scripts/windows-notices.py <windows-deps.env> <output>
"""
import json
import pathlib
import sys

env = dict(line.split("=", 1) for line in pathlib.Path(sys.argv[1]).read_text().split("\n") if "=" in line)
out = []


def section(title, text):
    out.append("=" * 78 + "\n" + title + "\n" + "=" * 78 + "\n\n" + text.rstrip() + "\n\n")


def source_dir(key):
    base = pathlib.Path(env[key])
    return next(p for p in base.iterdir() if p.is_dir())


def version_of(key):
    return pathlib.Path(env[key]).name.split("_", 1)[1]


out.append(
    "QV Norvane for Windows is one program file that carries the libraries below, linked in\n"
    "statically. Their licences follow, in full. The program itself is free software under the\n"
    "GNU General Public License, version 3 or later (LICENSE.txt).\n\n"
    "Qt is used under the GNU Lesser General Public License, version 3. You may relink the program\n"
    "against another build of Qt: its complete source is public, and docs/windows.md in it says how\n"
    "to build it against a Qt of your choice. The GNU GPL version 3 that the LGPL refers to is\n"
    "LICENSE.txt.\n\n")

qt = source_dir("QV_WIN_QT_SRC")
section("Qt " + version_of("QV_WIN_QT_SRC") + " (qtbase: Qt Core, Qt Gui, Qt Widgets and the Windows platform plugin)\n"
        "GNU Lesser General Public License v3.0", (qt / "LICENSES" / "LGPL-3.0-only.txt").read_text())

# What of qtbase's src/3rdparty a static Windows build of Core, Gui and Widgets links in.
for name in ["zlib", "pcre2", "double-conversion", "freetype", "harfbuzz-ng", "libpng", "libjpeg", "md4c",
             "easing", "blake2", "sha3", "md4", "md5", "rfc6234", "sha1", "tinycbor", "pixman", "icc"]:
    folder = qt / "src" / "3rdparty" / name
    entries = json.loads((folder / "qt_attribution.json").read_text(), strict=False)
    for e in entries if isinstance(entries, list) else [entries]:
        title = "Qt bundled: " + e["Name"] + (" " + e["Version"] if e.get("Version") else "")
        text = e.get("License", "") + "\n\n" + e.get("Copyright", "").strip() + "\n"
        files = e.get("LicenseFile", "")
        for f in [files] if isinstance(files, str) else files:
            if f:
                text += "\n" + (folder / f).read_text(errors="replace")
        section(title, text)

openssl = source_dir("QV_WIN_OPENSSL_SRC")
section("OpenSSL " + version_of("QV_WIN_OPENSSL_SRC") + "\nApache License 2.0",
        (openssl / "LICENSE.txt").read_text())
curl = source_dir("QV_WIN_CURL_SRC")
section("curl (libcurl) " + version_of("QV_WIN_CURL_SRC") + "\ncurl licence", (curl / "COPYING").read_text())
httplib = source_dir("QV_WIN_HTTPLIB_SRC")
section("cpp-httplib " + version_of("QV_WIN_HTTPLIB_SRC") + "\nMIT licence", (httplib / "LICENSE").read_text())
section("zlib (Debian's libz-mingw-w64, linked into libcurl)\nzlib licence",
        pathlib.Path("/usr/share/doc/libz-mingw-w64/copyright").read_text())
section("JSON for Modern C++ (nlohmann-json)\nMIT licence",
        pathlib.Path("/usr/share/doc/nlohmann-json3-dev/copyright").read_text())
section("mingw-w64 runtime (including winpthreads)\n"
        "The GCC runtime libraries (libstdc++, libgcc) are covered by the GCC Runtime Library Exception\n"
        "and need no notice; the mingw-w64 runtime's terms follow.",
        pathlib.Path("/usr/share/doc/mingw-w64-x86-64-dev/copyright").read_text())

pathlib.Path(sys.argv[2]).write_text("".join(out))
