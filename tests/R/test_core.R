# Host entry points of the library and the failure protocol seen from R.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))

lib <- vexdplus_path()

# ---- load ----
banner <- load_vexdplus(lib)
check_equal(banner, "Vexdplus 0.7.2", "banner printed at load")
check_equal(printed(.C("onLoadEx", "")), "", "a second load prints nothing")

check_equal(.C("getModuleInfo", code = -5L)$code, 114L, "module info")

# ---- devices ----
out <- capture.output(n <- .C("countDevices", count = -1L)$count)
check(n >= 1L, "at least one device")
check_equal(length(out), n, "one name line per device")
check(all(grepl("^.+ GPU$", out)), "device lines end in ' GPU'")

out <- capture.output(dev <- .C("getDevice", device = -1L)$device)
check_equal(dev, 0L, "current device")
check_equal(out, out[1], "getDevice prints the device's name line")
check(grepl(" GPU$", out), "getDevice name line")

check_equal(printed(.C("setDevice", 0L)), "", "selecting the current device")
check_error(.C("setDevice", n), label = "selecting a missing device",
            pattern = "^CUDA runtime error - .+\\.$")
check_error(.C("setDevice", -1L), label = "selecting a negative device",
            pattern = "^CUDA runtime error - ")
check_equal(capture.output(dev <- .C("getDevice", device = -1L)$device), out,
            "device unchanged after a failed selection")
check_equal(dev, 0L, "still device 0")

# ---- sessions ----
check_equal(printed(.C("beginSession", c(0x12L, 5L))), "", "verbose session on")
check_equal(printed(.C("beginSession", c(0x12L, 0L))), "", "verbose session off")
check_equal(printed(.C("beginSession", c(0x30L, 0L))), "", "double precision session on a capable device")
check_equal(printed(.C("endSession", c(0x13L, 0L))), "", "unknown end session code does nothing")
check_equal(printed(.C("endSession", c(0x12L, 0L))), "", "end verbose session")
check_error(.C("beginSession", c(0x31L, 0L)), "Invalid session type 0x31", "unknown session code")
check_error(.C("beginSession", c(0x7fffffffL, 0L)), "Invalid session type 0x7fffffff", "large session code")
check_error(.C("beginSession", c(-1L, 0L)), "Invalid session type 0xffffffff", "negative session code")
check_error(.C("onLoad", ""), "The function is not implemented.", "onLoad is not implemented")

# ---- unload and load again ----
invisible(.C("onUnload"))
# Unloaded, the library has no handles: a computation says how to load it,
# for sparse and dense data alike.
not_loaded <- "The library is not initialised: call onLoadEx before the other entry points."
for (sparse in 0:1) {
  check_error(.C("vexSvmPrescaleData", 1L, 2L, sparse, c(1, 2), c(1, 2), c(0L, 0L), c(0L, 1L, 2L), integer(1), c(-1, 1),
                 c(0, 0), double(2), double(2), double(1)), not_loaded, paste("SVM call before onLoadEx, sparse", sparse))
}
check_equal(printed(.C("onLoadEx", "")), "Vexdplus 0.7.2", "direct unload then load prints the banner again")
check_equal(printed(.C("onLoadEx", "")), "", "and only once")
check_equal(length(capture.output(m <- .C("countDevices", count = 0L)$count)), n, "devices after a direct reload")
check_equal(m, n, "device count after a direct reload")

unload_vexdplus(lib)
check(!is.loaded("getModuleInfo"), "entry points gone after dyn.unload")
banner <- load_vexdplus(lib)
check_equal(banner, "Vexdplus 0.7.2", "banner after dyn.unload and dyn.load")
check_equal(.C("getModuleInfo", code = 0L)$code, 114L, "module info after reload")
check_error(.C("beginSession", c(0x31L, 0L)), "Invalid session type 0x31", "errors after reload")
check_equal(printed(.C("setDevice", 0L)), "", "device selection after reload")
unload_vexdplus(lib)
check_equal(load_vexdplus(lib), "Vexdplus 0.7.2", "third load")
unload_vexdplus(lib)

# ---- a second copy of the library in one process ----
# A copy at another path (a package reinstalled elsewhere, two builds
# compared) is another library to the dynamic loader, with statics of its
# own, while protobuf's are the process's. Each sequence runs in a child R
# that starts with this library loaded, so that a crash ends only the child.
copy <- file.path(tempfile("copy"), "vexcopy.so")
dir.create(dirname(copy))
invisible(file.copy(lib, copy))
# The smallest call that reads a model description, its answer known from
# the model (the layer's input shape and outputs); a computation without the
# schema, against R's dist(); and the load of a copy.
layer_info <- function(pkg, model = "network { fully_connected { name: 'fc' output: 10 } } regression: SOFTMAX")
  .C("vexdlLayerWeights", "fc", model, "mnist", c(28L, 28L), 1L, info = integer(4), offset = 0L, PACKAGE = pkg)$info
reads_model <- function(pkg) stopifnot(identical(layer_info(pkg), c(28L, 28L, 1L, 10L)))
computes <- function(pkg) {
  x <- as.matrix(USArrests)
  d <- .C("vexDistance", "euclidean", as.single(x), nrow(x), ncol(x), as.single(2),
          d = single(nrow(x) * (nrow(x) - 1) / 2), PACKAGE = pkg)$d
  stopifnot(isTRUE(all.equal(as.vector(d), as.vector(dist(x)), tolerance = 1e-6)))
}
loads <- function(path, pkg) {
  dyn.load(path)
  stopifnot(identical(capture.output(invisible(.C("onLoadEx", "", PACKAGE = pkg))), "Vexdplus 0.7.2"))
}
unloads <- function(path, pkg) {
  .C("onUnload", PACKAGE = pkg)
  dyn.unload(path)
}
# The outcome of each case, and of the child's exit.
in_copies_child <- function(cases) {
  # R names a library by its file: first and second are the two copies' names.
  defs <- c(sprintf("lib <- %s; copy <- %s", deparse(lib), deparse(copy)),
            "first <- sub('[.]so$', '', basename(lib)); second <- sub('[.]so$', '', basename(copy))",
            vapply(c("layer_info", "reads_model", "computes", "loads", "unloads"),
                   function(f) paste(f, "<-", paste(deparse(get(f)), collapse = "\n")), ""))
  lines <- in_child(c(defs, report_cases(cases)))
  status <- attr(lines, "status")
  c(outcomes_of(lines, names(cases)), exit = if (is.null(status)) "ok" else paste("status", status))
}
check_outcomes <- function(outcomes, label)
  for (n in names(outcomes)) check_equal(outcomes[[n]], "ok", paste0(label, ": ", n))

check_outcomes(in_copies_child(list(
  "first copy reads a model" = quote(reads_model(first)),
  "first copy unloaded" = quote(unloads(lib, first)),
  "second copy loaded" = quote(loads(copy, second)),
  "second copy reads a model" = quote(reads_model(second)),
  "second copy checks a model" = quote(stopifnot(identical(tryCatch(layer_info(second, "cost: 99"), error = conditionMessage),
                                                           "Invalid value 99 of enum field 'cost'"))),
  "second copy computes" = quote(computes(second)),
  "first copy loaded again beside the second" = quote(loads(lib, first)),
  "both read models" = quote(for (pkg in c(first, second, first)) reads_model(pkg))
)), "a second copy after the first is unloaded")

check_outcomes(in_copies_child(list(
  "second copy loaded beside the first" = quote(loads(copy, second)),
  "both read models in turn" = quote(for (pkg in c(second, first, second)) reads_model(pkg)),
  "both compute" = quote({ computes(first); computes(second) }),
  "second copy unloaded" = quote(unloads(copy, second)),
  "first copy goes on" = quote({ reads_model(first); computes(first) })
)), "two copies at once")
unlink(dirname(copy), recursive = TRUE)

# ---- failure protocol through the R binding (test-only probe library) ----
probe <- Sys.getenv("VEXRPROBE_LIB")
dyn.load(probe)
state <- function() .C("probeState", live = 0L, free = 0)

message <- "cannot open C:/data%20set/%s%d%n%%.txt"
check_error(.C("probeFault", paste0(message, "\n")), message, "percent signs reach R unchanged, final line end left out")
check_error(.C("probeForeign"), "Unknown error", "foreign exception")

before <- state()
check_error(.C("probeAllocateAndFail", 100000L), "failed after allocating 100000 elements",
            "failure after allocating")
after <- state()
check_equal(after$live, 0L, "no object of a failed call survives")
check_equal(after$free, before$free, "no device memory of a failed call survives")

check_error(.C("probeInterrupt", 5L, 1L, 0L), "Caught user interruption!", "user interrupt")
check_equal(state()$live, 0L, "no object of an interrupted call survives")
check_equal(printed(r <- .C("probeInterrupt", 3L, 0L, done = 0L)), "...", "polling without an interrupt")
check_equal(r$done, 3L, "all steps ran")
dyn.unload(probe)

finish()
