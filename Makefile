# Two entry points for a fresh Debian 12 machine: `make run` and `make check`.
BUILD ?= build
# One clang tree with ASan, UBSan and libFuzzer's instrumentation holds both
# the tests under the sanitizers and the fuzz targets, so CI builds it once.
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= $(SANITIZE_BUILD)
TSAN_BUILD ?= build-tsan
# Seconds each fuzz target runs: briefly in CI, longer by hand. CI's run is
# a smoke test after the corpus replay, which checks every committed input;
# its 127 targets at 2 s take some 4 CPU-minutes.
FUZZ_CI_TIME ?= 2
FUZZ_TIME ?= 600
JOBS ?= $(shell nproc)
# Tests of the sanitizer tree run at once; CI runs more than it has cores,
# since they leave a third of the CPU idle waiting on children and sockets.
SANITIZE_TEST_JOBS ?= $(JOBS)
# CI builds with WERROR=ON: a warning fails the build there, never a user's.
WERROR ?= OFF
# Optimisation and debug flags per tree. A user's build keeps full debug
# information; CI asks for line tables only, which is enough for the
# sanitizers' stack traces and halves the compile time.
# The TEST_ variants are appended for the unit tests' own sources only.
OPT_FLAGS ?= -O2 -g
TEST_OPT_FLAGS ?=
SANITIZE_OPT_FLAGS ?= $(OPT_FLAGS)
SANITIZE_TEST_OPT_FLAGS ?= $(TEST_OPT_FLAGS)
TSAN_OPT_FLAGS ?= $(OPT_FLAGS)
TSAN_TEST_OPT_FLAGS ?= $(TEST_OPT_FLAGS)
# OFF: the ordinary tree leaves the benchmark programs out. Every build of
# it, `make check` too, compiles them by default; CI, which never runs them,
# compiles them unoptimised (BENCH_OPT_FLAGS, appended for their own sources;
# empty: the tree's flags), so a change that breaks them fails there.
BUILD_BENCH ?= ON
BENCH_OPT_FLAGS ?=
# ON: the ordinary tree also builds the fuzz targets on a replay driver and
# replays their corpora as tests. CI turns it off there: the sanitizer tree
# replays every corpus under ASan and UBSan, the stronger check.
FUZZ_REPLAY ?= ON
# ON: the sanitizer (and fuzz) tree and the TSan tree compile their
# libraries as unity builds (VELTRIX_UNITY); CI turns it on.
SANITIZE_UNITY ?= OFF
TSAN_UNITY ?= OFF
# Linker for every tree (-fuse-ld=), e.g. LINKER=lld; empty: the compiler's.
LINKER ?=
TREE_FLAGS = "-DVELTRIX_LINKER=$(LINKER)"

FUZZ_FLAGS = -DVELTRIX_SANITIZE=ON -DVELTRIX_FUZZ=ON -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVELTRIX_BUILD_BENCH=OFF -DVELTRIX_WERROR=$(WERROR) "-DVELTRIX_OPT_FLAGS=$(SANITIZE_OPT_FLAGS)" \
  "-DVELTRIX_TEST_OPT_FLAGS=$(SANITIZE_TEST_OPT_FLAGS)" -DVELTRIX_UNITY=$(SANITIZE_UNITY) $(TREE_FLAGS)
SANITIZE_FLAGS ?= $(FUZZ_FLAGS)
# What check-tsan runs, and nothing else.
TSAN_TARGETS = consensus_tests kernel_tests net_tests node_tests rpc_tests wallet_tests tools_tests qt_tests

.PHONY: all deps configure build run check build-sanitize check-sanitize build-tsan check-tsan configure-sanitize fuzz fuzz-ci fuzz-ci-built fuzz-long clean

all: build

deps:
	@scripts/install-deps.sh

# `make run` and `make check` started side by side share the tree: one
# configures or builds it at a time (flock), the other then finds it done.
TREE_LOCK = mkdir -p $(BUILD) && flock $(BUILD)/.tree.lock

configure: deps
	$(TREE_LOCK) cmake -S . -B $(BUILD) -G Ninja -DVELTRIX_WERROR=$(WERROR) "-DVELTRIX_OPT_FLAGS=$(OPT_FLAGS)" "-DVELTRIX_TEST_OPT_FLAGS=$(TEST_OPT_FLAGS)" \
	  -DVELTRIX_BUILD_BENCH=$(BUILD_BENCH) "-DVELTRIX_BENCH_OPT_FLAGS=$(BENCH_OPT_FLAGS)" -DVELTRIX_FUZZ_REPLAY=$(FUZZ_REPLAY) $(TREE_FLAGS)

build: configure
	$(TREE_LOCK) cmake --build $(BUILD) -j $(JOBS)

# The node on a private regression-test chain, in the foreground; Ctrl-C stops it.
run: build
	$(BUILD)/src/veltrixd -regtest

# Each test run gets a fresh TMPDIR below its tree and fails when it leaves
# anything there (scripts/with-test-tmp.sh). First, every test of the tree
# must have a time-out; not as a test itself, as listing the tests rewrites
# the log that the run's failure report is read from.
CHECK_TIMEOUTS = python3 scripts/check-test-timeouts.py ctest
check: build
	$(CHECK_TIMEOUTS) $(BUILD)
	scripts/with-test-tmp.sh $(BUILD) ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

configure-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja $(SANITIZE_FLAGS)

# The tests under ASan and UBSan, every fuzz target replaying its corpus
# (built as libFuzzer programs, which fuzz-ci then runs without a rebuild).
build-sanitize: configure-sanitize
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

check-sanitize: build-sanitize
	$(CHECK_TIMEOUTS) $(SANITIZE_BUILD)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  scripts/with-test-tmp.sh $(SANITIZE_BUILD) ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(SANITIZE_TEST_JOBS)

# Under ThreadSanitizer: the shared caches (concurrent readers and a writer),
# the script check queue's workers, the validation signals' queue thread,
# the wallet database's one-writer permit, the GUI's wallet model unloaded
# while an RPC thread uses its wallet, and its node model's tip hash read
# while a node thread reports a new tip.
build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DVELTRIX_TSAN=ON -DVELTRIX_BUILD_BENCH=OFF -DVELTRIX_WERROR=$(WERROR) "-DVELTRIX_OPT_FLAGS=$(TSAN_OPT_FLAGS)" \
	  "-DVELTRIX_TEST_OPT_FLAGS=$(TSAN_TEST_OPT_FLAGS)" -DVELTRIX_UNITY=$(TSAN_UNITY) $(TREE_FLAGS)
	cmake --build $(TSAN_BUILD) --target $(TSAN_TARGETS) -j $(JOBS)

check-tsan: build-tsan
	@# One ctest run a line: the joined patterns exceed ctest's limit of
	@# parenthesised groups, and a pattern that matches nothing is an error.
	@# The GUI's tests use Qt's own event dispatcher: GLib's wakes threads
	@# inside GLib, out of TSan's sight and of the Qt-only suppressions
	@# (test/sanitizer_suppressions/tsan-qt.txt).
	@$(CHECK_TIMEOUTS) $(TSAN_BUILD)
	@QT_NO_GLIB=1 scripts/with-test-tmp.sh $(TSAN_BUILD) sh -c 'grep -v -e "^#" -e "^$$" test/tsan_suites.txt | while read -r re; do \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure --no-tests=error -j $(JOBS) -R "$$re" || exit 1; \
	done'

# The libFuzzer targets (clang 16, ASan and UBSan) of the fuzz tree; in the
# shared tree after check-sanitize there is nothing left to build.
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja $(FUZZ_FLAGS)
	cmake --build $(FUZZ_BUILD) --target veltrix_fuzz_targets -j $(JOBS)

# Every target side by side, JOBS at a time. fuzz-ci-built is the same run
# on a tree already built: it configures nothing, so CI starts it beside
# check-sanitize in their shared tree.
FUZZ_CI_RUN = FUZZ_SEED=1 TEST_RUN_NAME=fuzz scripts/with-test-tmp.sh $(FUZZ_BUILD) scripts/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_CI_TIME) $(JOBS)
fuzz-ci: fuzz
	$(FUZZ_CI_RUN)

fuzz-ci-built:
	$(FUZZ_CI_RUN)

fuzz-long: fuzz
	scripts/with-test-tmp.sh $(FUZZ_BUILD) scripts/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_TIME) $(JOBS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
