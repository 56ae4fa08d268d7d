#!/usr/bin/env bash
# systemd's checker on kolvo-node-updater.service as `cmake --install` lays it out, in a scratch
# root: the unit file parses, every directive is known, ExecStart names an installed executable
# and the units it orders itself against exist. Any complaint fails the test.
#   tests/packaging/verify_unit.sh BUILD_DIR
set -euo pipefail
build="$1"

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT

DESTDIR="$root" cmake --install "$build" >/dev/null
unit="$(cd "$root" && find . -name kolvo-node-updater.service -type f | sed 's|^\.||')"
[[ -n "$unit" ]] || { echo "no kolvo-node-updater.service installed under $root"; exit 1; }

# The targets and slices the unit orders itself against come from the host's systemd.
host_units=/usr/lib/systemd/system
[[ -d "$host_units" ]] || host_units=/lib/systemd/system
mkdir -p "$root/usr/lib/systemd/system"
cp -an "$host_units/." "$root/usr/lib/systemd/system/"  # never over the unit under test
# So does the shell that ExecReload runs.
mkdir -p "$root/bin"
cp -a "$(readlink -f /bin/sh)" "$root/bin/sh"

# No man page check: whether man(1) is present says nothing about the unit.
out="$(systemd-analyze verify --man=no --generators=no --root="$root" "$unit" 2>&1)" || {
  echo "$out"
  echo "systemd-analyze verify failed"
  exit 1
}
if [[ -n "$out" ]]; then
  echo "$out"
  echo "systemd-analyze verify complained"
  exit 1
fi
echo "systemd-analyze verify: $unit accepted"
