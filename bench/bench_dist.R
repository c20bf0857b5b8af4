# Distance matrices and hierarchical clustering of vexdplus against R's own
# dist() and fastcluster::hclust, on the same data, in one run.
#
#   Rscript bench/bench_dist.R build/lib/vexdplus.so
#
# Prints the elapsed seconds of each side (best of three runs) and the ratio
# (reference time / vexdplus time: above 1 means vexdplus is faster) against
# its goal, "MISSED" when short of it. The
# vexdplus times include what .C spends converting the arguments to single
# precision and back; that part alone is printed too (the same call on n = 2
# with the same vectors, which converts as much and computes nothing).
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else "build/lib/vexdplus.so"
dyn.load(lib)
invisible(capture.output(.C("onLoadEx", "")))
suppressPackageStartupMessages(library(fastcluster))

best_of <- function(expr_fn, times = 3) min(replicate(times, system.time(expr_fn())[["elapsed"]]))

n <- 5000
m <- 50
set.seed(1)
x <- matrix(rnorm(n * m), n, m)
xs <- as.single(x)
packed <- n * (n - 1) / 2

report <- function(what, ours, theirs, reference, goal)
  cat(sprintf("%-28s vexdplus %7.3f s   %-12s %7.3f s   ratio %6.2f (goal >= %g)%s\n", what, ours, reference,
              theirs, theirs / ours, goal, if (theirs / ours >= goal) "" else "  MISSED"))

interface <- function(what, seconds) cat(sprintf("%-28s .C conversions alone %7.3f s\n", what, seconds))

cat(sprintf("n = %d, m = %d\n", n, m))
distance <- function(method, rows) .C("vexDistance", method, xs, as.integer(rows), as.integer(m), as.single(2),
                                      d = single(packed))
conversions <- best_of(function() distance("euclidean", 2))
for (method in c("euclidean", "manhattan")) {
  ours <- best_of(function() distance(method, n))
  theirs <- best_of(function() dist(x, method))
  report(paste("distance", method), ours, theirs, "stats::dist", 3)
  cat(sprintf("%-28s own work (without conversions) %7.3f s (goal <= 0.1 s)%s\n", paste("distance", method),
              ours - conversions, if (ours - conversions <= 0.1) "" else "  MISSED"))
}
interface("distance", conversions)

d <- dist(x)
ds <- as.single(d)
clustering <- function(method, rows) .C("vexHclust", method, d = ds, as.integer(rows), integer(n), integer(n),
                                        integer(n), single(n), as.single(rep(1, n)))
for (method in c("single", "complete", "average", "centroid", "ward")) {
  ours <- best_of(function() clustering(method, n))
  theirs <- best_of(function() fastcluster::hclust(d, if (method == "ward") "ward.D" else method))
  report(paste("clustering", method), ours, theirs, "fastcluster", 1)
}
interface("clustering", best_of(function() clustering("ward", 2)))
