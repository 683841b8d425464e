# Front door: `make run` and `make test` work from a fresh clone.
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test shapes demo demo-timeline sanitize asan tsan tsa soak bench fuzz clean format deb test-installed
SOAK_SECONDS ?= 60

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/zeph run examples/zeph.xml --for 16 --feed 7

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE 'slow|shapes'

# Debian packages of the build tree into $(BUILD)/deb (cpack; see
# cmake/ZephPackage.cmake). Configuring again finds help2man once installed.
deb: build
	@scripts/install-deps deb
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)
	rm -rf $(BUILD)/deb
	cd $(BUILD) && cpack -G DEB
	lintian --fail-on error $(BUILD)/deb/*.deb

# The packages installed on this machine and used as a user would (as root;
# removes them again): scripts/test-installed. Anyone else is told why it
# skips, before anything is built.
test-installed:
	@if [ "$$(id -u)" -eq 0 ]; then \
	  $(MAKE) --no-print-directory deb && scripts/test-installed $(BUILD)/deb; \
	else \
	  echo "test-installed: skipped: installing packages needs root (sudo make test-installed)" >&2; \
	fi

# How well the video adapts to links shaped with tc between two network
# namespaces (as root; about 90 s); prints its table. Anyone else is told
# why it skips, before anything is built.
shapes:
	@if [ "$$(id -u)" -eq 0 ]; then \
	  $(MAKE) --no-print-directory build && \
	  unshare -n sh -c 'ip link set lo up; ctest --test-dir $(BUILD) -V -L shapes'; \
	else \
	  echo "shapes: skipped: network namespaces need root (sudo make shapes)" >&2; \
	fi

# Two Nimbrels in two network namespaces on the current display; the link
# between them narrows and widens (as root).
# DEMO_ARGS: e.g. "--after 10" to end 10 s after widening (else Ctrl+C ends it).
DEMO_ARGS ?=
demo: build
	cd examples/nimbrel && ../../scripts/demo-two-hosts --build $(abspath $(BUILD)) $(DEMO_ARGS)

# The same run offscreen, unattended, recorded: host A's timeline picture
# (its policy's values, the rules' bounds, the chain) through the narrowing
# and the widening, into DEMO_TIMELINE (as root). DEMO_ARGS come last, so
# they may change the timings or the policy.
DEMO_TIMELINE ?= docs/images/demo-timeline.svg
demo-timeline: build
	cd examples/nimbrel && ../../scripts/demo-two-hosts --build $(abspath $(BUILD)) --offscreen \
	  --before 10 --narrow 20 --after 20 --timeline $(abspath $(DEMO_TIMELINE)) $(DEMO_ARGS)

# The non-GUI code twice more: ASan+UBSan, then TSan.
sanitize: asan tsan

asan: deps
	cmake -S . -B build-asan -G Ninja -DZEPH_SANITIZE=address -DZEPH_GUI=OFF
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/testing/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE 'slow|gui|shapes'

tsan-build: deps
	cmake -S . -B build-tsan -G Ninja -DZEPH_SANITIZE=thread -DZEPH_GUI=OFF
	cmake --build build-tsan -j $(JOBS)

tsan: tsan-build
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -LE 'slow|gui|shapes'

# The lock contracts, checked by clang's -Wthread-safety (an error) over the
# non-GUI code: a build only.
tsa:
	@scripts/install-deps tsa
	cmake -S . -B build-tsa -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DZEPH_THREAD_SAFETY=ON -DZEPH_GUI=OFF
	cmake --build build-tsa -j $(JOBS)

# The soak (label slow), in the normal build and under TSan.
soak: build tsan-build
	ZEPH_SOAK_SECONDS=$(SOAK_SECONDS) ctest --test-dir $(BUILD) --output-on-failure -L slow
	ZEPH_SOAK_SECONDS=$(SOAK_SECONDS) TSAN_OPTIONS=halt_on_error=1 \
	  ctest --test-dir build-tsan --output-on-failure -L slow

bench: deps
	scripts/bench-report

# libFuzzer targets (fuzz/), FUZZ_SECONDS each after their regression inputs.
FUZZ_SECONDS ?= 60
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) fuzz/run

clean:
	rm -rf $(BUILD) build-asan build-tsan build-tsa build-bench build-fuzz

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i
