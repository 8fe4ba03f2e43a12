#!/usr/bin/env bash
# Installs every Debian package kelbo needs to build, test and run.
# Idempotent: prints nothing and touches no package list when all is present.
# Ends with the panel's fonts (scripts/fetch-fonts.sh), which need npm.
set -euo pipefail

packages=(
  build-essential g++ clang-14 libclang-rt-14-dev cmake ninja-build pkg-config git ccache
  # LLVM's linker for the sanitizer trees: their test binaries link in a
  # third of GNU ld's time.
  lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libre2-dev libcurl4-openssl-dev libarchive-dev zlib1g-dev libfmt-dev
  libsystemd-dev libexpected-dev libkainjow-mustache-dev libnftnl-dev libmnl-dev
  nftables iproute2 util-linux systemd
  nginx apache2-bin wrk jq chromium openssl curl
  # Debian's apachectl, envvars and apache2.service: the WAF's Apache tests
  # drive the server the way the detected Debian layout does.
  apache2
  # ModSecurity in both web servers, for the tests that load the generated
  # WAF configuration. Without the recommended modsecurity-crs (CRS 3, which
  # would also create /etc/modsecurity/crs): every install here leaves the
  # recommendations out.
  libapache2-mod-security2 libnginx-mod-http-modsecurity
  # PHP's FastCGI server behind nginx, for the WAF test whose site script
  # writes forged denials through PHP's error_log.
  php-fpm
)
# Debian's npm, for the fonts, unless one is on PATH already.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exec "$(dirname "$0")/fetch-fonts.sh"
fi

if [[ $(id -u) -ne 0 ]]; then
  sudo=sudo
else
  sudo=
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# The web servers are test peers run with their own configuration; their
# packages must not start them as the machine's services.
guard=
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod 0755 /usr/sbin/policy-rc.d
  guard=1
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
[[ -n "$guard" ]] && $sudo rm -f /usr/sbin/policy-rc.d
exec "$(dirname "$0")/fetch-fonts.sh"

