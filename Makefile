# Thin front end over the CMake presets.
.PHONY: all build run test sanitize bench packages clean

all: build

packages:
	@tools/ensure-packages.sh

build: packages
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev

run: build
	@build/dev/trainer/xor-trainer

test: build
	@ctest --preset dev

sanitize: packages
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize
	@ctest --preset sanitize

bench: packages
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target xor-bench
	@build/release/bench/xor-bench

clean:
	rm -rf build
