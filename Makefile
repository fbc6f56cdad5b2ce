# Newcomer entry points: `make run` and `make test` work on a fresh Debian 12 machine.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
export CCACHE_BASEDIR := $(CURDIR)
# Debug builds would otherwise hash the build folder, so another clone would never hit.
export CCACHE_NOHASHDIR := 1
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: deps configure build run test bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# SQL over the PostgreSQL front end keeps its tables in PG_DATA_DIR (git-ignored), unless
# ARGS or BRIVAK_PG_DATA_DIR name another directory; PG_DATA_DIR= (empty) runs without one.
PG_DATA_DIR ?= $(CURDIR)/.brivak-data
RUN_DATA_ARGS = $(if $(or $(findstring --pg-data-dir,$(ARGS)),$(BRIVAK_PG_DATA_DIR),$(if $(PG_DATA_DIR),,none)),,--pg-data-dir $(PG_DATA_DIR))

run: build
	./$(BUILD_DIR)/grpc/brivak-grpc-server $(RUN_DATA_ARGS) $(ARGS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target brivak_benchmarks
	@bash scripts/run-benchmarks.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
