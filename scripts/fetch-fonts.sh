#!/usr/bin/env bash
# Fetches the panel's fonts: IBM Plex Sans and Mono from the npm registry
# with `npm pack`, each tarball checked against its pinned sha512 before
# anything is taken from it. Keeps the ten WOFF2 files the pages use and
# the licence under build/fonts (never in git), where CMake embeds them.
# Idempotent: prints nothing when the files are there.
#   scripts/fetch-fonts.sh [directory]      (default: build/fonts)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/fonts}

version=5.3.0
declare -A integrity=(
  [ibm-plex-sans]="sha512-CbE4CbbEEZJX860XyUiRpsksXIQR8Rp2XDva2VO53NJox9tVNtusrysd2x5YkUEY3ErQ66W1IiiQL8/wihhw5w=="
  [ibm-plex-mono]="sha512-eTgnZjZEGk1QtD3ZstF+Vclo2HLAni8YMy34/DxllwZvyz1lR/1RF/xTiAquOBO7MvqBx8D2Ig2WCPMVfdZu7Q=="
)
declare -A weights=([ibm-plex-sans]="400 500 600" [ibm-plex-mono]="400 500")

files=()
for family in ibm-plex-sans ibm-plex-mono; do
  for w in ${weights[$family]}; do
    for subset in latin latin-ext; do
      files+=("$family-$subset-$w-normal.woff2")
    done
  done
done
# The stamp names the pinned tarballs, so a changed pin fetches again.
stamp="$version ${integrity[ibm-plex-sans]} ${integrity[ibm-plex-mono]}"

complete=1
for f in "${files[@]}" OFL-ibm-plex.txt; do
  [[ -s "$out/$f" ]] || complete=
done
if [[ -n "$complete" && -f "$out/.stamp" && "$(cat "$out/.stamp")" == "$stamp" ]]; then
  exit 0
fi

npm=$(command -v npm || true)
if [[ -z "$npm" ]]; then
  echo "fetch-fonts: npm is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "fetch-fonts: fetching @fontsource/ibm-plex-sans and @fontsource/ibm-plex-mono $version" >&2
for family in ibm-plex-sans ibm-plex-mono; do
  (cd "$work" && "$npm" pack --silent --cache "$work/cache" "@fontsource/$family@$version" >/dev/null)
  tarball="$work/fontsource-$family-$version.tgz"
  got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [[ "$got" != "${integrity[$family]}" ]]; then
    echo "fetch-fonts: @fontsource/$family@$version has integrity $got, expected ${integrity[$family]}" >&2
    exit 1
  fi
  mkdir -p "$work/$family"
  tar -xzf "$tarball" -C "$work/$family" --no-same-owner --no-same-permissions package/LICENSE package/files
done

mkdir -p "$work/fonts"
for family in ibm-plex-sans ibm-plex-mono; do
  for w in ${weights[$family]}; do
    for subset in latin latin-ext; do
      f="$family-$subset-$w-normal.woff2"
      cp "$work/$family/package/files/$f" "$work/fonts/$f"
    done
  done
done
# The two licences are the same OFL 1.1 text under each family's own
# copyright line; the file carries both.
{
  cat "$work/ibm-plex-sans/package/LICENSE"
  if ! cmp -s "$work/ibm-plex-sans/package/LICENSE" "$work/ibm-plex-mono/package/LICENSE"; then
    printf '\n\n'
    cat "$work/ibm-plex-mono/package/LICENSE"
  fi
} >"$work/fonts/OFL-ibm-plex.txt"
printf '%s' "$stamp" >"$work/fonts/.stamp"

mkdir -p "$out"
for f in "${files[@]}" OFL-ibm-plex.txt .stamp; do
  mv -f "$work/fonts/$f" "$out/$f"
done
exit 0
