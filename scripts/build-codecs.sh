#!/usr/bin/env bash
# Second stage of the Windows dependencies: the HEIF and JPEG XL codec
# libraries, cross-built for x86_64-w64-mingw32 from Debian's source packages
# of the versions Debian ships, on top of the first stage (build-deps.sh),
# whose prefix is the argument (zlib and lcms2 come from there).
#
#   libde265, libheif  DLLs (LGPL: each stays a separately replaceable file).
#                      libheif decodes HEIC through libde265 and nothing else:
#                      no encoders, no AV1, no plug-in loading. The C and C++
#                      runtimes and winpthreads are linked into each DLL, so
#                      they import only system DLLs and each other.
#   brotli, highway,   static libraries. libjxl is its decoder library
#   libjxl             (libjxl_dec.a) and its thread pool (libjxl_threads.a);
#                      a program linking them defines JXL_STATIC_DEFINE and
#                      JXL_THREADS_STATIC_DEFINE and links hwy, brotlidec and
#                      brotlicommon after them.
#
# The result goes to its own cache folder, NORVANE_DEPS_CACHE/codecs-KEY,
# keyed by the package versions, the first stage it builds on, this script
# and the toolchain file: changing this script never rebuilds the first stage.
# DLLs are in PREFIX/bin, each package's debian/copyright in
# PREFIX/share/notices/SOURCE.copyright and the versions in PREFIX/versions.txt.
#
# Prints the prefix as its last line.
#
# Usage: scripts/build-codecs.sh FIRST-STAGE-PREFIX
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 FIRST-STAGE-PREFIX (the last line of scripts/build-deps.sh)" >&2
  exit 2
fi
deps=$(cd "$1" && pwd)
for f in .complete lib/libz.a lib/liblcms2.a include/zlib.h include/lcms2.h; do
  if [ ! -e "$deps/$f" ]; then
    echo "$deps is not a complete first stage (no $f); run scripts/build-deps.sh" >&2
    exit 1
  fi
done

here=$(cd "$(dirname "$0")" && pwd)
toolchain=$(cd "$here/../cmake" && pwd)/mingw-w64-x86_64.cmake
cache_root=${NORVANE_DEPS_CACHE:-/var/cache/norvane-deps}
host=x86_64-w64-mingw32
cxx=$host-g++-posix
jobs=${JOBS:-2}

# Binary package -> source package, as in build-deps.sh.
pkgs=(
  "libde265-dev libde265"
  "libheif-dev libheif"
  "libbrotli-dev brotli"
  "libhwy-dev highway"
  "libjxl-dev jpeg-xl"
)

# The binary package's version. apt-get source takes it as it is, a binNMU
# suffix (+bN) included, and fetches the source that built it.
version_of() {
  local v
  v=$(dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true)
  [ -n "$v" ] || v=$(apt-cache policy "$1" | awk '/Candidate:/ {print $2}')
  echo "$v"
}

key_text=$( {
  for p in "${pkgs[@]}"; do set -- $p; echo "$2 $(version_of "$1")"; done
  echo "first stage $(basename "$deps")"
  echo "$($cxx --version | head -1)"
  cat "$0" "$toolchain"
} )
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
prefix=$cache_root/codecs-$key
if [ -f "$prefix/.complete" ]; then
  echo "codec cache hit: $prefix" >&2
  echo "$prefix"
  exit 0
fi

echo "building the Windows codec libraries into $prefix" >&2
rm -rf "$prefix"
mkdir -p "$prefix"
work=$(mktemp -d /tmp/norvane-codecs.XXXXXX)
log=$work/build.log
. "$here/deb-src.sh"
cleanup() {
  deb_src_remove
  rm -rf "$work"
}
trap cleanup EXIT

# Runs a build step with its output in the log; when it fails, the end of the
# log says why.
quiet() {
  echo "+ $*" >> "$log"
  "$@" >> "$log" 2>&1 || {
    echo "failed: $*" >&2
    tail -n 40 "$log" >&2
    return 1
  }
}

deb_src_add

# Fetches the source package, records the version built and keeps its
# debian/copyright, as build-deps.sh does. The version recorded is the
# source's own (from its changelog), not the binary version asked for.
fetch() {
  local v
  deb_src_fetch "$1" "$2" "$work/$1" >/dev/null || return 1
  v=$(dpkg-parsechangelog -l "$work/$1/src/debian/changelog" -S Version) || return 1
  echo "$1 $v" >> "$prefix/versions.txt"
  if [ ! -f "$work/$1/src/debian/copyright" ]; then
    echo "the source package $1 $v has no debian/copyright" >&2
    return 1
  fi
  install -D -m644 "$work/$1/src/debian/copyright" "$prefix/share/notices/$1.copyright" || return 1
  echo "$work/$1/src"
}

# Both prefixes are searched: the first stage's for zlib and lcms2, this one
# for what the earlier steps here installed.
cmake_configure() {
  local srcdir=$1; shift
  quiet cmake -S "$srcdir" -B "$srcdir/_build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DNORVANE_DEPS_PREFIX="$prefix;$deps" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH="$prefix;$deps" "$@"
}

export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig:$deps/lib/pkgconfig
export PKG_CONFIG_PATH=

# The DLLs carry their own copy of libgcc, libstdc++ and winpthreads: -static
# makes the linker take the archives of everything it links by name (the
# system import libraries are archives too), so no mingw runtime DLL has to
# travel with them.
dll_link_flags="-static-libgcc -static-libstdc++ -static"

# exports_def MACRO HEADER...: a module-definition file exporting the
# functions the headers declare with MACRO. On mingw the libraries' API macros
# export nothing, and the linker would export every symbol instead, the
# runtime's copies of pthread_* and _Unwind_* among them, which then clash in
# whatever links the DLL. With the list, a DLL's exports are its public API.
exports_def() {
  python3 - "$@" <<'PY'
import re, sys
macro, headers = sys.argv[1], sys.argv[2:]
names = []
for path in headers:
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r"^[ \t]*#[^\n]*", " ", text, flags=re.M)
    for m in re.finditer(r"\b%s\b[^;{(]*?\b(\w+)\s*\(" % macro, text):
        if m.group(1) not in names:
            names.append(m.group(1))
if not names:
    sys.exit("no function is declared with %s in %s" % (macro, " ".join(headers)))
print("EXPORTS")
for name in names:
    print("    " + name)
PY
}

t0=$(date +%s)

# libde265: the library alone (no dec265, no encoder tool, no SDL), as a DLL.
s=$(fetch libde265 "$(version_of libde265-dev)")
exports_def LIBDE265_API "$s/libde265/de265.h" > "$work/libde265.def"
cmake_configure "$s" -DBUILD_SHARED_LIBS=ON -DENABLE_SDL=OFF -DENABLE_DECODER=OFF -DENABLE_ENCODER=OFF \
  -DCMAKE_SHARED_LINKER_FLAGS="$dll_link_flags $work/libde265.def"
quiet cmake --build "$s/_build" -j"$jobs"
quiet cmake --install "$s/_build" --strip
echo "  libde265 done" >&2

# libheif with the libde265 DLL built in as its HEVC decoder and zlib for
# compressed header boxes (as Debian builds it); everything else off.
s=$(fetch libheif "$(version_of libheif-dev)")
exports_def LIBHEIF_API "$s/libheif/heif.h" > "$work/libheif.def"
cmake_configure "$s" -DBUILD_SHARED_LIBS=ON -DWITH_EXAMPLES=OFF -DENABLE_PLUGIN_LOADING=OFF \
  -DWITH_LIBDE265=ON -DWITH_LIBDE265_PLUGIN=OFF \
  -DLIBDE265_INCLUDE_DIR="$prefix/include" -DLIBDE265_LIBRARY="$prefix/lib/libde265.dll.a" \
  -DWITH_X265=OFF -DWITH_DAV1D=OFF -DWITH_AOM_DECODER=OFF -DWITH_AOM_ENCODER=OFF \
  -DWITH_SvtEnc=OFF -DWITH_RAV1E=OFF \
  -DWITH_DEFLATE_HEADER_COMPRESSION=ON \
  -DZLIB_LIBRARY="$deps/lib/libz.a" -DZLIB_INCLUDE_DIR="$deps/include" \
  -DCMAKE_SHARED_LINKER_FLAGS="$dll_link_flags $work/libheif.def"
if ! grep -q 'libde265 (HEIC decoder): found (built-in)' "$log"; then
  echo "libheif was configured without libde265 built in" >&2
  exit 1
fi
quiet cmake --build "$s/_build" -j"$jobs"
if [ -n "$(find "$s/_build" -name '*pixbufloader*')" ]; then
  echo "libheif built its gdk-pixbuf loader, which must stay out" >&2
  exit 1
fi
quiet cmake --install "$s/_build" --strip
rm -rf "$prefix/share/thumbnailers"
echo "  libheif done" >&2

# brotli: its three static libraries only (the package's CMake build would
# also make DLLs and the command-line tool), named as Debian names them.
s=$(fetch brotli "$(version_of libbrotli-dev)")
cmake_configure "$s" -DBUILD_SHARED_LIBS=OFF -DBROTLI_DISABLE_TESTS=ON
quiet cmake --build "$s/_build" -j"$jobs" --target brotlicommon-static brotlidec-static brotlienc-static
for lib in common dec enc; do
  install -D -m644 "$s/_build/libbrotli$lib-static.a" "$prefix/lib/libbrotli$lib.a"
done
mkdir -p "$prefix/include"
cp -r "$s/c/include/brotli" "$prefix/include/"
echo "  brotli done" >&2

# highway: the static library, no contrib, tests or examples.
s=$(fetch highway "$(version_of libhwy-dev)")
cmake_configure "$s" -DBUILD_SHARED_LIBS=OFF -DHWY_FORCE_STATIC_LIBS=ON -DBUILD_TESTING=OFF \
  -DHWY_ENABLE_CONTRIB=OFF -DHWY_ENABLE_EXAMPLES=OFF -DHWY_ENABLE_TESTS=OFF -DHWY_ENABLE_INSTALL=ON \
  -DHWY_WARNINGS_ARE_ERRORS=OFF
quiet cmake --build "$s/_build" -j"$jobs"
quiet cmake --install "$s/_build"
# its test helper library is installed even with the tests off
rm -f "$prefix/lib/libhwy_test.a"
echo "  highway done" >&2

# libjxl: Debian's source ships no skcms and builds with lcms2, so the
# configuration is given the first stage's lcms2; brotli and highway are the
# ones above. Only the decoder library and the thread pool are built (the
# program decodes); the decoder library calls no colour management itself,
# only the encoder does.
s=$(fetch jpeg-xl "$(version_of libjxl-dev)")
cmake_configure "$s" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
  -DJPEGXL_ENABLE_TOOLS=OFF -DJPEGXL_ENABLE_DEVTOOLS=OFF -DJPEGXL_ENABLE_BENCHMARK=OFF \
  -DJPEGXL_ENABLE_EXAMPLES=OFF -DJPEGXL_ENABLE_PLUGINS=OFF -DJPEGXL_ENABLE_MANPAGES=OFF \
  -DJPEGXL_ENABLE_DOXYGEN=OFF -DJPEGXL_ENABLE_JNI=OFF -DJPEGXL_ENABLE_SJPEG=OFF \
  -DJPEGXL_ENABLE_OPENEXR=OFF -DJPEGXL_ENABLE_VIEWERS=OFF -DJPEGXL_ENABLE_FUZZERS=OFF \
  -DJPEGXL_ENABLE_TCMALLOC=OFF -DJPEGXL_ENABLE_SKCMS=OFF -DJPEGXL_BUNDLE_SKCMS=OFF \
  -DJPEGXL_BUNDLE_LIBPNG=OFF -DJPEGXL_WARNINGS_AS_ERRORS=OFF \
  -DJPEGXL_FORCE_SYSTEM_BROTLI=ON -DJPEGXL_FORCE_SYSTEM_HWY=ON -DJPEGXL_FORCE_SYSTEM_LCMS2=ON \
  -DBROTLI_INCLUDE_DIR="$prefix/include" \
  -DBROTLICOMMON_LIBRARY="$prefix/lib/libbrotlicommon.a" \
  -DBROTLIDEC_LIBRARY="$prefix/lib/libbrotlidec.a" \
  -DBROTLIENC_LIBRARY="$prefix/lib/libbrotlienc.a" \
  -DHWY_INCLUDE_DIR="$prefix/include" -DHWY_LIBRARY="$prefix/lib/libhwy.a" \
  -DLCMS2_INCLUDE_DIR="$deps/include" -DLCMS2_LIBRARY="$deps/lib/liblcms2.a" \
  -DCMAKE_C_FLAGS="-DJXL_STATIC_DEFINE -DJXL_THREADS_STATIC_DEFINE" \
  -DCMAKE_CXX_FLAGS="-DJXL_STATIC_DEFINE -DJXL_THREADS_STATIC_DEFINE"
quiet cmake --build "$s/_build" -j"$jobs" --target jxl_dec-static jxl_threads-static
install -m644 "$s/_build/lib/libjxl_dec.a" "$s/_build/lib/libjxl_threads.a" "$prefix/lib/"
mkdir -p "$prefix/include/jxl"
install -m644 "$s"/lib/include/jxl/*.h "$s"/_build/lib/include/jxl/*.h "$prefix/include/jxl/"
echo "  libjxl done" >&2

# The DLLs may import the system DLLs they import today and each other,
# nothing else: a mingw runtime DLL here would have to be shipped beside them,
# and a new system DLL deserves a look.
system_dlls="kernel32.dll msvcrt.dll"
ours=$(cd "$prefix/bin" && ls *.dll | tr 'A-Z\n' 'a-z ')
for dll in "$prefix"/bin/*.dll; do
  for imp in $($host-objdump -p "$dll" | awk '/DLL Name:/ {print tolower($3)}'); do
    case " $system_dlls $ours " in
      *" $imp "*) ;;
      *) echo "$(basename "$dll") imports $imp, which is neither a system DLL nor one of ours" >&2; exit 1 ;;
    esac
  done
done

deb_src_remove update
touch "$prefix/.complete"
echo "codec libraries built in $(( $(date +%s) - t0 )) s" >&2
echo "$prefix"
