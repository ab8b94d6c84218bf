# Sourced by tools/try and tools/test: makes sure the Debian packages a
# command needs are installed before it builds anything.
#
# require_packages PACKAGE=PROBE ...
#   PROBE is a command on PATH, or an absolute path to a file, that the
#   package brings. Packages whose probe is missing are installed with
#   apt-get (saying so first) where this runs as root with apt-get at hand;
#   elsewhere they are named, with the command that installs them, and the
#   script stops with status 1. Nothing is installed when nothing is missing.

present() {
  case $1 in
    /*) [ -e "$1" ] ;;
    *) command -v "$1" >/dev/null 2>&1 ;;
  esac
}

require_packages() {
  local missing=() entry
  for entry in "$@"; do
    present "${entry#*=}" || missing+=("${entry%%=*}")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them (as root, on Debian) with:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing the missing packages: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update >&2
  apt-get install -y --no-install-recommends "${missing[@]}" >&2
}
