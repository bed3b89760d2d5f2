# Developer entry points. `make test` does everything on a fresh Debian 12
# machine: installs the packages, configures, builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: deps configure build test demo bench install clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Runs velmora-mcp against the simulated appliance with a short scripted
# session; builds only those two programs, not the tests or benchmarks.
demo: configure
	cmake --build $(BUILD) --target velmora-mcp velmora-sim -j $(JOBS)
	bash demo/run.sh $(BUILD)

# Latency, start-up and memory against a minimal SDK-based server (Release build).
bench:
	$(MAKE) build BUILD=build-release CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Release"
	bash bench/mcp/run.sh build-release

# A release build of the program, installed to $(PREFIX)/bin (DESTDIR honoured).
install:
	$(MAKE) configure BUILD=build-release CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)"
	cmake --build build-release --target velmora-mcp -j $(JOBS)
	cmake --install build-release --prefix "$(PREFIX)"

clean:
	rm -rf $(BUILD)
