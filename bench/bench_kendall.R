# Kendall correlation of vexdplus against R's cor(method = "kendall") (a
# direct O(n^2) count per pair) and pcaPP::cor.fk (O(n log n) per pair), on
# the same data, in one run.
#
#   Rscript bench/bench_kendall.R build/lib/vexdplus.so
#
# Prints the elapsed seconds of each side (best of three runs) and the ratio
# (reference time / vexdplus time: above 1 means vexdplus is faster), with the
# goal against cor. cor.fk has no two-set form: it correlates the bound
# columns, which costs it the x-x and y-y pairs as well. The shape of many
# variables and few observations runs first, at 2 and 4 cores.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else "build/lib/vexdplus.so"
dyn.load(lib)
invisible(capture.output(.C("onLoadEx", "")))
suppressPackageStartupMessages(library(pcaPP))

# Many variables, few observations: 1000 variables x 20 observations (self
# form) and 500 x 500 variables (two-set form), medians of three runs of
# each side taken in turns, in child processes pinned to 2 and to 4 cores.
wide <- function() {
  set.seed(1)
  x <- matrix(rnorm(20 * 1000), 20, 1000)
  xs <- as.single(x)
  a <- x[, 1:500]
  b <- x[, 501:1000]
  as_ <- as.single(a)
  bs <- as.single(b)
  median_both <- function(ours_fn, theirs_fn, times = 3) {
    ours <- theirs <- numeric(0)
    for (i in seq_len(times)) {
      ours <- c(ours, system.time(ours_fn())[["elapsed"]])
      theirs <- c(theirs, system.time(theirs_fn())[["elapsed"]])
    }
    c(median(ours), median(theirs))
  }
  shapes <- list(
    list("self 20 x 1000", function() .C("vexKendallCorTest", xs, 1000L, 20L, "kendall", "everything",
                                         r = single(1e6), t = single(1e6)),
         function() cor(x, method = "kendall")),
    list("two-set 20 x 500 vs 20 x 500", function() .C("vexKendallCorTestEx", as_, bs, 500L, 500L, 20L, "kendall",
                                                       "everything", r = single(250000), t = single(250000)),
         function() cor(a, b, method = "kendall")))
  for (shape in shapes) {
    t <- median_both(shape[[2]], shape[[3]])
    cat(sprintf("%-30s vexdplus %7.3f s   cor      %7.3f s   ratio %7.2f   (goal >= 1)%s\n", shape[[1]], t[1], t[2],
                t[2] / t[1], if (t[2] / t[1] >= 1) "" else "  MISSED"))
  }
}
if (length(args) >= 2 && args[[2]] == "wide") {
  wide()
  quit(save = "no")
}
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
for (cores in c(2, 4)) {
  cat(sprintf("many variables, few observations, on %d cores (medians while the machine may be shared)\n", cores))
  system2("taskset", c("-c", sprintf("0-%d", cores - 1), file.path(R.home("bin"), "Rscript"), "--vanilla", script,
                       lib, "wide"))
}

# The vexdplus side runs on every core; on a busy machine it loses most.
cat(sprintf("load average %s\n", paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")))

best_of <- function(expr_fn, times = 3) min(replicate(times, system.time(expr_fn())[["elapsed"]]))

report <- function(what, ours, theirs, reference, goal = NA)
  cat(sprintf("%-30s vexdplus %7.3f s   %-8s %7.3f s   ratio %7.2f%s\n", what, ours, reference, theirs,
              theirs / ours, if (is.na(goal)) "" else sprintf("   (goal >= %g)", goal)))

set.seed(1)
x <- matrix(rnorm(2000 * 20), 2000, 20)
xs <- as.single(x)
self <- function() .C("vexKendallCorrelation", xs, 20L, 2000L, "kendall", "everything", r = single(400))
ours <- best_of(self)
report("self 2000 x 20", ours, best_of(function() cor(x, method = "kendall"), 1), "cor", 10)
report("self 2000 x 20", ours, best_of(function() cor.fk(x)), "cor.fk")

a <- matrix(rnorm(5000 * 8), 5000, 8)
b <- matrix(rnorm(5000 * 8), 5000, 8)
as_ <- as.single(a)
bs <- as.single(b)
two <- function() .C("vexKendallCorrelationEx", as_, bs, 8L, 8L, 5000L, "kendall", "everything", r = single(64))
ours <- best_of(two)
report("two-set 5000 x 8 vs 5000 x 8", ours, best_of(function() cor(a, b, method = "kendall"), 1), "cor", 10)
report("two-set 5000 x 8 vs 5000 x 8", ours, best_of(function() cor.fk(cbind(a, b))), "cor.fk")
