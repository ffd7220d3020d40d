#!/usr/bin/env bash
# Every TIFF of the test data saved with Artist changed, and exiftool's word
# on each result: how many saved, how many refused and why, and for each
# saved file whether exiftool lists any tag differently from the original
# but Artist. Run on demand (as root, for the source packages); never part
# of the tests.
#
#   bash bench/tiff_corpus.sh
#
# The files: the TIFF fixtures, and every file that starts with a TIFF header
# (classic or BigTIFF, either byte order; camera raw files built on TIFF
# included) in the test data of the source packages of libtiff, exiftool and
# exiv2, cached in /var/cache/norvane-deps/tiff-corpus after the first run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
here=$root/scripts
corpus=${NORVANE_TIFF_CORPUS:-/var/cache/norvane-deps/tiff-corpus}
build=$root/build/bench

if [ ! -f "$corpus/.complete" ]; then
  work=$(mktemp -d /tmp/norvane-tiffs.XXXXXX)
  . "$here/deb-src.sh"
  trap 'deb_src_remove; rm -rf "$work"' EXIT
  deb_src_add
  rm -rf "$corpus.new"
  mkdir -p "$corpus.new"
  for src in tiff libimage-exiftool-perl exiv2; do
    deb_src_fetch "$src" "$(apt-cache policy "$src" 2>/dev/null | awk '/Candidate:/ {print $2}')" \
      "$work/$src" >/dev/null || continue
    find "$work/$src" -type f -size +7c | while read -r f; do
      head=$(head -c 4 "$f" | od -An -tx1 | tr -d ' \n')
      case $head in
        49492a00 | 4d4d002a | 49492b00 | 4d4d002b)
          cp "$f" "$corpus.new/$src-$(basename "$f")" ;;
      esac
    done
  done
  (cd "$corpus.new" && sha256sum -- * | sort | awk 'seen[$1]++ {print $2}' | xargs -r rm -f --)
  touch "$corpus.new/.complete"
  rm -rf "$corpus"
  mv "$corpus.new" "$corpus"
  deb_src_remove update
  trap 'rm -rf "$work"' EXIT
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVANE_BENCH=ON >/dev/null
cmake --build "$build" --target tiff_corpus -j"${JOBS:-2}" >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
files=("$root"/tests/fixtures/*.tif)
while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$corpus" -type f ! -name .complete -print0 | sort -z)
"$build/bench/tiff_corpus" "$out" "${files[@]}" > "$out/results.txt"

saved=$(grep -c '^saved ' "$out/results.txt" || true)
refused=$(grep -c '^refused ' "$out/results.txt" || true)
skipped=$(grep -c '^skipped ' "$out/results.txt" || true)
echo "files: ${#files[@]}; saved $saved, refused $refused, skipped $skipped"
if [ "$refused" -gt 0 ]; then
  echo "refused, by reason:"
  sed -n 's/^refused [^:]*: //p' "$out/results.txt" | sort | uniq -c | sort -rn
fi
if [ "$skipped" -gt 0 ]; then
  echo "skipped, by reason:"
  sed -n 's/^skipped [^:]*: //p' "$out/results.txt" | sort | uniq -c | sort -rn
fi

# exiftool lists every tag of both files (all groups, numbers as stored); the
# file's own facts and the Artist line are left out.
same=0 changed=0
listing() {
  exiftool -a -G1 -s -n -e -x Artist "$1" 2>/dev/null | grep -v -E '^\[(System|File|ExifTool)\]' || true
}
while read -r _ file _ result; do
  if diff <(listing "$file") <(listing "$result") > "$out/diff.txt"; then
    same=$((same + 1))
  else
    changed=$((changed + 1))
    echo "tags differ in $file:"
    sed 's/^/    /' "$out/diff.txt" | head -20
  fi
done < <(grep '^saved ' "$out/results.txt")
echo "exiftool lists every tag but Artist as before in $same of $saved saved files; $changed differ"
