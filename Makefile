# Set-up and everyday commands.  `make test` and `make run` install what is
# missing from Debian's packages first (as root), then configure and build.

PACKAGES := g++ cmake ninja-build make python3 curl libgtest-dev libgmock-dev \
            libbenchmark-dev zlib1g-dev libmd-dev libcrypt-dev fetchmail swaks netcat-openbsd \
            apache2-utils nginx chromium chromium-driver python3-selenium \
            python3-pexpect mutt tmux isync offlineimap3 clang-tidy clang-format
JOBS     ?= $(shell nproc)
BUILD    ?= build
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Warnings are fatal only where asked (CI: .ci/run sets WERROR=ON).
WERROR   ?= OFF

# The default workspace and platform root of `make run`, inside the checkout.
RUN_WORKSPACE := $(CURDIR)/workspace
RUN_ROOT      := $(CURDIR)/qlm-root

.PHONY: all deps build check test test-sanitize run distribution clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) -DQLM_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

# The edit loop: the normal build and the unit tests only.
check: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure -L unit

# Sanitizer builds: AddressSanitizer with UndefinedBehaviorSanitizer, and
# ThreadSanitizer, each running the unit tests.
test-sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQLM_SANITIZE=address -DQLM_BENCH=OFF -DQLM_WERROR=$(WERROR)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest -j $(JOBS) --output-on-failure -L unit
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQLM_SANITIZE=thread -DQLM_BENCH=OFF -DQLM_WERROR=$(WERROR)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j $(JOBS) --output-on-failure -L unit

# The main build also runs the checks of the built binaries (label build)
# and clang-tidy over the sources (label lint).
test: build test-sanitize
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

# `make run` builds only the programs it runs, puts the web administration
# pages and mapper into the workspace, and runs scripts/run.sh: it installs
# the service on a new workspace, makes its administration mailbox and runs
# the server in the console until Ctrl-C.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target qlmserv qlmimap qlmsc qlmreg qlmail
	@mkdir -p $(RUN_WORKSPACE)/Http/qlmail
	@cp -R Http/. $(RUN_WORKSPACE)/Http/
	@cp $(BUILD)/bin/qlmail.dll $(RUN_WORKSPACE)/Http/qlmail/qlmail.dll
	@scripts/run.sh $(BUILD)/bin $(RUN_WORKSPACE) $(RUN_ROOT)

# The distribution folder for the installer, $(BUILD)/distribution: the
# programs it packs are built first.
distribution: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target distribution

clean:
	rm -rf build build-asan build-tsan
