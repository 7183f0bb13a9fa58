# The two commands of the README: `make demo` and `make test`. Both set up everything
# they need through scripts/bootstrap first.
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

.PHONY: bootstrap build cpp-test install pytest test test-asan demo bench clean stubs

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

test-asan: bootstrap
	cmake -S . -B $(ASAN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DDRUVO_SANITIZE=ON \
		-DDRUVO_BUILD_TESTS=ON -DDRUVO_BUILD_EXTENSION=OFF
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

# Regenerates the package's type stubs (python/druvo_renderers/*.pyi, py.typed) from the
# type-stub records of the freshly installed module.
stubs: install
	$(PYTEST_ENV) $(PYTHON) tools/stubgen.py

demo: install
	$(PYTEST_ENV) $(PYTHON) examples/demo.py

bench: bootstrap
	cmake -S . -B build/bench $(CMAKE_COMMON) -DDRUVO_BUILD_TESTS=OFF -DDRUVO_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
