#!/bin/sh
# Runs the demo daemon in the foreground from the repository's root (make
# demo): on demo/run/kelbo.conf, a copy of the tracked demo/kelbo.conf made
# on the first start. Every change the demo makes (the panel, the wizard,
# `kelbo module`) and every backup of it stays under demo/run/, so the
# checkout stays clean and `rm -rf demo/run` forgets everything.
#   demo/start.sh path/to/kelbo
set -eu
kelbo=${1:?"upotreba: demo/start.sh <putanja do kelbo programa>"}
cd "$(dirname "$0")/.."
mkdir -p demo/run
if [ ! -e demo/run/kelbo.conf ]; then
  # Only the owner reads it: the panel's settings land here.
  umask 077
  cp demo/kelbo.conf demo/run/kelbo.conf.new
  mv demo/run/kelbo.conf.new demo/run/kelbo.conf
fi
exec "$kelbo" -c demo/run/kelbo.conf daemon
