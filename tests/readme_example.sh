#!/usr/bin/env bash
# The C program of the README ("Writing from C") compiles clean as C11 with
# -Wwrite-strings and as C++20, warnings as errors, and runs.
#
#   readme_example.sh <source dir> <libvorn.so> <work dir> [extra flags]   (CC, CXX from the environment)
set -euo pipefail
source_dir=${1:?source dir}
library=${2:?libvorn.so}
work=${3:?work dir}
read -r -a extra <<<"${4:-}"
rm -rf "$work" && mkdir -p "$work/vorn"
# The first C block after the heading, without its fences.
awk '/^## Writing from C/ {on = 1} on && /^```c$/ {grab = 1; next} grab && /^```$/ {exit} grab {print}' \
  "$source_dir/README.md" >"$work/example.c"
[ -s "$work/example.c" ] || { echo "no C program under \"## Writing from C\" in README.md" >&2; exit 1; }
cp "$source_dir/vorn/vorn.h" "$work/vorn/vorn.h"
libdir=$(dirname "$library")
warnings=(-Wall -Wextra -Werror -Wwrite-strings "${extra[@]}")
"${CC:-cc}" -std=c11 "${warnings[@]}" -I"$work" -o "$work/example_c" "$work/example.c" \
  -L"$libdir" -lvorn -Wl,-rpath,"$libdir"
"${CXX:-c++}" -std=c++20 -x c++ "${warnings[@]}" -I"$work" -o "$work/example_cxx" "$work/example.c" \
  -x none -L"$libdir" -lvorn -Wl,-rpath,"$libdir"
for program in example_c example_cxx; do
  (cd "$work" && rm -f my.vorn && "./$program") || { echo "$program exited with status $?" >&2; exit 1; }
done
echo "the README's C program compiles clean as C and C++ and runs"
