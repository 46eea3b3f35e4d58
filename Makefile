# make        builds into build/ (the program is build/thread-exercise)
# make run    builds and runs the program
# make test   builds and runs every test
# make bench  runs the benchmarks
# make fuzz   fuzzes the transcript checker for FUZZ_SECONDS

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
PREFIX ?= /usr/local
SANITIZE ?=
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
# Most of the tests sleep through the program's settle delay, so run many at once.
TEST_JOBS ?= 12
FUZZ_SECONDS ?= 60

# What building, testing and benchmarking need, as Debian packages.
PACKAGES := cmake make g++ libgtest-dev nlohmann-json3-dev libtinyxml2-dev valgrind time clang libclang-rt-14-dev
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)

CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
               -DSANITIZE=$(SANITIZE) $(if $(CI),-DWARNINGS_AS_ERRORS=ON)

.PHONY: all deps run test bench fuzz install clean

all: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	@dpkg -s $(PACKAGES) >/dev/null 2>&1 || { \
	  echo "Installing build dependencies: $(PACKAGES)"; \
	  $(SUDO) apt-get update && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $(PACKAGES); }

run: all
	$(BUILD_DIR)/thread-exercise

test: all
	cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(TEST_JOBS)

bench: all
	bench/run $(BUILD_DIR)

fuzz: deps
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON \
	      -DBUILD_TESTING=OFF $(if $(CI),-DWARNINGS_AS_ERRORS=ON)
	cmake --build build-fuzz --target transcript_fuzzer -j $(JOBS)
	mkdir -p build-fuzz/corpus
	build-fuzz/tools/transcript_fuzzer -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=1024 -max_len=4096 \
	    build-fuzz/corpus tools/transcript/fuzz-seeds

install: all
	cmake --install $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
