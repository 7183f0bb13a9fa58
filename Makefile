# The two commands of the README: `make demo` and `make test`. Both set up everything
# they need through scripts/bootstrap first. `make bench` also installs the peers the
# benchmarks compare against (scripts/bootstrap --bench), builds the C++ benchmarks,
# installs the package and prints one summary table (bench/run_all.py; BENCH_ARGS=--quick
# for fewer rounds).
PYTHON ?= python3
BUILD_DIR ?= build/dev
ASAN_DIR ?= build/asan
JOBS ?= $(shell nproc)
JEMALLOC_PREFIX ?= $(CURDIR)/.deps/jemalloc
CMAKE_COMMON = -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
	-DDRUVO_JEMALLOC_PREFIX=$(JEMALLOC_PREFIX)
export JEMALLOC_PREFIX
# PIP_TARGET=/some/dir installs the package there instead of into the interpreter's
# site-packages (pytest then runs with PYTHONPATH pointing at it).
PIP_TARGET ?=
PIP_INSTALL = $(PYTHON) -m pip install --no-build-isolation --no-deps -q \
	-C build-dir=build/wheel -C cmake.define.DRUVO_JEMALLOC_PREFIX=$(JEMALLOC_PREFIX) \
	-C cmake.define.DRUVO_TEST_MODULES=ON \
	$(if $(PIP_TARGET),--upgrade --target $(PIP_TARGET)) .
PYTEST_ENV = $(if $(PIP_TARGET),PYTHONPATH=$(PIP_TARGET))

.PHONY: bootstrap build cpp-test install pytest test test-asan asan-install fuzz soak demo bench clean stubs

bootstrap:
	PYTHON=$(PYTHON) bash scripts/bootstrap

build: bootstrap
	cmake -S . -B $(BUILD_DIR) $(CMAKE_COMMON) -DDRUVO_BUILD_TESTS=ON -DDRUVO_BUILD_EXTENSION=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

cpp-test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

install: bootstrap
	$(PIP_INSTALL)

pytest: install
	cd tests/python && $(PYTEST_ENV) $(PYTHON) -m pytest -q -p no:cacheprovider .

test: cpp-test pytest

# The sanitizer run: the C++ tests, then the Python suite against the extension built
# with AddressSanitizer and UndefinedBehaviorSanitizer. The interpreter is not built
# with the sanitizer, so its runtime is preloaded; after it comes an allocator table
# (tests/asan/malloc_table.c) that hands the module's allocator hook to the sanitizer's
# malloc, so that the module's own blocks get red zones too (jemalloc's arenas would
# hide them). Leak detection is off for the interpreter's run: CPython and libtorch keep
# their allocations until exit by design; `make soak` measures the module's leaks.
ASAN_PY_BUILD ?= build/asan-wheel
ASAN_PY_TARGET ?= $(CURDIR)/.pytarget-asan
# libstdc++ is preloaded right after the runtime: the interpreter does not link it, and
# without it the runtime's hook of C++ throws finds no thrower to pass on to, so the first
# exception libtorch throws (for example on an array type it refuses) aborts.
ASAN_RUNTIME = $(shell $(CXX) -print-file-name=libasan.so)
ASAN_STDCXX = $(shell $(CXX) -print-file-name=libstdc++.so.6)
ASAN_TABLE = $(CURDIR)/$(ASAN_PY_BUILD)/libdruvo_asan_malloc_table.so
ASAN_PY_ENV = PYTHONPATH=$(ASAN_PY_TARGET) LD_PRELOAD="$(ASAN_RUNTIME):$(ASAN_STDCXX):$(ASAN_TABLE)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:detect_odr_violation=0:abort_on_error=1:$(ASAN_OPTIONS) \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:$(UBSAN_OPTIONS) DRUVO_ASAN_TABLE=$(ASAN_TABLE)

test-asan: bootstrap
	cmake -S . -B $(ASAN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DDRUVO_SANITIZE=ON \
		-DDRUVO_BUILD_TESTS=ON -DDRUVO_BUILD_EXTENSION=OFF
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)
	$(MAKE) asan-install
	cd tests/python && $(ASAN_PY_ENV) $(PYTHON) -m pytest -q -p no:cacheprovider .

asan-install: bootstrap
	$(PYTHON) -m pip install --no-build-isolation --no-deps -q -C build-dir=$(ASAN_PY_BUILD) \
		-C cmake.build-type=RelWithDebInfo -C cmake.define.DRUVO_SANITIZE=ON \
		-C cmake.define.DRUVO_JEMALLOC_PREFIX=$(JEMALLOC_PREFIX) -C cmake.define.DRUVO_TEST_MODULES=ON \
		--upgrade --target $(ASAN_PY_TARGET) .
	mkdir -p $(ASAN_PY_BUILD)
	$(CC) -shared -fPIC -O1 -g -Wall -Wextra -Werror -I src -o $(ASAN_TABLE) tests/asan/malloc_table.c

# A longer fuzz run than the bounded one of `make test` (FUZZ_SCALE times its inputs).
FUZZ_SCALE ?= 50
FUZZ_SEED ?= 1
fuzz: install
	$(PYTEST_ENV) $(PYTHON) tests/fuzz/run.py --scale $(FUZZ_SCALE) --seed $(FUZZ_SEED) --minimize

# Every public method called SOAK_CALLS times: resident memory and object counts must
# level off; then the thread checks. Run with the counting allocator table of the
# allocator tests preloaded, so that the module's live blocks are counted exactly.
SOAK_CALLS ?= 100000
SOAK_TABLE = $(CURDIR)/build/soak/libdruvo_test_provider.so
soak: install
	mkdir -p build/soak
	$(CC) -shared -fPIC -O2 -I src -o $(SOAK_TABLE) tests/cpp/alloc_provider/provider.c
	$(PYTEST_ENV) LD_PRELOAD=$(SOAK_TABLE) DRUVO_SOAK_TABLE=$(SOAK_TABLE) $(PYTHON) tests/soak/soak.py \
		--calls $(SOAK_CALLS)

# Regenerates the package's type stubs (python/druvo_renderers/*.pyi, py.typed) from the
# type-stub records of the freshly installed module.
stubs: install
	$(PYTEST_ENV) $(PYTHON) tools/stubgen.py

demo: install
	$(PYTEST_ENV) $(PYTHON) examples/demo.py

BENCH_ARGS ?=

bench:
	PYTHON=$(PYTHON) bash scripts/bootstrap --bench
	cmake -S . -B build/bench $(CMAKE_COMMON) -DDRUVO_BUILD_TESTS=OFF -DDRUVO_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	$(PIP_INSTALL)
	$(PYTEST_ENV) $(PYTHON) bench/run_all.py $(BENCH_ARGS)

clean:
	rm -rf build
