# make        builds into build/ (the program is build/thread-exercise)
# make run    builds and runs the program
# make test   builds and runs every test
# make bench  runs the benchmarks, then make test-kernels
# make fuzz   fuzzes the transcript checker, the command line and --from's reader, FUZZ_SECONDS each
# make test-sanitized  every test, built with AddressSanitizer and UndefinedBehaviorSanitizer
# make test-threads    every test, built with ThreadSanitizer
# make windows         cross-builds the 32-bit Windows program into build-windows/
# make test-windows    runs the Windows program and the thread services' tests on Wine
# make format-check    fails if a source file is not as clang-format would write it
# make screenshot      draws docs/page.png, the README's picture of a run's page
# make package         builds the Debian package into build-package/; make test-package tests it
# make package-windows builds the Windows zip into build-windows/; make test-package-windows tests it
# make test-fresh      the set-up and the suites in a fresh Debian root (FRESH_RUNS=10: the suites ten times)
# make test-kernels    the tests that depend on the kernel, on Debian's own kernel booted in QEMU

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

SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
PACKAGE_LIST := debian-packages.txt

# The packages of PACKAGE_LIST that any of the kinds of work $(1) need.
packages_for = $(shell awk -v kinds='$(1)' 'BEGIN { split(kinds, wanted, " "); for (k in wanted) want[wanted[k]] } \
    { sub(/\#.*/, ""); for (i = 2; i <= NF; i++) if ($$i in want) { print $$1; break } }' $(PACKAGE_LIST))

# A recipe's first line: installs what the kinds of work $(1) need, when any of it is missing. An
# architecture named after a package (wine32:i386) is added first.
define install_packages
@packages="$(call packages_for,$(1))"; dpkg -s $$packages >/dev/null 2>&1 || { \
  echo "make $@ installs what it needs:" $$packages; \
  for architecture in $$(printf '%s\n' $$packages | sed -n 's/.*://p' | sort -u); do \
    $(SUDO) dpkg --add-architecture $$architecture || exit 1; done; \
  $(SUDO) apt-get update && \
  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$packages; }
endef

CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
               -DSANITIZE=$(SANITIZE) $(if $(CI),-DWARNINGS_AS_ERRORS=ON)
# The build folder set up for everything: the tools and the tests beside the program.
EVERYTHING := -DBUILD_TOOLS=ON -DBUILD_TESTING=ON

.PHONY: all run test test-sanitized test-threads bench fuzz install clean windows test-windows format-check \
        screenshot package test-package package-windows test-package-windows test-fresh test-kernels

all:
	$(call install_packages,run tools test)
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) $(EVERYTHING)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds what it runs, and needs only what the program needs; a build folder set up for everything
# stays so.
run:
	$(call install_packages,run)
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) $(if $(wildcard $(BUILD_DIR)/CMakeCache.txt),,-DBUILD_TOOLS=OFF -DBUILD_TESTING=OFF)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target thread-exercise
	$(BUILD_DIR)/thread-exercise

# Skipped tests are listed with their reasons: a platform that cannot do what a test needs skips it
# by design, and says why.
SKIPPED_SUMMARY := /usr/bin/python3 $(abspath tests/test_summary.py)
# ctest in the build folder $(1), with the options $(2); its skipped tests listed after it.
run_ctest = (cd $(1) && ctest --output-on-failure --no-tests=error -j $(TEST_JOBS) --output-junit ctest-results.xml $(2); \
             status=$$?; $(SKIPPED_SUMMARY) ctest-results.xml; exit $$status)

test: all
	@$(call run_ctest,$(BUILD_DIR),--label-exclude '^(wine|package.*)$$')

test-sanitized:
	$(MAKE) test BUILD_DIR=$(SANITIZED_BUILD_DIR) BUILD_TYPE=Debug SANITIZE=address,undefined

test-threads:
	$(MAKE) test BUILD_DIR=$(THREAD_SANITIZED_BUILD_DIR) BUILD_TYPE=Debug SANITIZE=thread

# Built as a Debian package's build is: with no build type of CMake's, Debian's compiler flags
# and all of its hardening, as dpkg-buildflags gives them, installed under /usr.
package:
	$(call install_packages,run tools package)
	rm -f $(PACKAGE_BUILD_DIR)/*.deb
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	cmake -S . -B $(PACKAGE_BUILD_DIR) -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
	      -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	      -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" $(if $(CI),-DWARNINGS_AS_ERRORS=ON)
	cmake --build $(PACKAGE_BUILD_DIR) -j $(JOBS)
	cd $(PACKAGE_BUILD_DIR) && cpack

test-package: package all
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DPACKAGE_DIR=$(abspath $(PACKAGE_BUILD_DIR))
	@$(call run_ctest,$(BUILD_DIR),-L '^package$$')

package-windows: windows
	rm -f $(WINDOWS_BUILD_DIR)/*.zip
	cd $(WINDOWS_BUILD_DIR) && cpack

# The toolchain is given only when the folder is first set up: CMake reads it then alone.
windows:
	$(call install_packages,run windows)
	cmake -S . -B $(WINDOWS_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(if $(CI),-DWARNINGS_AS_ERRORS=ON) \
	      $(if $(wildcard $(WINDOWS_BUILD_DIR)/CMakeCache.txt),,-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake)
	cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS)

# A Wine prefix of the build's own, without the .NET and HTML engines Wine would offer to fetch;
# its server is shut down when the tests end, pass or fail.
WINE_ENVIRONMENT := WINEPREFIX=$(abspath $(WINDOWS_BUILD_DIR))/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine's server and its services started once, anew, and kept until then: a server that a test's
# own wine started would hold the test's output open for seconds after each program ended. The
# server needs the prefix's folder, which wineboot fills.
WINE_START := trap 'wineserver -k' EXIT; mkdir -p "$$WINEPREFIX" && { wineserver -k; wineserver -p; } && wineboot -i

# Both suites run, whichever fails; the target fails if either did.
test-windows: windows
	$(call install_packages,run tools test windows)
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) $(EVERYTHING) -DWINDOWS_PROGRAM=$(abspath $(WINDOWS_BUILD_DIR))/thread-exercise.exe
	cmake --build $(BUILD_DIR) -j $(JOBS) --target windows_program_test windows_checker_test
	@export $(WINE_ENVIRONMENT); $(WINE_START) || exit 1; failed=0; \
	  $(call run_ctest,$(WINDOWS_BUILD_DIR),) || failed=1; \
	  $(call run_ctest,$(BUILD_DIR),--label-regex '^wine$$') || failed=1; \
	  exit $$failed

test-package-windows: package-windows all
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DWINDOWS_PACKAGE_DIR=$(abspath $(WINDOWS_BUILD_DIR))
	@export $(WINE_ENVIRONMENT); $(WINE_START) && \
	  $(call run_ctest,$(BUILD_DIR),-L '^package-windows$$')

# Then the kernel's tests on Debian's own kernel, which CI leaves to this: they fit its time, but
# under emulation the wait sampler's tests get fewer looks than they ask for, and a red CI would hold
# back every change until they are mended.
bench: all windows
	$(call install_packages,bench)
	export $(WINE_ENVIRONMENT); $(WINE_START) && bench/run $(BUILD_DIR) $(WINDOWS_BUILD_DIR)
	$(MAKE) test-kernels

# Each fuzzer for FUZZ_SECONDS, from its seeds: the checker's transcripts, command lines (words
# ended by NULs) and runs' JSON for --from.
FUZZERS := transcript:tools/exercise/fuzz-seeds:4096 command_line:tools/transcript-report/fuzz-seeds:512 \
           read_back:tools/views/fuzz-seeds:65536
fuzz:
	$(call install_packages,run tools test)
	cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON \
	      -DBUILD_TESTING=OFF $(if $(CI),-DWARNINGS_AS_ERRORS=ON)
	cmake --build $(FUZZ_BUILD_DIR) --target $(foreach fuzzer,$(FUZZERS),$(word 1,$(subst :, ,$(fuzzer)))_fuzzer) \
	      -j $(JOBS)
	@set -e; for fuzzer in $(FUZZERS); do \
	  name=$${fuzzer%%:*}; rest=$${fuzzer#*:}; seeds=$${rest%%:*}; longest=$${rest#*:}; \
	  echo "=== fuzzing $$name for $(FUZZ_SECONDS) s"; mkdir -p $(FUZZ_BUILD_DIR)/corpus/$$name; \
	  $(FUZZ_BUILD_DIR)/tools/$${name}_fuzzer -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=1024 -max_len=$$longest \
	      $(FUZZ_BUILD_DIR)/corpus/$$name $$seeds; done

format-check:
	$(call install_packages,test)
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

# The README's pictures of a run's page, drawn by headless Chromium: a console run, and a busy
# program of 64 threads yielding on every processor for half a second, by thread and by processor;
# and of the page of a pipe, a console and a file side by side, five runs each.
screenshot: all
	$(BUILD_DIR)/transcript-report --run --console --turns 0 --html $(BUILD_DIR)/console-run.html >/dev/null
	/usr/bin/python3 tests/browser.py screenshot $(BUILD_DIR)/console-run.html docs/page.png
	$(BUILD_DIR)/transcript-report --run --turns 0 --html $(BUILD_DIR)/busy-run.html \
	    -- $(BUILD_DIR)/tests/yielding_threads 64 500 everywhere >/dev/null
	/usr/bin/python3 tests/browser.py screenshot $(BUILD_DIR)/busy-run.html docs/busy-page.png
	/usr/bin/python3 tests/browser.py screenshot $(BUILD_DIR)/busy-run.html docs/busy-processors.png p
	$(BUILD_DIR)/transcript-report --run --compare pipe,console,file --repeat 5 --html $(BUILD_DIR)/compared.html \
	    >/dev/null
	/usr/bin/python3 tests/browser.py screenshot $(BUILD_DIR)/compared.html docs/compared-page.png

# The README's set-up where a new user starts: a fresh Debian root with git and make alone, the
# project cloned into it, its two commands as written, then the Windows suite and the packages'.
test-fresh:
	$(call install_packages,fresh)
	tests/fresh_root.sh

# The kernel's tests as root and unprivileged, on Debian's kernel in a Debian root of their own, which
# build-kernels/ keeps between runs; the guest bounded by KERNELS_TIMEOUT seconds (an hour).
# KERNELS_TESTS=REGEX runs those of them alone.
test-kernels:
	$(call install_packages,kernels)
	tests/debian_kernel.sh

install: all
	cmake --install $(BUILD_DIR)

# Every folder a target here builds into.
clean:
	rm -rf $(BUILD_DIR) $(WINDOWS_BUILD_DIR) $(FUZZ_BUILD_DIR) $(SANITIZED_BUILD_DIR) $(THREAD_SANITIZED_BUILD_DIR) \
	       $(PACKAGE_BUILD_DIR) build-kernels
