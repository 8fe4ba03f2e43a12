#!/usr/bin/env bash
# The first-run wizard's apply ("setup_apply" as the panel sends it) with the
# web input and the WAF on the real Apache, and the apply that takes both
# off again, beside Apache's own configuration test and graceful reload:
# the apply runs the server's test and reload several times (the feed's
# include, the ModSecurity probe, the WAF's staged test and apply) and the
# daemon's reload after each configuration change, so the figures say how
# much of it is the web server's.
#
#   scripts/bench-setup-apply.sh [build directory]   (default build/test)
#
# Environment:
#   N=5     rounds
#
# Root; Apache with mod_security2. The harness is kelbo_cli_test's
# RealSetupFiguresHelper test: private mount, network and PID namespaces with
# tmpfs over /etc/apache2, /etc/nginx and /etc/modsecurity, nothing of the
# host's servers touched. The test tree's binaries carry AddressSanitizer,
# so the daemon's own share is an upper bound.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$root/build/test}
N=${N:-5}

die() { echo "bench-setup-apply: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (namespaces, Apache's workers)"
bin=$BUILD/cmd/kelbo/kelbo_cli_test
[ -x "$bin" ] || die "no $bin (cmake --build $BUILD --target kelbo_cli_test)"

dir=$(mktemp -d /tmp/kelbo-bench-setup.XXXXXX)
trap 'rm -rf "$dir"' EXIT
out=$(KELBO_SETUP_FIGURES=$N KELBO_SETUP_FIGURES_OUT=$dir/figures "$bin" --gtest_filter='RealSetupFiguresHelper.*' 2>&1) ||
  die "$out"
grep '^setup_apply: ' "$dir/figures" 2>/dev/null || die "no figures: $out"
