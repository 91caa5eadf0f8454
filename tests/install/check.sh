#!/usr/bin/env bash
# The installed package as a user meets it: a staged `cmake --install`, C
# programs built against it with pkg-config and with its CMake package, a
# C-only project that takes the sources in with add_subdirectory, the man
# pages.
#
#   check.sh <check> <source dir> <build dir> <work dir>
#
# Checks: stage (installs into <work dir>/stage; the others then use it),
# layout, pkg-config, cmake-package, subdirectory, man, and python (the
# Python module, installed on its own with DESTDIR <work dir>/python-root).
# Each prints what it found wrong and exits 1; a tool it needs and cannot
# find is a failure too.
set -euo pipefail

check=${1:?check name}
source_dir=${2:?source dir}
build_dir=${3:?build dir}
work=${4:?work dir}
stage=$work/stage
cc=${CC:-cc}
example=$source_dir/examples/example.vorn

fail() {
  echo "$check: $*" >&2
  exit 1
}
need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "needs $tool, which is not installed (scripts/test-all installs it)"
  done
}
# The staged install's library directory (lib, lib64 or a multiarch one).
libdir() {
  local pc
  pc=$(find "$stage" -name vorn.pc -path '*/pkgconfig/*' | head -n 1)
  [ -n "$pc" ] || fail "no vorn.pc under $stage"
  dirname "$(dirname "$pc")"
}

# What count_keys prints for the bundled example database; the version is the
# package's as pkg-config reports it, so that all the places agree.
expected_output() {
  echo "vorn $1: 305 keys; item-042 = blue triangle, size 4; note 0; note 1"
}
# Runs a built consumer against the example and compares its output.
run_consumer() {
  local program=$1 version=$2 got
  got=$("$program" "$example" item-042) || fail "$program exited with status $?"
  [ "$got" = "$(expected_output "$version")" ] ||
    fail "$program printed '$got', expected '$(expected_output "$version")'"
}
header_version() {
  sed -n 's/^#define VORN_VERSION_STRING "\(.*\)"$/\1/p' "$source_dir/vorn/vorn.h"
}

case $check in
  stage)
    need cmake
    rm -rf "$stage"
    # The Python module goes into the interpreter's site-packages, which may
    # lie outside any prefix: the check "python" stages it on its own.
    cmake --install "$build_dir" --prefix "$stage" --component Unspecified >/dev/null
    ;;

  layout)
    need readelf nm
    lib=$(libdir)
    for f in "$lib/libvorn.a" "$lib/libvorn.so" "$lib/cmake/vorn/vornConfig.cmake" \
             "$lib/cmake/vorn/vornConfigVersion.cmake" "$lib/cmake/vorn/vornTargets.cmake" \
             "$stage/bin/vornexport" "$stage/share/man/man1/vornexport.1" \
             "$stage/share/man/man3/vorn.3"; do
      [ -e "$f" ] || fail "missing ${f#"$stage"/}"
    done
    headers=$(cd "$stage/include" && find . -type f | sort)
    [ "$headers" = "./vorn/vorn.h" ] || fail "installed headers are: $headers (only vorn/vorn.h)"
    cmp -s "$stage/include/vorn/vorn.h" "$source_dir/vorn/vorn.h" || fail "installed vorn.h differs"

    version=$(header_version)
    soname=$(readelf -d "$lib/libvorn.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "libvorn.so.${version%%.*}" ] || fail "SONAME is '$soname'"
    [ "$(readlink "$lib/libvorn.so")" = "$soname" ] || fail "libvorn.so does not point to $soname"
    [ "$(readlink "$lib/$soname")" = "libvorn.so.$version" ] || fail "$soname does not point to libvorn.so.$version"
    # Only the public names are exported: the internals stay inside.
    others=$(nm -D --defined-only "$lib/libvorn.so" | awk '{print $3}' | grep -v '^vorn_' || true)
    [ -z "$others" ] || fail "libvorn.so exports names outside the public header: $others"
    for name in vorn_open vorn_close vorn_fetch vorn_errno vorn_strerror; do
      nm -D --defined-only "$lib/libvorn.so" | grep -w "$name" >/dev/null || fail "libvorn.so does not export $name"
    done
    # The installed tool runs on its own: the dump it writes is the build's.
    cmp -s <("$stage/bin/vornexport" "$example" -) <("$build_dir/vornexport" "$example" -) ||
      fail "the installed vornexport does not write the dump the build's does"
    # Each tool finds the installed shared library through a run path relative
    # to itself: a copy of the prefix moved elsewhere runs without
    # LD_LIBRARY_PATH.
    moved=$work/moved-prefix
    rm -rf "$moved" && cp -a "$stage" "$moved"
    for tool in "$moved"/bin/*; do
      name=$(basename "$tool")
      readelf -d "$tool" | grep 'NEEDED.*\[libvorn\.so\.' >/dev/null || fail "$name does not use the shared library"
      runpath=$(readelf -d "$tool" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p; s/.*(RPATH).*\[\(.*\)\]/\1/p')
      [ "$runpath" = "\$ORIGIN/../${lib#"$stage"/}" ] || fail "$name has run path '$runpath'"
      env -u LD_LIBRARY_PATH "$tool" -v >/dev/null || fail "the moved $name does not run"
      ldd "$tool" | grep "libvorn.so.* => $moved/" >/dev/null || fail "the moved $name does not load the moved library"
    done
    rm -rf "$moved"
    # Every tool comes with its man page.
    for tool in "$stage"/bin/*; do
      [ -e "$stage/share/man/man1/$(basename "$tool").1" ] || fail "no man page for $(basename "$tool")"
    done
    ;;

  pkg-config)
    need pkg-config "$cc" readelf
    export PKG_CONFIG_PATH=$(libdir)/pkgconfig
    version=$(pkg-config --modversion vorn)
    [ "$version" = "$(header_version)" ] || fail "pkg-config gives version $version"
    out=$work/pkg-config
    rm -rf "$out" && mkdir -p "$out"
    # The shared library: a C compiler alone, no C++ runtime named.
    # shellcheck disable=SC2046
    "$cc" -o "$out/count_keys" "$source_dir/tests/install/consumer/count_keys.c" $(pkg-config --cflags --libs vorn)
    needed=$(readelf -d "$out/count_keys" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    grep -qx 'libvorn\.so\.[0-9]*' <<<"$needed" || fail "the program does not use the shared library: $needed"
    LD_LIBRARY_PATH=$(libdir) run_consumer "$out/count_keys" "$version"
    # The static way: the archive and the C++ runtime from Libs.private.
    # shellcheck disable=SC2046
    "$cc" -static -o "$out/count_keys_static" "$source_dir/tests/install/consumer/count_keys.c" \
      $(pkg-config --static --cflags --libs vorn)
    if readelf -d "$out/count_keys_static" | grep NEEDED >/dev/null; then
      fail "the static program still needs shared libraries"
    fi
    run_consumer "$out/count_keys_static" "$version"
    ;;

  cmake-package)
    need cmake ninja
    out=$work/cmake-package
    rm -rf "$out"
    CC=$cc cmake -S "$source_dir/tests/install/consumer" -B "$out" -G Ninja \
      -DCMAKE_PREFIX_PATH="$stage" >"$out.log" 2>&1 || { cat "$out.log"; fail "configure failed"; }
    cmake --build "$out" >>"$out.log" 2>&1 || { cat "$out.log"; fail "build failed"; }
    version=$(header_version)
    run_consumer "$out/count_keys" "$version"
    run_consumer "$out/count_keys_static" "$version"
    # The version file refuses a major version the package does not promise.
    if CC=$cc cmake -S "$source_dir/tests/install/consumer" -B "$out-2" -G Ninja \
         -DCMAKE_PREFIX_PATH="$stage" -DVORN_WANTED=2.0 >"$out-2.log" 2>&1; then
      fail "find_package(vorn 2.0) accepted version $version"
    fi
    ;;

  subdirectory)
    need cmake ninja
    out=$work/subdirectory
    rm -rf "$out"
    # GoogleTest and Google Benchmark are made unfindable: the parent needs neither.
    CC=$cc cmake -S "$source_dir/tests/install/parent" -B "$out" -G Ninja \
      -DVORN_SOURCE_DIR="$source_dir" \
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
      >"$out.log" 2>&1 || { cat "$out.log"; fail "configure failed"; }
    cmake --build "$out" -j 2 >>"$out.log" 2>&1 || { cat "$out.log"; fail "build failed"; }
    version=$(header_version)
    run_consumer "$out/count_keys" "$version"
    run_consumer "$out/count_keys_static" "$version"
    [ ! -e "$out/vorn/tests" ] || fail "the parent project built vorn's tests"
    ;;

  man)
    need man groff
    pages=("$stage"/share/man/man1/*.1 "$stage"/share/man/man3/*.3)
    for page in "${pages[@]}"; do
      warnings=$(groff -man -ww -z -t "$page" 2>&1)
      [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
      shown=$(MANWIDTH=80 man -l "$page" 2>&1) || fail "man -l $(basename "$page") failed: $shown"
      for section in NAME SYNOPSIS DESCRIPTION; do
        grep -q "^$section" <<<"$shown" || fail "$(basename "$page") shows no $section section"
      done
    done
    # The synopsis of the C API page names every function and variable of
    # the public header.
    synopsis=$(MANWIDTH=200 man -l "$stage/share/man/man3/vorn.3" | sed -n '/^SYNOPSIS/,/^DESCRIPTION/p')
    declared=$(grep -oE '\bvorn_[a-z_]+ *\(|\bvorn_[a-z_]+;' "$source_dir/vorn/vorn.h" | tr -d ' (;' | sort -u)
    for name in $declared; do
      grep -qw -- "$name" <<<"$synopsis" || fail "the synopsis of vorn.3 does not name $name, which vorn/vorn.h declares"
    done
    ;;

  python)
    need cmake
    python=${PYTHON:?the interpreter the module is built for}
    root=$work/python-root
    rm -rf "$root"
    DESTDIR=$root cmake --install "$build_dir" --component python >/dev/null
    modules=$(find "$root" -name 'vorn.*.so')
    [ "$(wc -l <<<"$modules")" = 1 ] && [ -n "$modules" ] || fail "installed modules: '$modules' (one wanted)"
    dir=$(dirname "$modules")
    [ -e "$dir/vorn.pyi" ] || fail "no vorn.pyi beside the module"
    # Where the interpreter looks for modules, and the module works from
    # there on its own (the library is inside it).
    "$python" -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "${dir#"$root"}" ||
      fail "the module went to ${dir#"$root"}, which is not on the sys.path of $python"
    [ -z "$(readelf -d "$modules" | grep NEEDED | grep -i vorn)" ] || fail "the module needs libvorn.so"
    got=$(cd "$work" && PYTHONPATH=$dir "$python" -c '
import sys, vorn
assert vorn.__file__.startswith(sys.argv[2]), vorn.__file__
with vorn.open(sys.argv[1]) as db:
    print(len(db), db[b"item-042"].decode())' "$example" "$dir") || fail "the installed module failed"
    [ "$got" = "305 blue triangle, size 4; note 0; note 1" ] || fail "the installed module read '$got'"
    ;;

  *)
    fail "unknown check"
    ;;
esac
