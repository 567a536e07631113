# Thin wrapper over CMake. `make test` and `make play` install what they need.
BUILD ?= build
ASAN_BUILD ?= build-asan
WINDOWS_BUILD ?= build-windows
WEB_BUILD ?= build-web
TINY_BUILD ?= build-tiny
WEB_PORT ?= 8000
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all build bench-web lv2 tiny test test-fast test-windows windows windows-configure asan play bench soak fuzz format clean deps install web web-serve

all: build

deps-%:
	@sh scripts/deps.sh $*

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps-build $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The LV2 instrument plugin, in $(BUILD)/viradaz.lv2.
lv2: deps-build $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target lv2

# The whole suite, in the normal build, in the Windows build under Wine, and
# again under ASan and UBSan (all but the slow whole-program tests and the
# checks of the source tree, which the normal build runs); the page's tests
# run in the normal build's suite, in headless Chromium. Everything they need
# is built first, so no test may skip for want of it (VIRADAZ_NO_SKIP): a
# broken page fails.
test: deps-test build web tiny
	cd $(BUILD) && VIRADAZ_NO_SKIP=1 ctest --output-on-failure -j $(JOBS)
	VIRADAZ_NO_SKIP=1 $(MAKE) --no-print-directory test-windows
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIRADAZ_SANITIZE=ON -DVIRADAZ_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE 'e2e|source'

# The replay core (no lane code, no snapshot seek) at -Os with examples/tiny,
# and the text size of its dsp and player layers.
tiny: deps-build
	cmake -S . -B $(TINY_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DVIRADAZ_REPLAY_CORE=ON \
	    -DVIRADAZ_TESTS=OFF -DVIRADAZ_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(TINY_BUILD) -j $(JOBS)
	@sh scripts/tiny_size.sh $(TINY_BUILD)

# Only the normal build's tests.
test-fast: build tiny
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Windows programs and library, cross-built with mingw-w64: $(WINDOWS_BUILD)/viradaz.exe,
# ktz.exe and viradaz.dll (with libviradaz.dll.a and viradaz.def), optimised as the
# Linux build is and stripped; their line tables are in NAME.debug beside them.
windows: windows-configure
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target viradaz ktz libviradaz

windows-configure: deps-windows
	sh scripts/windows_deps.sh $(WINDOWS_BUILD)/deps $(JOBS)
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	    -DVIRADAZ_WINDOWS_DEPS=$(abspath $(WINDOWS_BUILD)/deps) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DVIRADAZ_BENCH=OFF -DVIRADAZ_NATIVE_BUILD=$(abspath $(BUILD)) >/dev/null

# The Windows build's tests under Wine; they compare with the normal build.
test-windows: windows-configure build
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target viradaz ktz libviradaz viradaz_tests test_capi render_seeks
	cd $(WINDOWS_BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

# The page: the same sources built with emscripten into $(WEB_BUILD)/dist
# (docs/web.md). Debian's emscripten finds its JavaScript tools in
# /usr/share/nodejs.
EMSCRIPTEN_ENV = NODE_PATH=/usr/share/nodejs

$(WEB_BUILD)/CMakeCache.txt:
	$(EMSCRIPTEN_ENV) emcmake cmake -S . -B $(WEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIRADAZ_WEB=ON

web: deps-web $(WEB_BUILD)/CMakeCache.txt
	$(EMSCRIPTEN_ENV) cmake --build $(WEB_BUILD) -j $(JOBS)

# The page's render speed in headless Chromium: the flagship on its SIMD128
# build and on its reference build, in one run.
bench-web: build web
	node web/tests/bench.mjs $(WEB_BUILD)/dist $(BUILD)/examples

# Serves the page on 127.0.0.1 for trying it.
web-serve: web
	node web/serve.mjs $(WEB_BUILD)/dist $(WEB_PORT)

# make install [PREFIX=/usr/local] [DESTDIR=]: the programs, the libraries, the
# headers, pkg-config and CMake files, man pages, completion, docs and examples.
PREFIX ?= /usr/local
DESTDIR ?=
install: build
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

play: deps-play build
	BUILD=$(BUILD) sh scripts/play.sh

bench: build
	$(BUILD)/viradaz_bench

# ktz play and viradaz for SOAK_MINUTES (30) through private sound servers
# killed and started again every SOAK_KILL_EVERY seconds (300), the CPU
# starved twice (scripts/soak.sh); not part of make test.
soak: deps-test build
	bash scripts/soak.sh $(BUILD)

# The libFuzzer targets, C and C++ alike built with clang into $(FUZZ_BUILD),
# each run for FUZZ_SECONDS (or FUZZ_RUNS inputs) on FUZZ_JOBS processes:
# make fuzz FUZZ_SECONDS=60 [FUZZERS="fuzz_song fuzz_midi"] (scripts/fuzz.sh).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_RUNS ?= 0
FUZZ_JOBS ?= 1
FUZZERS ?=
fuzz: deps-fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIRADAZ_FUZZ=ON -DVIRADAZ_BENCH=OFF -DVIRADAZ_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	sh scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_RUNS) $(FUZZ_JOBS) $(FUZZERS)

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	-[ -d $(WINDOWS_BUILD)/wine-prefix ] && WINEPREFIX=$(abspath $(WINDOWS_BUILD)/wine-prefix) wineserver -k
	rm -rf $(BUILD) $(ASAN_BUILD) $(WINDOWS_BUILD) $(WEB_BUILD) $(FUZZ_BUILD) $(TINY_BUILD)
