#!/usr/bin/env bash
# Checks the download scripts/package.sh makes, as a Windows user gets it:
# - the zip holds norvane.exe, README.txt, LICENSE.txt and
#   THIRD-PARTY-NOTICES.txt and nothing else;
# - the program's version record carries the version of the file VERSION
#   (strings and fixed numbers) and the maker's notice of LICENSE.txt, and the
#   program is stripped and imports no DLL that Windows lacks;
# - every library the build links for norvane.exe from the dependency prefix
#   has its section, with licence text, in THIRD-PARTY-NOTICES.txt, and the
#   notices compiled into the program for its About window are that file;
# - README.txt carries the key list of docs/keys.txt, and README.md shows the
#   same list;
# - norvane.exe, unzipped into an empty folder, runs under Wine (inside its
#   own Xvfb) and opens the sample picture: its window title names the
#   picture and its size.
#
# Usage: tests/package/package_test.sh [ZIP [BUILD_DIR]]
# ZIP defaults to build/dist/Norvane-VERSION-win64.zip, BUILD_DIR (whose link
# line for norvane.exe is read) to build/win. NORVANE_PACKAGE_WINE_ROOT names
# the Wine prefix's folder (build/package-wine).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
version=$(head -n 1 "$root/VERSION" | tr -d '[:space:]')
zip=$(realpath "${1:-$root/build/dist/Norvane-$version-win64.zip}")
build=$(realpath "${2:-$root/build/win}")
[ -f "$zip" ] || { echo "FAIL: no package at $zip (run scripts/package.sh)"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

work=$(mktemp -d /tmp/norvane-package-test.XXXXXX)
xvfb_pid=
cleanup() {
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k >/dev/null 2>&1 || true; fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# 1. Exactly the four files, unpacked into an empty folder.
listing=$(python3 - "$zip" "$work/app" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    if z.testzip() is not None:
        sys.exit("a damaged member")
    z.extractall(sys.argv[2])
    print(" ".join(sorted(z.namelist())))
PY
)
if [ "$listing" = "LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt norvane.exe" ]; then
  pass "the zip holds $listing"
else
  fail "the zip holds '$listing', not LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt norvane.exe"
fi
app=$work/app
exe=$app/norvane.exe
[ -f "$exe" ] || { echo "FAIL: no norvane.exe in the zip"; exit 1; }

# 2. The version record, the maker's notice, stripping and imports.
info=$(python3 "$here/pe_resources.py" version "$exe") || { fail "norvane.exe has no readable version record"; info=; }
field() { sed -n "s/^$1=//p" <<<"$info" | head -n 1; }
for key in ProductVersion FileVersion; do
  if [ "$(field $key)" = "$version" ]; then
    pass "$key is $version"
  else
    fail "$key is '$(field $key)', VERSION holds $version"
  fi
done
for key in FileVersionNumbers ProductVersionNumbers; do
  if [ "$(field $key)" = "$version.0" ]; then
    pass "$key is $version.0"
  else
    fail "$key is '$(field $key)', not $version.0"
  fi
done
notice=$(field LegalCopyright)
if [ -n "$notice" ] && grep -qxF "$notice" "$app/LICENSE.txt"; then
  pass "LICENSE.txt carries the maker's notice '$notice'"
else
  fail "LICENSE.txt lacks the program's notice '$notice'"
fi
if x86_64-w64-mingw32-nm "$exe" 2>&1 | grep -q "no symbols" \
    && ! x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug'; then
  pass "norvane.exe is stripped"
else
  fail "norvane.exe still has symbols or debug sections"
fi

# 3. A section with licence text for every library of the link line.
ninja_file=$build/build.ninja
link_txt=$build/CMakeFiles/norvane.dir/link.txt
prefix=$(sed -n 's/^NORVANE_DEPS_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null | head -n 1)
if [ -f "$link_txt" ]; then
  link_line=$(cat "$link_txt")
elif [ -f "$ninja_file" ]; then
  link_line=$(awk '/^build norvane\.exe:/ {on = 1} on && /^  LINK_LIBRARIES =/ {print; exit}' "$ninja_file")
else
  link_line=
fi
if [ -z "$link_line" ] || [ -z "$prefix" ]; then
  fail "no link line for norvane.exe in $build"
else
  printf '%s\n' "$link_line" > "$work/link-line"
  python3 - "$app/THIRD-PARTY-NOTICES.txt" "$prefix" "$work/link-line" <<'PY' || failures=$((failures + 1))
import os, re, sys
notices, prefix, link = sys.argv[1:4]
line = open(link).read()
archives = sorted({os.path.basename(w) for w in line.split()
                   if w.endswith(".a") and os.path.realpath(w).startswith(os.path.realpath(prefix) + "/")})
if len(archives) < 5:
    print("FAIL: only %d archives of %s on the link line: %s" % (len(archives), prefix, archives))
    sys.exit(1)
text = open(notices, encoding="utf-8").read()
sections = re.split(r"\n={72}\n", text)
bad = []
for a in archives:
    owner = [i for i, s in enumerate(sections) if re.search(r"^Linked as:.*(?<!\S)%s(?!\S)" % re.escape(a), s, re.M)]
    if not owner:
        bad.append("%s has no section" % a)
        continue
    body = sections[owner[0]]
    if not re.search(r"licen[cs]e", body, re.I) or len(body.split("\n")) < 10:
        bad.append("%s's section has no licence text" % a)
if bad:
    print("FAIL: THIRD-PARTY-NOTICES.txt: " + "; ".join(bad))
    sys.exit(1)
print("ok: THIRD-PARTY-NOTICES.txt has a section with licence text for each of " + " ".join(archives))
PY
fi

# The About window shows the notices compiled into the program (data
# resource 201): they must be the file's, byte for byte.
if python3 "$here/pe_resources.py" rcdata "$exe" 201 > "$work/notices-in-exe" \
    && cmp -s "$work/notices-in-exe" "$app/THIRD-PARTY-NOTICES.txt"; then
  pass "the notices compiled into norvane.exe are THIRD-PARTY-NOTICES.txt"
else
  fail "the notices compiled into norvane.exe (resource 201) differ from THIRD-PARTY-NOTICES.txt"
fi

# 4. The key list, the same in README.txt and README.md.
if python3 - "$root/docs/keys.txt" "$app/README.txt" "$root/README.md" "$version" <<'PY'
import sys
keys, readme_txt, readme_md, version = sys.argv[1:5]
table = open(keys, encoding="utf-8").read().rstrip("\n")
txt = open(readme_txt, encoding="utf-8").read()
md = open(readme_md, encoding="utf-8").read()
problems = []
if table not in txt:
    problems.append("README.txt lacks the key list of docs/keys.txt")
if "@" + "KEYS@" in txt or "Norvane " + version not in txt:
    problems.append("README.txt was not filled in")
block = "\n".join(("    " + l) if l else "" for l in table.split("\n"))
if block not in md:
    problems.append("README.md does not show docs/keys.txt as it stands")
if problems:
    print("FAIL: " + "; ".join(problems))
    sys.exit(1)
PY
then
  pass "README.txt and README.md show the key list of docs/keys.txt"
else
  failures=$((failures + 1))
fi

# 5. Under Wine: the unzipped program opens the sample picture.
export NORVANE_WINE_ROOT=${NORVANE_PACKAGE_WINE_ROOT:-$root/build/package-wine}
source "$root/scripts/wine-env.sh"
wineserver -k >/dev/null 2>&1 || true
norvane_prepare_prefix "the package test's"
missing=
for dll in $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u); do
  [ -n "$(find "$WINEPREFIX/drive_c/windows/system32" -maxdepth 1 -iname "$dll" -print -quit)" ] || missing+=" $dll"
done
if [ -z "$missing" ]; then
  pass "norvane.exe imports only DLLs that Windows has"
else
  fail "norvane.exe imports DLLs that are not part of Windows:$missing"
fi

sample=$root/samples/sample.jpg
size=$(identify -format '%w %h' "$sample")
set -- $size
width=$1 height=$2
norvane_start_xvfb 1920x1080
(cd "$app" && exec wine "$exe" "Z:${sample//\//\\}" >/dev/null 2>&1 </dev/null) &
title=
for _ in $(seq 120); do
  id=$(xdotool search --name 'sample\.jpg' 2>/dev/null | head -n 1 || true)
  if [ -n "$id" ]; then
    title=$(xdotool getwindowname "$id" 2>/dev/null || true)
    [[ $title == *"$width"*"$height"* ]] && break
  fi
  sleep 0.5
done
if [[ $title == sample.jpg* && $title == *"$width"*"$height"* && $title != *unreadable* ]]; then
  pass "under Wine the unzipped norvane.exe shows the sample picture: '$title'"
else
  fail "under Wine no window showed sample.jpg at $width x $height (last title: '${title:-none}')"
fi

if [ $failures -ne 0 ]; then
  echo "package test: $failures check(s) failed"
  exit 1
fi
echo "package test passed"
