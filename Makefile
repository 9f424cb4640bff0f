# Two commands do all the set-up on a fresh machine:
#   make demo   builds the modules and runs the default scenarios into out/
#   make test   installs what is missing, builds every preset and runs every test
PRESETS      := native native-asan native-tsan ppc win32
TEST_PRESETS := $(PRESETS)
JOBS         ?= $(shell nproc)

.PHONY: all deps demo test $(addprefix build-,$(PRESETS)) $(addprefix test-,$(PRESETS)) clean

all: build-native

deps:
	@bash scripts/install-deps.sh

build-%: deps
	cmake --preset $* >/dev/null
	cmake --build --preset $* -j $(JOBS)

test-%: build-%
	ctest --preset $*

test: deps
	@set -e; for p in $(TEST_PRESETS); do \
	  echo "=== preset $$p ==="; \
	  cmake --preset $$p >/dev/null; \
	  cmake --build --preset $$p -j $(JOBS); \
	  ctest --preset $$p; \
	done

demo: build-native
	bash scripts/demo.sh

clean:
	rm -rf build out
