# Sourced by the set-up scripts: finds what a script needs and lacks, and
# installs it with apt-get when run as root on Debian; otherwise stops with
# one line naming the command to run.
#
#   need_command <command> <package>   the command must be on PATH
#   need_file <path> <package>         one of the paths must exist (a|b|c)
#   need <package> <test command...>   the test command must succeed
#   install_missing                    installs what the calls above found missing

missing_packages=()

need() {
  local package=$1
  shift
  if ! "$@" >/dev/null 2>&1; then
    case " ${missing_packages[*]} " in
      *" $package "*) ;;
      *) missing_packages+=("$package") ;;
    esac
  fi
}
need_command() { need "$2" command -v "$1"; }
any_exists() {
  local path
  IFS='|' read -ra paths <<<"$1"
  for path in "${paths[@]}"; do [ -e "$path" ] && return 0; done
  return 1
}
need_file() { need "$2" any_exists "$1"; }

install_missing() {
  local script
  script=$(basename "$0")
  [ ${#missing_packages[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$script: missing ${missing_packages[*]}; run: sudo apt-get install -y ${missing_packages[*]}" >&2
    exit 1
  fi
  if ! command -v apt-get >/dev/null; then
    echo "$script: missing the Debian packages ${missing_packages[*]} (or their equivalents); install them and run again" >&2
    exit 1
  fi
  echo "$script: installing ${missing_packages[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing_packages[@]}" >/dev/null
  missing_packages=()
}

# What every build needs: C and C++ compilers, CMake and Ninja.
need_build_tools() {
  need_command cc gcc
  need_command c++ g++
  need_command cmake cmake
  need_command ninja ninja-build
}

# The Python module and its tests: Debian's interpreter with its development
# files and pytest. The packages serve /usr/bin/python3, whichever python3
# comes first on PATH, so the builds are told to use that one.
debian_python=/usr/bin/python3
python_has_headers() {
  "$debian_python" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'
}
need_python() {
  need python3-dev python_has_headers
  need python3-pytest "$debian_python" -c 'import pytest'
}

# The other stores' dump and load tools that the interchange tests run
# (tests/tool/interchange_test.cc): the test fails, never skips, without them.
need_peer_tools() {
  need_command mdb_load lmdb-utils
  need_command mdb_dump lmdb-utils
  need_command db5.3_load db5.3-util
  need_command db5.3_dump db5.3-util
}
