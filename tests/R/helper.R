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

finish <- function() {
  cat(sprintf("%d passed, %d failed\n", .vt$passed, .vt$failed))
  if (.vt$failed > 0L || .vt$passed == 0L) quit(save = "no", status = 1)
  quit(save = "no", status = 0)
}
