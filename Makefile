# The two entry points: `make demo` (the main job) and `make test` (the whole
# suite). Both install what they need, configure, build and run.

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 8

.PHONY: demo test deps build programs release install release-check tsan fuzz bench clean

deps:
	./scripts/install-deps.sh

# The programs the project ships (the worker with its proxy-script helper,
# the two helper tools, the simulated service and the driver).
PROGRAMS = quenta-worker quenta-pac SidebarPin HostBridge korvid-sim quenta

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

programs: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target $(PROGRAMS)

demo: programs
	./scripts/demo.sh build/default

# What users install: the release preset, built without test hooks (and
# checked for them), installed under PREFIX (bin/, lib/, include/, and
# quenta's bash completion in share/bash-completion/completions/).
PREFIX ?= /usr/local
RELEASE_PROGRAMS = quenta-worker quenta-pac SidebarPin HostBridge quenta quenta_completion

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target $(RELEASE_PROGRAMS)
	./scripts/check-release.sh build/release

install: release
	cmake --install build/release --prefix $(PREFIX)

# The fuzz targets for a short while each, the release programs checked
# for test hooks, then the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (whose programs must hold the hooks: the check
# sees them).
test: fuzz release
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	./scripts/check-release.sh --hooked build/asan
	ctest --preset asan -j $(JOBS)

# The concurrency-heavy tests under ThreadSanitizer.
tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS) -L '^(core_concurrency_test|ipc_test|e2e_worker_test|e2e_command_burst_test|e2e_download_resume_test|apiclient_test|api_test|download_test|upload_test|transfer_.*_test|realtime_test|proxy_test|sim_.*_test)$$'

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_transform_line fuzz_dispatch fuzz_edl fuzz_fcp7xml fuzz_fcpxxml
	./scripts/run-fuzzers.sh build/fuzz $(FUZZ_SECONDS)

bench: build
	build/default/bench/quenta_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

clean:
	rm -rf build

# XXHash against xxhsum -H1 on a cached 1 GiB file: medians and the speed ratio.
.PHONY: bench-xxhash
bench-xxhash: build
	./bench/xxhash-vs-xxhsum.sh build/default

# korvid-sim's storage: a 2 GiB ranged read with curl, plain and TLS.
.PHONY: bench-sim
bench-sim: build
	./bench/sim-ranged-read.sh build/default

# The transfer engine against aria2c and curl: a 2 GiB download from nginx
# (plain and TLS) and a 2 GiB upload to korvid-sim; medians and ratios.
.PHONY: bench-transfer
bench-transfer: build
	./bench/transfer-vs-peers.sh build/default

# Downloads by the worker (through quenta) from korvid-sim against aria2c and
# curl: a 2 GiB original and a folder of 1,000 files of 1 MiB; and the answer
# time and peak memory for a tree of 10,000 small files.
.PHONY: bench-download
bench-download: build
	./bench/download-vs-peers.sh build/default

# Downloads killed half way and resumed, and the cost of the resume journals.
.PHONY: bench-resume
bench-resume: build
	./bench/download-resume.sh build/default

# Uploads by the worker (through quenta) to korvid-sim against curl -T: a
# 2 GiB file (its parts in turn) and a folder of 1,000 files of 1 MiB (four
# curl at a time); throughput, CPU per GiB, medians and ratios.
.PHONY: bench-upload
bench-upload: build
	./bench/upload-vs-curl.sh build/default
