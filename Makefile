# Two commands do all the set-up on a fresh machine:
#   make demo   builds the modules and runs the default scenarios into out/
#   make test   installs what is missing, builds every preset and runs every test
PRESETS      := native native-asan native-tsan ppc win32 fuzz
# native last, so the run closes with the summary of the largest suite. The
# fuzz preset runs every module through the fuzzer for a bounded number of
# inputs; `make fuzz` runs it for longer (VQ_FUZZ_SECONDS per module).
TEST_PRESETS := win32 fuzz native-tsan native-asan ppc native
JOBS         ?= $(shell nproc)

# Wine (the win32 tests): no debug chatter, and no offer to install Mono or
# Gecko into a fresh prefix, which would wait for a person.
export WINEDEBUG        ?= -all
export WINEDLLOVERRIDES ?= mscoree,mshtml=

.PHONY: all deps demo test fuzz bench bench-baseline bench-instr serve-screenshot $(addprefix build-,$(PRESETS)) $(addprefix test-,$(PRESETS)) clean

all: build-native

deps:
	@bash scripts/install-deps.sh

# Static pattern rules: make does not search implicit rules for phony targets,
# so a plain `build-%:` pattern would never match them.
$(addprefix build-,$(PRESETS)): build-%: deps
	cmake --preset $* >/dev/null
	cmake --build --preset $* -j $(JOBS)

$(addprefix test-,$(PRESETS)): test-%: build-%
	ctest --preset $*

test: deps
	@set -e; for p in $(TEST_PRESETS); do \
	  echo "=== preset $$p ==="; \
	  cmake --preset $$p >/dev/null; \
	  cmake --build --preset $$p -j $(JOBS); \
	  if [ $$p = win32 ]; then wineboot -i >/dev/null 2>&1 || true; wineserver -w || true; fi; \
	  ctest --preset $$p; \
	done

fuzz: deps
	JOBS=$(JOBS) bash scripts/fuzz.sh

demo: build-native
	bash scripts/demo.sh

# Benchmarks (not part of `make test`): `make bench` times the step path, side
# by side with build/bench/baseline/ when `make bench-baseline [BASELINE=commit]`
# has built one; `make bench-instr` counts instructions per step under callgrind.
BASELINE ?= main
bench: build-native
	bash scripts/bench.sh $(BENCH_ARGS)

bench-baseline: deps
	JOBS=$(JOBS) bash scripts/bench_baseline.sh $(BASELINE)

bench-instr: build-native
	bash scripts/bench_instr.sh

# The README's picture of `vqhost serve` (docs/images/serve.png), taken anew
# from the current page in headless Chromium (not part of `make test`).
serve-screenshot: build-native
	node tests/serve/screenshot.mjs build/native/host/vqhost/vqhost build/native/modules build/native/web/node_modules docs/images/serve.png

clean:
	rm -rf build out
