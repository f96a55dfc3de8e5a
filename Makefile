# make demo  : installs what the demo needs when it is missing, builds only what the demo runs, and runs it.
# make test  : installs what is missing, builds a normal, an ASan+UBSan and a ThreadSanitizer tree, and runs the
#              tests in each; then the Windows tests (make test-windows: MinGW-w64 cross build, run under Wine).
#              scripts/test-all.sh builds each next tree at idle priority while the tree before it is tested.
JOBS        ?= $(shell nproc)
BUILD_DIR   ?= build
ASAN_DIR    ?= build-asan
TSAN_DIR    ?= build-tsan
WINDOWS_DIR ?= build-windows
CTEST_FLAGS ?= --output-on-failure --no-tests=error -j $(JOBS)
# Warnings are errors in the test builds (CI), plain warnings otherwise.
WERROR      ?= OFF

.PHONY: all deps deps-demo configure build build-demo build-asan build-tsan test test-normal test-asan test-tsan \
        prepare-windows test-windows demo clean

all: build

deps:
	@bash scripts/install-deps.sh all

deps-demo:
	@bash scripts/install-deps.sh demo

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_WARNINGS_AS_ERRORS=$(WERROR) \
	  -DKEL_BUILD_TESTS=ON -DKEL_BUILD_BENCHMARKS=ON

# A new tree for the demo leaves the tests and benchmarks out (their packages are not installed for it); a tree
# that was configured before keeps what it has.
DEMO_TREE_OPTIONS = $(if $(wildcard $(BUILD_DIR)/CMakeCache.txt),,-DKEL_BUILD_TESTS=OFF -DKEL_BUILD_BENCHMARKS=OFF)
build-demo: deps-demo
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_WARNINGS_AS_ERRORS=$(WERROR) \
	  $(DEMO_TREE_OPTIONS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target demo-programs

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DKEL_SANITIZE=ON -DKEL_BUILD_BENCHMARKS=OFF \
	  -DKEL_WARNINGS_AS_ERRORS=$(WERROR)
	cmake --build $(ASAN_DIR) -j $(JOBS)

# Tests with an upper time bound (label "timing") run after the others, one at a time, so that the parallel run
# does not load the machine under them.
test-normal: build
	cd $(BUILD_DIR) && ctest $(CTEST_FLAGS) -LE timing && ctest $(CTEST_FLAGS) -j 1 -L timing

test-asan: build-asan
	cd $(ASAN_DIR) && export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 && \
	  ctest $(CTEST_FLAGS) -LE timing && ctest $(CTEST_FLAGS) -j 1 -L timing

build-tsan: deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DKEL_TSAN=ON -DKEL_BUILD_BENCHMARKS=OFF \
	  -DKEL_WARNINGS_AS_ERRORS=$(WERROR)
	cmake --build $(TSAN_DIR) -j $(JOBS)

# Every test but the Python ones (label "python": the interpreter is not instrumented, and the runtime cannot be
# loaded into it). tests/tsan.supp lists what crosses processes, where ThreadSanitizer cannot see the ordering.
# Children forked from a process with threads (RunInChild) start threads of their own: die_after_fork=0 lets them
# run, unchecked. Where the kernel maps memory where this runtime does not expect it ("unexpected memory
# mapping"), the tests run with address randomisation off (setarch -R). A suppression matches only a stack the
# runtime can restore; on a loaded machine the default history (history_size=2) loses the far side's stack of a
# hand-over, and the race is reported unmatched, so the history is kept at its largest.
TSAN_OPTIONS_ALL := suppressions=$(abspath tests/tsan.supp):halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:history_size=7
test-tsan: build-tsan
	cd $(TSAN_DIR) && export TSAN_OPTIONS=$(TSAN_OPTIONS_ALL) && run= && \
	  if ! tests/support/kel_test_support_selftest --gtest_list_tests >/dev/null 2>&1; then \
	    run="setarch $$(uname -m) -R"; fi && \
	  $$run ctest $(CTEST_FLAGS) -LE 'timing|python' && \
	  $$run ctest $(CTEST_FLAGS) -j 1 -L timing -LE python

WINDOWS_SCRIPT = JOBS=$(JOBS) WERROR=$(WERROR) WINDOWS_BUILD_DIR=$(WINDOWS_DIR) LINUX_BUILD_DIR=$(BUILD_DIR) \
  bash scripts/test-windows.sh
test-windows: deps
	$(WINDOWS_SCRIPT)

# The Windows tree built and its Wine prefix made, without running the tests.
prepare-windows: deps
	$(WINDOWS_SCRIPT) --prepare

test:
	JOBS=$(JOBS) bash scripts/test-all.sh
test test-normal test-asan test-tsan prepare-windows test-windows: WERROR = ON

demo: build-demo
	bash scripts/run-demo.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(WINDOWS_DIR)
