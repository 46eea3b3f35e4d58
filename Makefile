# make        builds into build/ (the program is build/thread-exercise)
# make run    builds and runs the program
# make test   builds and runs every test
# make bench  runs the benchmarks
# make fuzz   fuzzes the transcript checker for FUZZ_SECONDS
# make test-sanitized  every test, built with AddressSanitizer and UndefinedBehaviorSanitizer
# make test-threads    every test, built with ThreadSanitizer
# make windows         cross-builds the 32-bit Windows program into build-windows/
# make test-windows    runs the Windows program and the thread services' tests on Wine
# make format-check    fails if a source file is not as clang-format would write it
# make screenshot      draws docs/page.png, the README's picture of a run's page
# make package         builds the Debian package into build-package/; make test-package tests it
# make package-windows builds the Windows zip into build-windows/; make test-package-windows tests it

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
PREFIX ?= /usr/local
SANITIZE ?=
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
# Most of the tests sleep through the program's settle delay, so run many at once.
TEST_JOBS ?= 12
FUZZ_SECONDS ?= 60
WINDOWS_BUILD_DIR ?= build-windows
FUZZ_BUILD_DIR := build-fuzz
SANITIZED_BUILD_DIR := build-sanitize
THREAD_SANITIZED_BUILD_DIR := build-tsan
PACKAGE_BUILD_DIR := build-package

# What building, testing and benchmarking need, as Debian packages.
PACKAGES := cmake make g++ clang-format libgtest-dev nlohmann-json3-dev libcli11-dev libtinyxml2-dev valgrind time \
            clang libclang-rt-14-dev strace chromium python3 python3-websocket
# Building a Debian package and checking it as Debian does, and reading its manual pages with man.
PACKAGE_PACKAGES := dpkg-dev lintian man-db
# The Windows build and Wine to run it; wine32 is the i386 architecture's.
WINDOWS_PACKAGES := cmake make g++-mingw-w64-i686 libgtest-dev wine wine32:i386
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)

CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
               -DSANITIZE=$(SANITIZE) $(if $(CI),-DWARNINGS_AS_ERRORS=ON)

.PHONY: all deps deps-windows deps-package run test test-sanitized test-threads bench fuzz install clean windows \
        test-windows format-check screenshot package test-package package-windows test-package-windows

all: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	@dpkg -s $(PACKAGES) >/dev/null 2>&1 || { \
	  echo "Installing build dependencies: $(PACKAGES)"; \
	  $(SUDO) apt-get update && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $(PACKAGES); }

# Builds what it runs, and no test.
run: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target thread-exercise
	$(BUILD_DIR)/thread-exercise

test: all
	cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(TEST_JOBS) --label-exclude '^(wine|package.*)$$'

test-sanitized:
	$(MAKE) test BUILD_DIR=$(SANITIZED_BUILD_DIR) BUILD_TYPE=Debug SANITIZE=address,undefined

test-threads:
	$(MAKE) test BUILD_DIR=$(THREAD_SANITIZED_BUILD_DIR) BUILD_TYPE=Debug SANITIZE=thread

deps-package:
	@dpkg -s $(PACKAGE_PACKAGES) >/dev/null 2>&1 || { \
	  echo "Installing what packaging needs: $(PACKAGE_PACKAGES)"; \
	  $(SUDO) apt-get update && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $(PACKAGE_PACKAGES); }

# Built as a Debian package's build is: with no build type of CMake's, Debian's compiler flags
# and all of its hardening, as dpkg-buildflags gives them, installed under /usr.
package: deps deps-package
	rm -f $(PACKAGE_BUILD_DIR)/*.deb
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	cmake -S . -B $(PACKAGE_BUILD_DIR) -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
	      -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	      -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" $(if $(CI),-DWARNINGS_AS_ERRORS=ON)
	cmake --build $(PACKAGE_BUILD_DIR) -j $(JOBS)
	cd $(PACKAGE_BUILD_DIR) && cpack

test-package: package all
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DPACKAGE_DIR=$(abspath $(PACKAGE_BUILD_DIR))
	cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -L '^package$$'

package-windows: windows
	rm -f $(WINDOWS_BUILD_DIR)/*.zip
	cd $(WINDOWS_BUILD_DIR) && cpack

deps-windows:
	@dpkg -s $(WINDOWS_PACKAGES) >/dev/null 2>&1 || { \
	  echo "Installing what the Windows build needs: $(WINDOWS_PACKAGES)"; \
	  $(SUDO) dpkg --add-architecture i386 && $(SUDO) apt-get update && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $(WINDOWS_PACKAGES); }

windows: deps-windows
	cmake -S . -B $(WINDOWS_BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
	      $(if $(CI),-DWARNINGS_AS_ERRORS=ON)
	cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS)

# A Wine prefix of the build's own, without the .NET and HTML engines Wine would offer to fetch;
# its server is shut down when the tests end, pass or fail.
WINE_ENVIRONMENT := WINEPREFIX=$(abspath $(WINDOWS_BUILD_DIR))/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

test-windows: deps windows
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DWINDOWS_PROGRAM=$(abspath $(WINDOWS_BUILD_DIR))/thread-exercise.exe
	cmake --build $(BUILD_DIR) -j $(JOBS) --target windows_program_test
	export $(WINE_ENVIRONMENT); trap 'wineserver -k' EXIT; wineboot -i && \
	  (cd $(WINDOWS_BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(TEST_JOBS)) && \
	  (cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(TEST_JOBS) --label-regex '^wine$$')

test-package-windows: package-windows all
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DWINDOWS_PACKAGE_DIR=$(abspath $(WINDOWS_BUILD_DIR))
	export $(WINE_ENVIRONMENT); trap 'wineserver -k' EXIT; wineboot -i && \
	  cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -L '^package-windows$$'

bench: all windows
	export $(WINE_ENVIRONMENT); trap 'wineserver -k' EXIT; wineboot -i && bench/run $(BUILD_DIR) $(WINDOWS_BUILD_DIR)

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON \
	      -DBUILD_TESTING=OFF $(if $(CI),-DWARNINGS_AS_ERRORS=ON)
	cmake --build $(FUZZ_BUILD_DIR) --target transcript_fuzzer -j $(JOBS)
	mkdir -p $(FUZZ_BUILD_DIR)/corpus
	$(FUZZ_BUILD_DIR)/tools/transcript_fuzzer -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=1024 -max_len=4096 \
	    $(FUZZ_BUILD_DIR)/corpus tools/transcript/fuzz-seeds

format-check: deps
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

# The README's picture of a run's page: a console run, drawn by headless Chromium.
screenshot: all
	$(BUILD_DIR)/transcript-report --run --console --turns 0 --html $(BUILD_DIR)/console-run.html >/dev/null
	/usr/bin/python3 tests/browser.py screenshot $(BUILD_DIR)/console-run.html docs/page.png

install: all
	cmake --install $(BUILD_DIR)

# Every folder a target here builds into.
clean:
	rm -rf $(BUILD_DIR) $(WINDOWS_BUILD_DIR) $(FUZZ_BUILD_DIR) $(SANITIZED_BUILD_DIR) $(THREAD_SANITIZED_BUILD_DIR) \
	       $(PACKAGE_BUILD_DIR)
