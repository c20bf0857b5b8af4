# Kendall correlation of vexdplus against R's cor(method = "kendall") (a
# direct O(n^2) count per pair) and pcaPP::cor.fk (O(n log n) per pair), on
# the same data, in child processes pinned to 2 and to 4 CPUs (taskset):
#
#   Rscript bench/bench_kendall.R [--cpus LIST] build/lib/vexdplus.so
#
# --cpus LIST: the CPUs to pin to, e.g. 4-7 or 2,3,6,7 (default: the last
# four this process may use); a run at N CPUs takes the first N of them.
#
# Each line gives the median elapsed seconds of each side (the two sides
# taking turns: 3 runs each against cor, which takes seconds, 5 against
# cor.fk) and the ratio (reference time / vexdplus time: above 1 means
# vexdplus is faster), with the goal against cor. cor.fk has no two-set form:
# it correlates the bound columns, which costs it the x-x and y-y pairs as
# well. The last lines show how the time grows with the number of
# observations: every pair of observations is counted, where cor.fk sorts.
args <- commandArgs(trailingOnly = TRUE)
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(dirname(script), "bench_cpus.R"))

child <- Sys.getenv("VEX_BENCH_KENDALL_CORES")
if (!nzchar(child)) {
  cpus <- bench_cpus(args)
  lib <- normalizePath(if (length(cpus$args) >= 1) cpus$args[[1]] else "build/lib/vexdplus.so")
  cat(sprintf("load average %s\n", paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")))
  rerun_pinned(script, lib, "VEX_BENCH_KENDALL_CORES", cpus$pinned)
  quit(save = "no")
}

dyn.load(args[[1]])
invisible(capture.output(.C("onLoadEx", "")))
suppressPackageStartupMessages(library(pcaPP))

# Medians of `times` runs of each side, taken in turns.
median_both <- function(ours_fn, theirs_fn, times) {
  ours <- theirs <- numeric(0)
  for (i in seq_len(times)) {
    ours <- c(ours, system.time(ours_fn())[["elapsed"]])
    theirs <- c(theirs, system.time(theirs_fn())[["elapsed"]])
  }
  c(median(ours), median(theirs))
}

report <- function(what, ours_fn, theirs_fn, reference, goal = NA) {
  t <- median_both(ours_fn, theirs_fn, if (reference == "cor") 3 else 5)
  cat(sprintf("%-30s vexdplus %7.3f s   %-6s %7.3f s   ratio %7.3f%s\n", what, t[1], reference, t[2], t[2] / t[1],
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

# Long columns.
set.seed(1)
x <- matrix(rnorm(2000 * 20), 2000, 20)
xs <- as.single(x)
report("self 2000 x 20", self(xs, 20, 2000), function() cor(x, method = "kendall"), "cor", 10)
report("self 2000 x 20", self(xs, 20, 2000), function() cor.fk(x), "cor.fk")
a <- matrix(rnorm(5000 * 8), 5000, 8)
b <- matrix(rnorm(5000 * 8), 5000, 8)
as_ <- as.single(a)
bs <- as.single(b)
two <- function() .C("vexKendallCorrelationEx", as_, bs, 8L, 8L, 5000L, "kendall", "everything", r = single(64))
report("two-set 5000 x 8 vs 5000 x 8", two, function() cor(a, b, method = "kendall"), "cor", 10)
report("two-set 5000 x 8 vs 5000 x 8", two, function() cor.fk(cbind(a, b)), "cor.fk")

# Growth with the number of observations, 20 variables.
for (n in c(1000, 4000, 8000)) {
  set.seed(1)
  x <- matrix(rnorm(n * 20), n, 20)
  report(sprintf("self %d x 20", n), self(as.single(x), 20, n), function() cor.fk(x), "cor.fk")
}
