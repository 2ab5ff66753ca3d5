# Set-up and checks for a fresh machine.  The package installs into the
# library LIB: .lib/ inside the checkout unless given, as in
#   make install LIB=~/R/library
# (a directory is created when missing).  The tests, the demo and the
# benchmarks load the package from the same LIB.
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib
override LIB := $(abspath $(LIB))
NATIVE_BUILD := $(CURDIR)/build/native

.PHONY: deps install demo test test-r test-native check sanitize valgrind fuzz-smoke fuzz bench clean

deps:
	bash tools/setup-deps.sh

install:
	mkdir -p $(LIB)
	# --preclean: the package build does not track header dependencies.
	MAKEFLAGS=-j2 $(R) CMD INSTALL --preclean --no-multiarch --library=$(LIB) .
	R_LIBS=$(LIB) $(RSCRIPT) tools/install_vignette.R $(LIB)

demo: install
	R_LIBS=$(LIB) $(RSCRIPT) -e 'korvessa::korvessa_demo()'

test: deps install test-r test-native check

# stdin from /dev/null: a test that reached a console line editor by mistake
# fails at once instead of waiting for input.
test-r:
	R_LIBS=$(LIB) $(RSCRIPT) tools/run_tests.R < /dev/null

test-native:
	cmake -S tests/native -B $(NATIVE_BUILD) -DCMAKE_BUILD_TYPE=Release > /dev/null
	cmake --build $(NATIVE_BUILD) -j2
	cd $(NATIVE_BUILD) && ctest --output-on-failure

# R CMD build on a clean export, then R CMD check --as-cran on the tarball.
check:
	bash tools/check-package.sh

# Robustness runs (see "Robustness runs" in the README).
sanitize: deps
	bash tools/sanitize.sh

valgrind: install
	bash tools/valgrind.sh

fuzz-smoke: deps
	bash tools/fuzz.sh smoke

fuzz: deps
	bash tools/fuzz.sh long

bench: install
	R_LIBS=$(LIB) $(RSCRIPT) bench/run.R $(BENCH)

clean:
	# only the checkout's own library, never a LIB given for an install
	rm -rf $(CURDIR)/.lib $(CURDIR)/.lib-san build src/*/*.o src/*.o src/*.so
