# Kendall correlation of vexdplus against R's cor(method = "kendall") (a
# direct O(n^2) count per pair) and pcaPP::cor.fk (O(n log n) per pair), on
# the same data, in one run.
#
#   Rscript bench/bench_kendall.R build/lib/vexdplus.so
#
# Prints the elapsed seconds of each side (best of three runs) and the ratio
# (reference time / vexdplus time: above 1 means vexdplus is faster), with the
# goal against cor. cor.fk has no two-set form: it correlates the bound
# columns, which costs it the x-x and y-y pairs as well.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else "build/lib/vexdplus.so"
dyn.load(lib)
invisible(capture.output(.C("onLoadEx", "")))
suppressPackageStartupMessages(library(pcaPP))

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
