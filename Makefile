# Two commands on a fresh machine: `make demo` and `make test`.
PYTHON ?= python3.11
VENV := .venv
PY := $(VENV)/bin/python
BUILD ?= build/dev
ASAN_BUILD ?= build/asan
JOBS ?= $(shell nproc)
CMAKE_ARGS = -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	-Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

.PHONY: venv build test test-native test-python test-asan demo bench install format format-check clean

$(VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet --group dev
	touch $@

venv: $(VENV)/.ready

# GoogleTest comes from the distribution (Debian: libgtest-dev).
gtest:
	@test -f /usr/lib/$$(gcc -dumpmachine)/cmake/GTest/GTestConfig.cmake || \
		test -f /usr/lib/cmake/GTest/GTestConfig.cmake || \
		(apt-get install -y -q libgtest-dev >/dev/null 2>&1 || \
		 (apt-get update -q >/dev/null && apt-get install -y -q libgtest-dev >/dev/null))

build: venv gtest
	PATH=$(abspath $(VENV))/bin:$$PATH cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release
	PATH=$(abspath $(VENV))/bin:$$PATH cmake --build $(BUILD) -j $(JOBS)

test-native: build
	cd $(BUILD) && PATH=$(abspath $(VENV))/bin:$$PATH ctest --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(abspath $(BUILD)) HYPOTHESIS_PROFILE=ci $(PY) -m pytest -q tests

test: test-native test-python

# Sanitizer run: the module and the C++ tests built with ASan and UBSan; the
# interpreter is not instrumented, so the runtime is preloaded.
test-asan: venv gtest
	PATH=$(abspath $(VENV))/bin:$$PATH cmake -S . -B $(ASAN_BUILD) $(CMAKE_ARGS) \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANVOR_SANITIZE=ON
	PATH=$(abspath $(VENV))/bin:$$PATH cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
		ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		PYTHONPATH=$(abspath $(ASAN_BUILD)) HYPOTHESIS_PROFILE=ci $(PY) -m pytest -q -p no:cacheprovider tests

# Installs the package through its pyproject (scikit-build-core) into the venv, with the venv's own build
# tools (the build group): an isolated build environment lies at a new path every run, which changes every
# compile command and so recompiles everything; this way the build tree build/<wheel tag> recompiles only
# what changed.
install: venv
	$(PY) -m pip install --quiet --no-build-isolation .

demo: install
	$(PY) -m pip install --quiet --group demo
	$(PY) examples/demo.py

bench: install
	$(PY) -m pip install --quiet --group bench
	for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

CXX_SOURCES = $$(git ls-files 'src/*.h' 'src/*.cpp' 'tests/native/*.h' 'tests/native/*.cpp')

# Rewrites the C++ sources in place with the pinned clang-format and .clang-format.
format: venv
	$(PY) -m pip install --quiet --group format
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)

# Fails, naming the lines, where a C++ source differs from that layout.
format-check: venv
	$(PY) -m pip install --quiet --group format
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

clean:
	rm -rf build $(VENV)
