#!/usr/bin/env bash
# Checks the cross-built codec libraries end to end: cross-compiles
# tests/codecs/codecs_smoke.cpp against the codec stage (libjxl linked in,
# libheif.dll loaded at run time), makes a HEIC with heif-enc and JPEG XL
# files with cjxl from one picture, runs the program under Wine in a prefix
# of its own and compares the size and a pixel of each with what heif-convert
# and djxl decode natively. Truncated copies must fail with a message, not
# crash. Everything goes to build/codecs-smoke.
#
# Usage: scripts/codecs-smoke.sh [FIRST-STAGE-PREFIX]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
host=x86_64-w64-mingw32

deps=${1:-$(bash scripts/build-deps.sh | tail -n 1)}
codecs=$(bash scripts/build-codecs.sh "$deps" | tail -n 1)
out=$root/build/codecs-smoke
rm -rf "$out/run"
mkdir -p "$out/run"
run=$out/run

# The picture: an 8-bit seeded plasma, so that chroma varies from pixel to
# pixel, of a size that is not a multiple of the codecs' blocks. The pixel
# checked lies at odd coordinates, where 4:2:0 chroma is shared with a
# neighbour.
x=41
y=29
convert -seed 7 -size 67x45 plasma:red-blue -depth 8 "PNG24:$run/sample.png"
heif-enc -q 80 "$run/sample.png" -o "$run/sample.heic" >/dev/null
cjxl "$run/sample.png" "$run/lossless.jxl" -d 0 >/dev/null 2>&1
cjxl "$run/sample.png" "$run/lossy.jxl" -d 1 >/dev/null 2>&1
for f in sample.heic lossy.jxl; do
  size=$(stat -c %s "$run/$f")
  head -c $((size / 2)) "$run/$f" > "$run/truncated-$f"
done

# The native decoders' answers: NAME ok WIDTHxHEIGHT R,G,B.
expected=$run/expected.txt
pixel() {
  convert "$1" -crop "1x1+$x+$y" +repage -depth 8 rgb:- | od -An -tu1 | awk '{print $1 "," $2 "," $3}'
}
heif-convert "$run/sample.heic" "$run/sample-heic.png" >/dev/null
djxl "$run/lossless.jxl" "$run/lossless.png" >/dev/null 2>&1
djxl "$run/lossy.jxl" "$run/lossy.png" >/dev/null 2>&1
{
  for pair in "sample.heic sample-heic.png" "lossless.jxl lossless.png" "lossy.jxl lossy.png"; do
    set -- $pair
    echo "$1 ok $(identify -format '%wx%h' "$run/$2") $(pixel "$run/$2")"
  done
} > "$expected"
# Lossless JPEG XL gives back the picture itself.
if [ "$(pixel "$run/sample.png")" != "$(pixel "$run/lossless.png")" ]; then
  echo "djxl does not give back the lossless file's pixel; the reference is wrong" >&2
  exit 1
fi

$host-g++-posix -std=c++20 -O2 -Wall -Wextra -Werror \
  -DJXL_STATIC_DEFINE -DJXL_THREADS_STATIC_DEFINE \
  -I"$root" -isystem "$codecs/include" \
  tests/codecs/codecs_smoke.cpp -o "$run/codecs_smoke.exe" \
  -L"$codecs/lib" -ljxl_dec -ljxl_threads -lhwy -lbrotlidec -lbrotlicommon -static
cp "$codecs/bin/libheif.dll" "$codecs/bin/libde265.dll" "$run/"

# A console program: no display, a prefix of this folder's own.
export NORVANE_WINE_ROOT=$out/wine
source scripts/wine-env.sh
unset DISPLAY
norvane_prepare_prefix "the codec check's" >&2
status=0
(cd "$run" && wine codecs_smoke.exe "$x" "$y" sample.heic lossless.jxl lossy.jxl \
  truncated-sample.heic truncated-lossy.jxl) 2>"$run/stderr.txt" | tr -d '\r' > "$run/actual.txt" \
  || status=$?
cat "$run/actual.txt"

fail=0
head -n 1 "$run/actual.txt" | grep -q '^libheif 1\.15\.[0-9]*, libjxl 0\.7\.[0-9]*$' \
  || { echo "FAIL: the first line does not name libheif 1.15 and libjxl 0.7" >&2; fail=1; }
while read -r line; do
  name=${line%% *}
  got=$(grep "^$name " "$run/actual.txt" || true)
  if [ "$got" != "$line" ]; then
    echo "FAIL: $name: expected '$line', Windows build printed '$got'" >&2
    fail=1
  fi
done < "$expected"
for name in truncated-sample.heic truncated-lossy.jxl; do
  grep -q "^$name error " "$run/actual.txt" \
    || { echo "FAIL: $name did not fail with a message" >&2; fail=1; }
done
# Two files are meant to fail, so the program must say so in its status.
if [ "$status" -ne 1 ]; then
  echo "FAIL: the program exited with $status, not 1 (stderr: $(cat "$run/stderr.txt"))" >&2
  fail=1
fi
[ "$fail" -eq 0 ] || exit 1
echo "codec check passed: the Windows build decodes as heif-convert and djxl do"
