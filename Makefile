# Thin front end over the CMake presets.
.PHONY: all build run test soft sweep sanitize bench bench-soft plot survey-plot package packages cross-test clean

all: build

# JOBS=N: at most N compilers and N tests at a time, for any target below.
jobs = $(if $(JOBS),-j $(JOBS))

packages:
	@scripts/ensure-packages.sh

build: packages
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev $(jobs)

run: build
	@build/dev/bin/xor-trainer

test: build
	@ctest --preset dev $(jobs)

# Every test with every formula on the software extended type (build/soft).
soft: test-soft

# The long sweeps, not part of test: 10^9 random cases per operation of the
# software extended type against the x87 and MPFR, on every core.
sweep: build
	@ctest --preset long

sanitize: test-sanitize

# The tests of any other preset: make test-release, test-clang, test-x86-64-v3.
test-%: packages
	@cmake --preset $* >/dev/null
	@cmake --build --preset $* $(jobs)
	@ctest --preset $* $(jobs)

bench: packages
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target xor-bench
	@build/release/bin/xor-bench

# The same with every formula on the software extended type: its pass's
# cost beside the plain loop (soft_ns, soft_ratio).
bench-soft: packages
	@cmake --preset soft-release >/dev/null
	@cmake --build --preset soft-release --target xor-bench
	@build/soft-release/bin/xor-bench --benchmark_filter=Ratio

# The README's pictures: the learning curve of one typical run, and the
# output surfaces of that run and of one that never learns, rendered.
plot: build
	@build/dev/bin/xor-replay --clock 09:15:42.17 --passes 100000 --quiet \
	  --plot build/dev/learning-curve.svg
	@mkdir -p docs
	@rsvg-convert -b white -o docs/learning-curve.png build/dev/learning-curve.svg
	@echo "docs/learning-curve.png"
	@build/dev/bin/xor-replay --clock 09:15:42.17 --passes 100000 --quiet \
	  --surface build/dev/surface-learnt.svg --surface-at 0,1000,3000,100000
	@rsvg-convert -b white -o docs/surface-learnt.png build/dev/surface-learnt.svg
	@build/dev/bin/xor-replay --clock 19:37:37.56 --passes 1000000 --quiet \
	  --surface build/dev/surface-stuck.svg --surface-at 20000,200000,1000000
	@rsvg-convert -b white -o docs/surface-stuck.png build/dev/surface-stuck.svg
	@echo "docs/surface-learnt.png docs/surface-stuck.png"

# The README's day: every start time of a day at 20,000 passes (release
# build, every core; some 13,000 core-seconds), drawn and rendered.
survey-plot: packages
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target xor-survey
	@build/release/bin/xor-survey --passes 20000 --csv build/release/survey-day.csv \
	  --plot build/release/survey-day.svg
	@mkdir -p docs
	@rsvg-convert -b white -o docs/survey-day.png build/release/survey-day.svg
	@echo "docs/survey-day.png"

# The Debian package, from a release build of its own: build/package/*.deb.
package: packages
	@cmake --preset package >/dev/null
	@cmake --build --preset package
	@cpack --preset package

# Another architecture under qemu-user: make cross-test ARCH=aarch64 (or
# ppc64el, s390x, riscv64) installs what that cross build is missing (not the
# host's whole package list), builds and tests; JOBS=N compiles and tests N
# at a time (default: Ninja's and the test preset's own).
cross-test:
	@test -n "$(ARCH)" || { echo "usage: make cross-test ARCH=aarch64|ppc64el|s390x|riscv64 [JOBS=N]" >&2; exit 2; }
	@scripts/cross-deps.sh $(ARCH)
	@cmake --preset cross-$(ARCH) >/dev/null
	@cmake --build --preset cross-$(ARCH) $(jobs)
	@ctest --preset cross-$(ARCH) $(jobs)

clean:
	rm -rf build
