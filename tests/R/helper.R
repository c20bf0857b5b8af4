# A tiny assertion kit for the R test scripts. Each script sources this file,
# runs its checks and ends with finish(), which prints "N passed, N failed"
# and quits with a non-zero status when anything failed.
#
#   source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
#   lib <- load_vexdplus()
#   check_equal(.C("getModuleInfo", code = 0L)$code, 114L, "module info")
#   check_error(.C("beginSession", c(0x31L, 0L)), "Invalid session type 0x31\n", "bad session")
#   finish()

.vt <- new.env()
.vt$passed <- 0L
.vt$failed <- 0L

.vt_report <- function(ok, label, detail = NULL) {
  if (isTRUE(ok)) {
    .vt$passed <- .vt$passed + 1L
  } else {
    .vt$failed <- .vt$failed + 1L
    cat("FAIL:", label, "\n")
    if (!is.null(detail)) cat("  ", detail, "\n", sep = "")
  }
  invisible(isTRUE(ok))
}

# Path of the library under test (set by CTest).
vexdplus_path <- function() {
  path <- Sys.getenv("VEXDPLUS_LIB")
  if (!nzchar(path) || !file.exists(path)) stop("VEXDPLUS_LIB does not name the built vexdplus.so")
  path
}

# Loads vexdplus.so and runs its load entry point; returns what onLoadEx printed.
load_vexdplus <- function(path = vexdplus_path()) {
  dyn.load(path)
  capture.output(invisible(.C("onLoadEx", "")))
}

unload_vexdplus <- function(path = vexdplus_path()) {
  invisible(.C("onUnload"))
  dyn.unload(path)
}

check <- function(cond, label) {
  .vt_report(isTRUE(cond), label, if (!isTRUE(cond)) paste("condition is", deparse(cond)))
}

# Equality of values (numeric with a relative tolerance, everything else exact).
check_equal <- function(actual, expected, label, tolerance = 0) {
  ok <- if (is.numeric(actual) && is.numeric(expected) && tolerance > 0) {
    isTRUE(all.equal(as.vector(actual), as.vector(expected), tolerance = tolerance))
  } else {
    identical(actual, expected)
  }
  .vt_report(ok, label, if (!ok) paste0("got ", paste(deparse(actual), collapse = ""),
                                        ", expected ", paste(deparse(expected), collapse = "")))
}

# expr must fail with exactly `message` (or a message matching `pattern`).
check_error <- function(expr, message = NULL, label, pattern = NULL) {
  got <- tryCatch({ force(expr); NULL }, error = function(e) conditionMessage(e))
  ok <- !is.null(got) &&
    (is.null(message) || identical(got, message)) &&
    (is.null(pattern) || grepl(pattern, got))
  .vt_report(ok, label, if (!ok) {
    if (is.null(got)) "no error was raised"
    else paste0("error was ", deparse(got), ", expected ", deparse(if (is.null(message)) pattern else message))
  })
}

# Runs expr, returning the console output it printed as one string (lines
# joined by newlines; "" when nothing was printed). Values are not printed.
printed <- function(expr) paste(capture.output(invisible(expr)), collapse = "\n")

# A user of the given name for the cases of another user, made afresh
# (root only; one left by a killed run is removed first) and removed when R
# ends. Returns whether the user exists.
make_user <- function(name) {
  if (!identical(system2("id", "-u", stdout = TRUE), "0")) return(FALSE)
  system2("userdel", name, stdout = FALSE, stderr = FALSE)
  if (system2("useradd", c("-M", name), stdout = FALSE, stderr = FALSE) != 0L) return(FALSE)
  reg.finalizer(.vt, function(e) system2("userdel", name, stdout = FALSE, stderr = FALSE), onexit = TRUE)
  TRUE
}

# Runs code (lines of R) in a fresh Rscript with the library loaded; returns
# the lines it printed. A crash or a hang (60 s) ends only the child.
# With address_space (bytes), the child runs under that limit (prlimit --as);
# small: on two CPUs, with R's OpenBLAS on two threads, as on a small machine
# whatever this one has; env holds more "NAME=value" settings for it. With
# output (a file), the child runs in the background and prints there, and
# the call returns at once.
in_child <- function(code, address_space = NULL, env = character(), small = FALSE, output = NULL) {
  script <- tempfile(fileext = ".R")
  writeLines(c('source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))', "invisible(load_vexdplus())",
               "outcome <- function(expr) tryCatch({ force(expr); 'ok' }, error = conditionMessage)", code), script)
  command <- c("timeout", "60", "Rscript", "--vanilla", script)
  if (!is.null(address_space)) command <- c("prlimit", sprintf("--as=%.0f", address_space), command)
  if (small) {
    command <- c("taskset", "-c", paste(head(allowed_cpus(), 2), collapse = ","), command)
    env <- c("OPENBLAS_NUM_THREADS=2", env)
  }
  if (!is.null(output)) return(invisible(system2(command[1], command[-1], stdout = output, stderr = FALSE,
                                                 wait = FALSE, env = env)))
  suppressWarnings(system2(command[1], command[-1], stdout = TRUE, stderr = FALSE, env = env))
}
# The CPUs this process may run on.
allowed_cpus <- function() {
  list <- sub("^Cpus_allowed_list:\\s*", "", grep("^Cpus_allowed_list", readLines("/proc/self/status"), value = TRUE))
  unlist(lapply(strsplit(list, ",")[[1]], function(r) {
    ends <- as.integer(strsplit(r, "-")[[1]])
    seq(ends[1], ends[length(ends)])
  }))
}
# The outcome of each case ("ok" or its error), from the child's lines
# "name<TAB>outcome"; "<the child ended here>" for a case it never reported.
outcomes_of <- function(lines, cases) {
  parts <- strsplit(lines[grepl("\t", lines)], "\t", fixed = TRUE)
  found <- setNames(vapply(parts, function(p) paste(p[-1], collapse = "\t"), ""), vapply(parts, `[`, "", 1))
  setNames(lapply(cases, function(n) if (n %in% names(found)) found[[n]] else "<the child ended here>"), cases)
}
# The lines of a child that runs the cases (named calls) in order and
# reports each.
report_cases <- function(cases) {
  vapply(names(cases), function(n) sprintf("cat(%s, outcome(%s), sep = '\\t'); cat('\\n')", deparse(n),
                                           paste(deparse(cases[[n]]), collapse = "\n")), "")
}
child_outcomes <- function(cases, address_space = NULL, small = FALSE) {
  outcomes_of(in_child(report_cases(cases), address_space, small = small), names(cases))
}

finish <- function() {
  cat(sprintf("%d passed, %d failed\n", .vt$passed, .vt$failed))
  if (.vt$failed > 0L || .vt$passed == 0L) quit(save = "no", status = 1)
  quit(save = "no", status = 0)
}
