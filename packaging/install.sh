#!/bin/bash
# Installs the kelbo of this package directory: the program under a
# temporary name, then renamed over the installed one (a running daemon and
# a reader never see half a file), the systemd units, and a restart of
# kelbo. Run as root from the package directory. With KELBO_UPDATE=1 (the
# update installation) the first-run setup link is not printed again.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
prefix="${KELBO_PREFIX:-/usr/local/kelbo}"
units="${KELBO_UNIT_DIR:-/etc/systemd/system}"

install -d -m 0755 "$prefix"
tmp="$prefix/.kelbo.new.$$"
install -m 0755 "$here/kelbo" "$tmp"
sync -f "$tmp" 2>/dev/null || sync
mv -f "$tmp" "$prefix/kelbo"

install -d -m 0755 "$units"
for unit in kelbo.service kelbo-update.service kelbo-master.service; do
  if [ -f "$here/systemd/$unit" ]; then
    install -m 0644 "$here/systemd/$unit" "$units/.$unit.new"
    mv -f "$units/.$unit.new" "$units/$unit"
  fi
done

systemctl daemon-reload
systemctl enable kelbo.service >/dev/null 2>&1 || true
systemctl restart kelbo

if [ -z "${KELBO_UPDATE:-}" ]; then
  "$prefix/kelbo" setup-link || true
fi
