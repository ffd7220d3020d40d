#!/usr/bin/env bash
# Writes THIRD-PARTY-NOTICES.txt for norvane.exe: for every library linked
# into it statically, its name, version, copyright lines and the full text of
# its licences, taken from the debian/copyright file that build-deps.sh keeps
# for each source package (PREFIX/share/notices/SOURCE.copyright, versions
# from PREFIX/versions.txt), and for the mingw-w64 runtime that every mingw
# program carries, from the installed mingw-w64 package's copyright file.
# Licences a copyright file names by their Debian path
# (/usr/share/common-licenses/NAME) are written out in full at the end.
#
# Works offline and quickly; the same inputs give the same bytes. Fails with
# a message naming the library when one has no notice, and when PREFIX/lib
# holds an archive the table below does not know.
#
# Usage: scripts/notices.sh PREFIX OUT
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 PREFIX OUT" >&2
  exit 2
fi
prefix=$1
out=$2
mingw_doc=/usr/share/doc/mingw-w64-x86-64-dev/copyright
mingw_version=$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev 2>/dev/null || true)
gcc_version=$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix-runtime 2>/dev/null || true)
if [ -z "$mingw_version" ] || [ -z "$gcc_version" ] || [ ! -f "$mingw_doc" ]; then
  echo "notices: the mingw-w64 packages are not installed (mingw-w64-x86-64-dev," \
    "gcc-mingw-w64-x86-64-posix-runtime); run scripts/install-packages.sh" >&2
  exit 1
fi

tmp=$(mktemp "$out.XXXXXX")
trap 'rm -f "$tmp"' EXIT
python3 - "$prefix" "$tmp" "$mingw_doc" "$mingw_version" "$gcc_version" <<'PY'
import os, re, sys

prefix, out, mingw_doc, mingw_version, gcc_version = sys.argv[1:6]

# The libraries norvane.exe links, in the order build-deps.sh builds them:
# Debian source package, name shown, archives it installs into PREFIX/lib,
# and, where the package holds more than the library, the folders build-deps.sh
# builds the library from (the paragraphs for "*" and for those folders are
# the library's terms; the tools' and plug-ins' are not).
LIBRARIES = [
    ("zlib", "zlib", ["libz.a"], None),
    ("libjpeg-turbo", "libjpeg-turbo", ["libjpeg.a"], None),
    ("libpng1.6", "libpng", ["libpng16.a", "libpng.a"], None),
    ("giflib", "giflib", ["libgif.a"], None),
    ("xz-utils", "liblzma (XZ Utils)", ["liblzma.a"], ("src/liblzma/", "src/common/")),
    ("libzstd", "zstd", ["libzstd.a"], ("lib/",)),
    ("libwebp", "libwebp", ["libwebp.a", "libwebpdemux.a", "libwebpdecoder.a", "libwebpmux.a"], None),
    ("tiff", "libtiff", ["libtiff.a"], None),
    ("lcms2", "Little CMS (lcms2)", ["liblcms2.a"], ("src/", "include/")),
    ("dav1d", "dav1d", ["libdav1d.a"], None),
    ("pugixml", "pugixml", ["libpugixml.a"], None),
]
# Archives of the prefix that only the tests link.
TEST_ONLY = {"libgtest.a", "libgtest_main.a", "libgmock.a", "libgmock_main.a"}
# Folders of a source package whose files never end up in the library.
NOT_LINKED = ("debian/", "contrib/", "fuzz/", "java/", "doc/", "examples/", "test/", "tests/")

def fail(msg):
    sys.stderr.write("notices: " + msg + "\n")
    sys.exit(1)

def upstream(version):
    """1:1.2.13.dfsg-1 -> 1.2.13: no epoch, Debian revision or repack suffix."""
    v = version.split(":", 1)[-1]
    if "-" in v:
        v = v.rsplit("-", 1)[0]
    return re.sub(r"[.+~](dfsg|ds)\d*$", "", v)

def paragraphs(text):
    """DEP-5 paragraphs as ordered lists of (field, first line, continuation lines)."""
    result = []
    for block in re.split(r"\n[ \t]*\n", text.strip("\n")):
        fields = []
        for line in block.split("\n"):
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and fields:
                fields[-1][2].append(line)
            elif ":" in line:
                name, value = line.split(":", 1)
                fields.append((name.strip().lower(), value.strip(), []))
        if fields:
            result.append(fields)
    return result

def field(par, name):
    for f in par:
        if f[0] == name:
            return f
    return None

def body(lines):
    """Continuation lines as text: one leading blank off, a lone '.' is an empty line."""
    text = []
    for line in lines:
        line = line.expandtabs(8)
        line = line[1:] if line.startswith(" ") else line
        text.append("" if line.strip() == "." else line.rstrip())
    while text and not text[-1]:
        text.pop()
    return text

def licence_names(expr):
    names = []
    for token in re.split(r"[\s,()]+", expr):
        if token and token.lower() not in ("or", "and", "with", "exception"):
            names.append(token)
    return names

def from_copyright(path, keep, label):
    """Copyright lines and licence texts of the paragraphs keep() accepts.
    A copyright file that is not machine-readable is returned whole."""
    text = open(path, encoding="utf-8", errors="replace").read()
    pars = paragraphs(text)
    if not pars or not (field(pars[0], "format") or field(pars[0], "format-specification")):
        return None, [("", [l.rstrip() for l in text.rstrip("\n").split("\n")])]
    texts = {}
    for par in pars:
        lic = field(par, "license")
        if lic and lic[2] and lic[1].lower() not in texts:
            texts[lic[1].lower()] = (lic[1], body(lic[2]))
    copyrights, wanted = [], []
    for par in pars[1:]:
        files = field(par, "files")
        if not files:
            continue
        patterns = (files[1] + " " + " ".join(files[2])).split()
        if not keep(patterns):
            continue
        cr = field(par, "copyright")
        if cr:
            for line in [cr[1]] + [l.strip() for l in cr[2]]:
                line = line.strip()
                if line and line != "." and line not in copyrights:
                    copyrights.append(line)
        lic = field(par, "license")
        if lic:
            for name in licence_names(lic[1]):
                if name.lower() not in [w.lower() for w in wanted]:
                    wanted.append(name)
    if not copyrights and not wanted:
        fail("%s: no part of %s describes the library" % (label, path))
    licences = []
    for name in wanted:
        if name.lower() not in texts:
            fail("%s: %s names the licence %s without its text" % (label, path, name))
        licences.append(texts[name.lower()])
    return copyrights, licences

def library_files(folders):
    if folders:
        return lambda patterns: any(p == "*" or p.startswith(folders) for p in patterns)
    return lambda patterns: any(not p.startswith(NOT_LINKED) for p in patterns)

versions = {}
vpath = os.path.join(prefix, "versions.txt")
if not os.path.isfile(vpath):
    fail("%s is missing; build the dependencies with scripts/build-deps.sh" % vpath)
for line in open(vpath, encoding="utf-8"):
    parts = line.split()
    if len(parts) == 2:
        versions[parts[0]] = parts[1]

known = set(TEST_ONLY)
for _, _, archives, _ in LIBRARIES:
    known.update(archives)
libdir = os.path.join(prefix, "lib")
for name in sorted(os.listdir(libdir)):
    if name.endswith(".a") and name not in known:
        fail("%s/%s has no entry in the notice table of scripts/notices.sh" % (libdir, name))

sections = []  # (title, lines about it, copyrights, licences)
for source, shown, archives, folders in LIBRARIES:
    path = os.path.join(prefix, "share", "notices", source + ".copyright")
    if source not in versions:
        fail("%s has no version in %s" % (shown, vpath))
    if not os.path.isfile(path):
        fail("%s has no notice: %s is missing (the dependencies were built before"
             " build-deps.sh kept the copyright files; run scripts/build-deps.sh)" % (shown, path))
    present = [a for a in archives if os.path.exists(os.path.join(libdir, a))]
    copyrights, licences = from_copyright(path, library_files(folders), shown)
    sections.append(("%s %s" % (shown, upstream(versions[source])),
                     ["Built from Debian's source package %s %s." % (source, versions[source]),
                      "Linked as: " + " ".join(present)],
                     copyrights, licences))

crt = lambda ps: any(p == "*" or p.startswith("mingw-w64-crt/") for p in ps)
pthreads = lambda ps: any(p.startswith("mingw-w64-libraries/winpthreads/")
                          and not p.startswith("mingw-w64-libraries/winpthreads/tests") for p in ps)
mingw = upstream(mingw_version)
for title, keep, what, linked in (
        ("mingw-w64 runtime (CRT) " + mingw, crt,
         "The start-up code and C runtime support of every mingw-w64 program.",
         "crt2.o libmingw32.a libmingwex.a libmoldname.a libmsvcrt.a"),
        ("winpthreads (mingw-w64) " + mingw, pthreads,
         "The POSIX threads library of mingw-w64, used by the C++ runtime.",
         "libwinpthread.a")):
    copyrights, licences = from_copyright(mingw_doc, keep, title)
    sections.append((title, [what, "From Debian's package mingw-w64-x86-64-dev %s." % mingw_version,
                             "Linked as: " + linked], copyrights, licences))

rule = "=" * 72
lines = [
    "Third-party software in Norvane",
    "",
    "norvane.exe contains the libraries below, linked into it statically. Each",
    "is listed with its version, its copyright lines and the full text of the",
    "licences it is distributed under, as recorded in the Debian package it was",
    "built from.",
    "",
    "The GCC runtime libraries (libstdc++ and libgcc, GCC %s) are also linked in;"
    % upstream(gcc_version),
    "they are under the GNU GPL version 3 with the GCC Runtime Library Exception",
    "version 3.1, which sets no conditions on programs compiled with GCC.",
    "",
    "Contents:",
]
lines += ["  " + s[0] for s in sections]
referenced = []
for title, about, copyrights, licences in sections:
    lines += ["", rule, title, rule] + about + [""]
    if copyrights is not None:
        lines += ["Copyright:"] + ["  " + c for c in copyrights] + [""]
    for name, text in licences:
        if name:
            lines += ["Licence: " + name, ""]
        lines += text + [""]
        for ref in re.findall(r"/usr/share/common-licenses/([A-Za-z0-9.+_-]+[A-Za-z0-9+])", "\n".join(text)):
            if ref not in referenced:
                referenced.append(ref)
if referenced:
    lines += ["", rule, "Licence texts referred to above", rule,
              "The notices above refer to these licences by the path Debian keeps them",
              "at (/usr/share/common-licenses/NAME); here is each one in full.", ""]
    for ref in referenced:
        path = os.path.join("/usr/share/common-licenses", ref)
        if not os.path.isfile(path):
            fail("the licence %s that a notice refers to is not installed" % path)
        lines += ["-" * 72, ref, "-" * 72, ""]
        lines += [l.rstrip() for l in open(path, encoding="utf-8").read().rstrip("\n").split("\n")] + [""]
while lines and not lines[-1]:
    lines.pop()
with open(out, "w", encoding="utf-8", newline="\n") as f:
    f.write("\n".join(lines) + "\n")
PY
chmod 644 "$tmp"
mv "$tmp" "$out"
trap - EXIT
