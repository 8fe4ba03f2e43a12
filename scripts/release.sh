#!/bin/bash
# Makes a release directory: version.txt (the program's own version, then
# the notes), kelbo.tar.gz holding kelbo-<version>/ with the program,
# install.sh and the units, and kelbo.tar.gz.sig, the base64 of the Ed25519
# signature over the package made with the given private key (PEM).
#
#   scripts/release.sh <program> <private-key.pem> <out-dir> [notes-file]
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "upotreba: $0 <program> <privatni-ključ.pem> <izlazni-direktorijum> [beleške]" >&2
  exit 2
fi
program="$1"
key="$2"
out="$3"
notes="${4:-}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

version="$("$program" version | sed -e 's/^kelbo //')"
case "$version" in
  [0-9]*.[0-9]*.[0-9]*) ;;
  *) echo "program kaže verziju \"$version\"" >&2; exit 1 ;;
esac

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
pkg="$stage/kelbo-$version"
install -d -m 0755 "$pkg/systemd"
install -m 0755 "$program" "$pkg/kelbo"
install -m 0755 "$root/packaging/install.sh" "$pkg/install.sh"
install -m 0644 "$root"/packaging/systemd/*.service "$pkg/systemd/"

mkdir -p "$out"
tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$out/kelbo.tar.gz" "kelbo-$version"
openssl pkeyutl -sign -inkey "$key" -rawin -in "$out/kelbo.tar.gz" | base64 -w0 > "$out/kelbo.tar.gz.sig"
echo >> "$out/kelbo.tar.gz.sig"
{
  echo "$version"
  if [ -n "$notes" ]; then cat "$notes"; fi
} > "$out/version.txt"
echo "$out: kelbo $version"
