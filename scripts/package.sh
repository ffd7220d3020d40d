#!/usr/bin/env bash
# Builds norvane.exe in Release and packs the download a Windows user runs:
# build/dist/Norvane-VERSION-win64.zip (VERSION from the file VERSION) holding
# norvane.exe stripped, README.txt (docs/readme-windows.txt with the keys of
# docs/keys.txt), LICENSE.txt (the maker's notice) and THIRD-PARTY-NOTICES.txt
# (scripts/notices.sh, from the libraries the build linked).
#
# Without an argument it configures build/win-release as scripts/test.sh
# configures build/win and builds the norvane target there. With BUILD_DIR it
# builds the norvane target of that configured Release tree instead.
# Prints the zip's path as its last line.
#
# Usage: scripts/package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-2}

bash scripts/install-packages.sh
version=$(head -n 1 VERSION | tr -d '[:space:]')
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "VERSION holds '$version', not MAJOR.MINOR.PATCH" >&2
  exit 1
fi

if [ $# -ge 1 ]; then
  build=$1
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "$build is not a configured build tree" >&2
    exit 1
  fi
else
  build=build/win-release
  prefix=$(bash scripts/build-deps.sh | tail -n 1)
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DNORVANE_DEPS_PREFIX="$prefix" -DGTest_DIR="$prefix/lib/cmake/GTest" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1; }
if [ "$(cache_value CMAKE_BUILD_TYPE)" != Release ]; then
  echo "$build is not a Release build; a download is made from one" >&2
  exit 1
fi
# The notices describe the libraries this tree links, so they come from its
# own dependency prefix.
prefix=$(cache_value NORVANE_DEPS_PREFIX)
if [ -z "$prefix" ]; then
  echo "$build names no NORVANE_DEPS_PREFIX" >&2
  exit 1
fi
cmake --build "$build" -j"$jobs" --target norvane

dist=$root/build/dist
zip=$dist/Norvane-$version-win64.zip
mkdir -p "$dist"
stage=$(mktemp -d "$dist/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT

x86_64-w64-mingw32-strip -o "$stage/norvane.exe" "$build/norvane.exe"
python3 - "$version" docs/readme-windows.txt docs/keys.txt "$stage/README.txt" <<'PY'
import sys
version, template, keys, out = sys.argv[1:5]
text = open(template, encoding="utf-8").read()
table = open(keys, encoding="utf-8").read().rstrip("\n")
for mark in ("@VERSION@", "@KEYS@"):
    if mark not in text:
        sys.exit("%s has no %s" % (template, mark))
text = text.replace("@VERSION@", version).replace("@KEYS@", table)
open(out, "w", encoding="utf-8", newline="\n").write(text)
PY
cat > "$stage/LICENSE.txt" <<EOF
Norvane $version
© 2026 Ombrefield

norvane.exe also contains third-party libraries, linked into it. Their
copyright notices and licences are in THIRD-PARTY-NOTICES.txt.
EOF
bash scripts/notices.sh "$prefix" "$stage/THIRD-PARTY-NOTICES.txt"

# The zip is written beside its final name and moved over it, so an
# interrupted run never leaves half a download.
python3 - "$zip.part" "$stage" <<'PY'
import os, sys, zipfile
out, stage = sys.argv[1:3]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for name in ("norvane.exe", "README.txt", "LICENSE.txt", "THIRD-PARTY-NOTICES.txt"):
        z.write(os.path.join(stage, name), name)
PY
mv "$zip.part" "$zip"
echo "$(du -k "$zip" | cut -f1) KiB: $(python3 -c 'import sys, zipfile; print(" ".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$zip")"
echo "$zip"
