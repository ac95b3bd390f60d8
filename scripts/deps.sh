#!/bin/sh
# Installs the Debian packages named on the command line when they are missing (as root), or
# says exactly what to install and stops.
missing=""
for pkg in "$@"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing="$missing $pkg"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  # On standard error, and reading nothing: both standard streams may be the debugger's.
  echo "Installing:$missing" >&2
  apt-get update -qq </dev/null >&2 &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq$missing </dev/null >/dev/null && exit 0
  echo "apt-get install failed" >&2
  exit 1
fi
echo "Missing packages. Run:" >&2
echo "  sudo apt-get install -y$missing" >&2
exit 1
