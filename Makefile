# Thin wrappers over scripts/ and cmake. `make run` and `make test` do all set-up.
.PHONY: all setup build run demo-server test asan asan-core core tsan fuzz bench package package-check format format-check clean

all: build

setup:
	@scripts/setup.sh build

build: setup
	cmake --preset default
	cmake --build --preset default

run: setup
	@scripts/setup.sh run
	cmake --preset default
	cmake --build --preset default
	scripts/run-client-demo.sh

# The reference server with its demo library alone, for trying the server from other machines' clients.
demo-server: build
	scripts/run-demo.sh

test: build
	ctest --preset default

asan: setup
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

# The sanitizer suite without the QtTest screen suites: a quicker check by hand.
asan-core: setup
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan -E '^client_'

# The core's and the server's suites under ThreadSanitizer (build-tsan/):
# the GUI is left out: Qt's libraries are not built for the sanitizer, which
# would take their own locking for races.
tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

core: setup
	cmake --preset core
	cmake --build --preset core
	ctest --preset core

# The two Debian packages, oxle-library and oxle-library-server, in build/packages/.
package: setup
	@scripts/setup.sh package
	cmake --preset default
	cmake --build --preset default --target oxle-library oxle-package oxle-world oxle-library-server oxle_package_data
	scripts/package.sh build

# Lints the packages, installs them, runs the installed server and client, removes them.
package-check: package
	scripts/package-check.sh build

fuzz: setup
	scripts/fuzz.sh

bench: setup
	@scripts/setup.sh bench
	cmake --preset default
	cmake --build --preset default
	scripts/bench.sh

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build build-asan build-tsan build-fuzz build-core
