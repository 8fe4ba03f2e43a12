# Entry points for people and CI. The build trees live under build/:
#   build/release  optimised binary and benchmarks
#   build/test     AddressSanitizer + UndefinedBehaviorSanitizer, runs the tests
#   build/tsan     ThreadSanitizer, for the concurrency tests (make tsan)
#   build/tsa      clang's lock analysis: every library and the program
#                  compiled with -Wthread-safety -Werror, and the check that
#                  it bites (make tsa)
#   build/fuzz     clang's libFuzzer targets over every parser of outside
#                  input (make fuzz; FUZZ_TIME seconds each, default 60)
JOBS ?= $(shell nproc)
# The AddressSanitizer tree's tests run two to a core: most of them wait on
# daemons, sockets and child processes rather than compute, and each holds
# beside other load (CI's run on two cores checks that).
TEST_JOBS ?= $(shell expr $(JOBS) \* 2)
# Every tree compiles through ccache when it is installed: CI builds a fresh
# clone each time, and on two cores a cold build of the three trees takes
# most of its time.
CCACHE := $(shell command -v ccache 2>/dev/null)
CMAKE_GEN := -G Ninja $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))
# The checking trees' objects are cached under paths relative to the clone,
# so that a fresh clone in another folder (CI's) takes what an earlier build
# of the same sources compiled. Debug information may then name the folder
# of that earlier build.
test tsan tsa: export CCACHE_BASEDIR = $(CURDIR)
test tsan tsa: export CCACHE_NOHASHDIR = 1

.PHONY: all deps release test tsan tsa fuzz bench bench-web bench-nginx-sock bench-feeds bench-flood bench-nft bench-waf-probe bench-panel bench-module-set bench-setup-apply bench-pages bench-whm bench-start bench-shared bench-memory soak demo clean

all: release

deps:
	@scripts/install-deps.sh

build/release/build.ninja: | deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKELBO_TESTS=OFF -DKELBO_BENCH=ON

# -g1: line tables only. Sanitizer reports keep file and line, and the
# sanitizer trees compile in about half the time of full debug information.
# -O0: g++ 12 takes twice as long to optimise the code that AddressSanitizer
# and UndefinedBehaviorSanitizer instrumented as to compile it unoptimised
# (the coroutine servers most), and every check stays; the tests that are
# pure computation run slower, most tests wait on processes and sockets.
build/test/build.ninja: | deps
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DKELBO_SANITIZE=address

# The package tests only: the end-to-end tests of the real binary run in
# build/test, and building and running them a second time here would take
# CI past its time limit.
build/tsan/build.ninja: | deps
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DKELBO_SANITIZE=thread \
	  -DKELBO_CLI_TESTS=OFF

# The production code only: the tests and benchmarks run in the other trees,
# and compiling them again here would double the tree's time.
build/tsa/build.ninja: | deps
	cmake -S . -B build/tsa $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DKELBO_THREAD_SAFETY=ON

build/fuzz/build.ninja: | deps
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DKELBO_FUZZ=ON -DKELBO_TESTS=OFF

release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

test: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/test --output-on-failure -j $(TEST_JOBS)

# The test binaries only: the program and the libraries that only it links
# run in no test here.
tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target tests
	TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/scripts/tsan.supp" ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

tsa: deps build/tsa/build.ninja
	cmake --build build/tsa -j $(JOBS) --target libraries
	ctest --test-dir build/tsa --output-on-failure -j $(JOBS) -R '^sync_analysis\.'

# Each target for FUZZ_TIME seconds (FUZZ_PARALLEL at once); new inputs go
# to build/fuzz/corpus, faults to build/fuzz/findings, and any new one fails.
fuzz: deps build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target fuzzers
	FUZZ_TIME=$(or $(FUZZ_TIME),60) scripts/fuzz.sh build/fuzz

bench: release
	@set -e; for b in $$(find build/release -name 'kelbo_*_bench' -type f -perm -u+x | sort); do \
	  echo "== $$b"; $$b --benchmark_counters_tabular=true; done

# Real nginx feeding the real daemon under wrk: the highest request rate
# without a lost record (root; QLEN=512 for a systemd host's queue limit).
bench-web: release
	scripts/bench-web.sh build/release/cmd/kelbo/kelbo

# nginx's syslog datagrams at RATE records/s (default 100,000) for 10 s
# into the real daemon, on an empty table and at 200,000 blocked: the
# records lost, min/median/max of three runs (root; a private network
# namespace with the queue limit 512; OLD_KELBO=path runs another binary
# beside it).
bench-nginx-sock: release
	scripts/bench-nginx-sock.sh build/release/cmd/kelbo/kelbo build/release/internal/inputs/httpin/kelbo_nginx_sender

# A botnet flood through the HTTP socket (logpipe, queue limit 512, real nft
# in a private namespace): the highest rate without a lost record (root).
bench-feeds: release
	scripts/bench-feeds.sh build/release/cmd/kelbo/kelbo

bench-flood: release
	scripts/bench-flood.sh build/release/cmd/kelbo/kelbo

# The real daemon holding a large feed with the real nftables backend in a
# private namespace: status time, idle CPU, nft runs per minute, stop time
# (root; OLD_KELBO=path runs another binary beside it).
bench-nft: release
	scripts/bench-nft.sh build/release/cmd/kelbo/kelbo

# The whole `kelbo waf probe` process over 20,000 mod_security2 lines.
bench-waf-probe: release
	scripts/bench-waf-probe.sh build/release/cmd/kelbo/kelbo

# The panel's /api/status over TLS with keep-alive under wrk beside nginx
# answering the same bytes, and its p99 while 50 clients post wrong
# passwords (root; a private network namespace).
bench-panel: release
	scripts/bench-panel.sh build/release/cmd/kelbo/kelbo

# module_set of mode through the real daemon's control socket: the
# socket alone, the change that changes nothing, and the one that edits
# and reloads.
bench-module-set: release
	scripts/bench-module-set.sh build/release/cmd/kelbo/kelbo

# setup_apply with the web input and the WAF on the real Apache beside the
# server's own configtest and graceful reload (root; private namespaces;
# the test tree's binaries).
bench-setup-apply: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS) --target kelbo_cli_test
	scripts/bench-setup-apply.sh build/test

# The panel page in headless chromium against the real daemon (root; a
# private network namespace): its bytes with scripts, style sheet and the
# two preloaded fonts, and the time from navigation to the drawn overview.
bench-pages: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS) --target kelbo_cli_test
	build/test/cmd/kelbo/kelbo_cli_test --gtest_filter='RealPages.*' | grep '^pages: '

# One kelbo whm-cgi request end to end (a new process per request, as WHM
# runs it), page, style sheet and api=status through the real daemon (root).
bench-whm: release
	scripts/bench-whm.sh build/release/cmd/kelbo/kelbo

# What every command pays before it does anything: /bin/true, version,
# status with and without the daemon, one whm-cgi request and logpipe, each
# a fresh process on one core (whm-cgi only as root).
bench-start: release
	scripts/bench-start.sh build/release/cmd/kelbo/kelbo

# Shared decisions end to end: the real master and two real daemons with
# the nftables backend, each in a network namespace of its own (root):
# 10,000 blocks made on node A, the time until all are in node B's kernel
# set (COUNT=n for another number).
bench-shared: release
	scripts/bench-shared.sh build/release/cmd/kelbo/kelbo

# The daemon's memory per blocked subject after a flood of 200,000 through
# logpipe and after a restart on its own state, each beside an empty table,
# and the restart's time until status answers (root; real nft in a private
# network namespace; min/median/max of three runs).
bench-memory: release
	scripts/bench-memory.sh build/release/cmd/kelbo/kelbo

# Mixed hostile load on the real daemon and the real nftables backend for
# SOAK_MINUTES (default 30), with a per-minute table and a verdict at the
# end (root; a private network namespace; not part of CI).
soak: release
	scripts/soak.sh build/release/cmd/kelbo/kelbo

# The daemon in the foreground on the demo configuration: in-memory
# firewall, socket, state and events under demo/run/, the panel on
# 127.0.0.1:8540 and nothing sent off the machine. It runs on
# demo/run/kelbo.conf, a copy of demo/kelbo.conf made on the first start,
# so that the panel's changes and their backups stay under demo/run/.
# From a second terminal: build/release/cmd/kelbo/kelbo -c demo/run/kelbo.conf status
demo: release
	demo/start.sh build/release/cmd/kelbo/kelbo

clean:
	rm -rf build

# The program where the systemd units and the updater start it
# (/usr/local/kelbo/kelbo), the units, the rotation rule of the events
# file, the default configuration and the proxy ranges it names.
# kelbo.conf is installed from the very file the program carries, 0600
# because it comes to hold master.key and feed keys, and never over an
# existing one: that is the operator's. DESTDIR stages a packaging tree;
# KELBO_BIN installs another build of the program (the install test's).
# The units are not enabled here: `systemctl daemon-reload` and
# `systemctl enable --now kelbo` are the operator's, after the wizard.
KELBO_BIN ?= build/release/cmd/kelbo/kelbo
UNIT_DIR ?= /etc/systemd/system
.PHONY: install install-files
# install-files after release, also under make -j.
install: release
	$(MAKE) --no-print-directory install-files

install-files:
	install -d -m 0755 $(DESTDIR)/usr/local/kelbo $(DESTDIR)$(UNIT_DIR) $(DESTDIR)/etc/logrotate.d \
	  $(DESTDIR)/etc/kelbo $(DESTDIR)/etc/kelbo/proxies
	install -m 0755 $(KELBO_BIN) $(DESTDIR)/usr/local/kelbo/kelbo
	install -m 0644 packaging/systemd/kelbo.service packaging/systemd/kelbo-update.service \
	  packaging/systemd/kelbo-master.service $(DESTDIR)$(UNIT_DIR)/
	install -m 0644 packaging/logrotate/kelbo $(DESTDIR)/etc/logrotate.d/kelbo
	install -m 0644 packaging/proxies/cloudflare.txt $(DESTDIR)/etc/kelbo/proxies/cloudflare.txt
	@if [ -e $(DESTDIR)/etc/kelbo/kelbo.conf ]; then \
	  echo "install: $(DESTDIR)/etc/kelbo/kelbo.conf exists, left as it is"; \
	else \
	  echo "install -m 0600 internal/settings/defconf/kelbo.conf $(DESTDIR)/etc/kelbo/kelbo.conf"; \
	  install -m 0600 internal/settings/defconf/kelbo.conf $(DESTDIR)/etc/kelbo/kelbo.conf; \
	fi
