# make demo  : installs what is missing, builds, and runs the demo.
# make test  : installs what is missing, builds a normal and an ASan+UBSan tree, and runs every test in both;
#              then the Windows tests (make test-windows: MinGW-w64 cross build, run under Wine).
JOBS        ?= $(shell nproc)
BUILD_DIR   ?= build
ASAN_DIR    ?= build-asan
WINDOWS_DIR ?= build-windows
CTEST_FLAGS ?= --output-on-failure --no-tests=error -j $(JOBS)
# Warnings are errors in the test builds (CI), plain warnings otherwise.
WERROR      ?= OFF

.PHONY: all deps configure build build-asan test test-normal test-asan test-windows demo clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_WARNINGS_AS_ERRORS=$(WERROR)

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

test-windows: deps
	JOBS=$(JOBS) WERROR=$(WERROR) WINDOWS_BUILD_DIR=$(WINDOWS_DIR) bash scripts/test-windows.sh

test: test-normal test-asan test-windows
test test-normal test-asan test-windows: WERROR = ON

demo: build
	bash scripts/run-demo.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(WINDOWS_DIR)
