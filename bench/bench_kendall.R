# Kendall correlation of vexdplus against R's cor(method = "kendall") (a
# direct O(n^2) count per pair) and pcaPP::cor.fk (O(n log n) per pair), on
# the same data, in child processes pinned to 2 and to 4 CPUs (taskset):
#
#   Rscript bench/bench_kendall.R [--cpus LIST] build/lib/vexdplus.so [ROWS]
#
# --cpus LIST: the CPUs to pin to, e.g. 4-7 or 2,3,6,7 (default: the last
# four this process may use); a run at N CPUs takes the first N of them.
#
# Each line gives the median elapsed seconds of each side (the two sides
# taking turns: 3 runs each against cor, which takes seconds, and against
# cor.fk on long columns, 5 otherwise) and the ratio (reference time /
# vexdplus time: above 1 means vexdplus is faster), with the goal where
# there is one. cor.fk has no two-set form: it correlates the bound columns,
# which costs it the x-x and y-y pairs as well. The long columns hold ties
# (whole numbers of three spreads: about 20, 200 and 2,000 distinct values).
# Then how the time grows with the number of observations: seconds per
# n log2(n), relative to the first line's. Last, two variables of ROWS
# observations (comma-separated, default 1e6,1e7; up to 5e7 fits in 8 GB),
# normal and tied: the time inside the call (vexbenchtimer.so, from the
# library's folder, no conversions), the .C call end to end (as.single and
# .C's copies) and cor.fk, each once per turn, 3 turns; the ratio is cor.fk's
# time over the .C call's, and the growth of each time a power of the rows
# from the previous size.
args <- commandArgs(trailingOnly = TRUE)
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(dirname(script), "bench_cpus.R"))

child <- Sys.getenv("VEX_BENCH_KENDALL_CORES")
if (!nzchar(child)) {
  cpus <- bench_cpus(args)
  lib <- normalizePath(if (length(cpus$args) >= 1) cpus$args[[1]] else "build/lib/vexdplus.so")
  cat(sprintf("load average %s\n", paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")))
  rerun_pinned(script, c(lib, if (length(cpus$args) >= 2) cpus$args[[2]]), "VEX_BENCH_KENDALL_CORES", cpus$pinned)
  quit(save = "no")
}

dyn.load(args[[1]])
invisible(capture.output(.C("onLoadEx", "")))
suppressPackageStartupMessages(library(pcaPP))

# Seconds per call of fn, repeated until the timing takes 50 ms at least
# (the clock counts milliseconds).
per_call <- function(fn) {
  reps <- 1
  repeat {
    t <- system.time(for (i in seq_len(reps)) fn())[["elapsed"]]
    if (t >= 0.05) return(t / reps)
    reps <- reps * 4
  }
}

# Medians of `times` runs of each side, taken in turns.
median_both <- function(ours_fn, theirs_fn, times) {
  ours <- theirs <- numeric(0)
  for (i in seq_len(times)) {
    ours <- c(ours, per_call(ours_fn))
    theirs <- c(theirs, per_call(theirs_fn))
  }
  c(median(ours), median(theirs))
}

report <- function(what, ours_fn, theirs_fn, reference, goal = NA, times = if (reference == "cor") 3 else 5) {
  t <- median_both(ours_fn, theirs_fn, times)
  cat(sprintf("%-32s vexdplus %8.3g s   %-6s %8.3g s   ratio %7.3f%s\n", what, t[1], reference, t[2], t[2] / t[1],
              if (is.na(goal)) "" else sprintf("   (goal >= %g)%s", goal, if (t[2] / t[1] >= goal) "" else "  MISSED")))
}

self <- function(xs, vars, obs, test = FALSE) {
  if (test) {
    function() .C("vexKendallCorTest", xs, as.integer(vars), as.integer(obs), "kendall", "everything",
                  r = single(vars * vars), t = single(vars * vars))
  } else {
    function() .C("vexKendallCorrelation", xs, as.integer(vars), as.integer(obs), "kendall", "everything",
                  r = single(vars * vars))
  }
}

cat(sprintf("\n%s CPUs (medians while the machine may be shared)\n", child))

# Many variables, few observations: 1000 variables x 20 observations (self
# form) and 500 x 500 variables (two-set form); with test values against
# cor, without them against cor.fk.
set.seed(1)
x <- matrix(rnorm(20 * 1000), 20, 1000)
xs <- as.single(x)
report("self 20 x 1000", self(xs, 1000, 20, test = TRUE), function() cor(x, method = "kendall"), "cor", 1)
report("self 20 x 1000, no test", self(xs, 1000, 20), function() cor.fk(x), "cor.fk")
a <- x[, 1:500]
b <- x[, 501:1000]
as_ <- as.single(a)
bs <- as.single(b)
report("two-set 20 x 500 vs 20 x 500", function() .C("vexKendallCorTestEx", as_, bs, 500L, 500L, 20L, "kendall",
                                                     "everything", r = single(250000), t = single(250000)),
       function() cor(a, b, method = "kendall"), "cor", 1)

# Long columns with ties: whole numbers of three spreads.
tied <- function(n, p) {
  set.seed(1)
  sapply(seq_len(p), function(k) round(rnorm(n) * c(3, 30, 300)[(k - 1) %% 3 + 1]))
}
set.seed(1)
x <- matrix(rnorm(2000 * 20), 2000, 20)
report("self 2000 x 20", self(as.single(x), 20, 2000), function() cor(x, method = "kendall"), "cor", 10)
for (n in c(1000, 10000, 100000)) {
  for (p in c(2, 20)) {
    x <- tied(n, p)
    report(sprintf("self %d x %d, ties", n, p), self(as.single(x), p, n), function() cor.fk(x), "cor.fk", 1,
           times = if (n * p > 1e6) 3 else 5)
  }
}
x <- tied(10000, 20)
report("self 10000 x 20, ties, test", self(as.single(x), 20, 10000, test = TRUE), function() cor.fk(x), "cor.fk", 1)

# The two-set form.
for (shape in list(c(5000, 8), c(100000, 2))) {
  n <- shape[1]
  p <- shape[2]
  ab <- tied(n, 2 * p)
  a <- ab[, 1:p]
  b <- ab[, p + 1:p]
  as_ <- as.single(a)
  bs <- as.single(b)
  two <- function() .C("vexKendallCorrelationEx", as_, bs, as.integer(p), as.integer(p), as.integer(n), "kendall",
                       "everything", r = single(p * p))
  report(sprintf("two-set %d x %d vs %d x %d", n, p, n, p), two, function() cor.fk(ab), "cor.fk", 1)
}

# Growth with the number of observations, 20 variables with ties: seconds
# per n log2(n), relative to the first line's (1 for a growth by n log n).
first <- NA
for (n in c(1000, 4000, 16000, 64000, 100000)) {
  xs <- as.single(tied(n, 20))
  run <- self(xs, 20, n)
  t <- median(replicate(5, per_call(run)))
  per <- t / (n * log2(n))
  if (is.na(first)) first <- per
  cat(sprintf("%-32s vexdplus %8.3g s   per n log n: %5.2f\n", sprintf("self %d x 20, ties", n), t, per / first))
}

# Two long variables: inside the call, end to end, cor.fk; growth as a power
# of the rows.
dyn.load(file.path(dirname(args[[1]]), "vexbenchtimer.so"))
inside_call <- getNativeSymbolInfo("vexKendallCorrelation")$address
rows <- as.numeric(strsplit(if (length(args) >= 2) args[[2]] else "1e6,1e7", ",")[[1]])
for (kind in c("normal", "tied")) {
  last <- NULL
  for (n in rows) {
    set.seed(1)
    x <- if (kind == "normal") matrix(rnorm(2 * n), n, 2) else cbind(round(rnorm(n) * 3), round(rnorm(n) * 30))
    raw_x <- writeBin(as.vector(x), raw(), size = 4)
    inside <- whole <- theirs <- numeric(0)
    for (turn in 1:3) {
      inside <- c(inside, .Call("vexbenchTimeCall", inside_call, list(raw_x, 2L, as.integer(n), "kendall", "everything",
                                                                     raw(16))))
      whole <- c(whole, system.time(.C("vexKendallCorrelation", as.single(x), 2L, as.integer(n), "kendall",
                                       "everything", r = single(4)))[["elapsed"]])
      theirs <- c(theirs, system.time(cor.fk(x))[["elapsed"]])
    }
    t <- c(median(inside), median(whole), median(theirs))
    growth <- if (is.null(last)) "" else
      sprintf("   growth %s", paste(sprintf("%.2f", log(t / last$t) / log(n / last$n)), collapse = " / "))
    cat(sprintf("%-6s %6.0e x 2   inside %7.3f s   .C %7.3f s   cor.fk %7.3f s   ratio %5.2f (goal >= 1)%s%s\n",
                kind, n, t[1], t[2], t[3], t[3] / t[2], if (t[3] >= t[2]) "" else "  MISSED", growth))
    last <- list(t = t, n = n)
    rm(x, raw_x)
    invisible(gc())
  }
}
