# Distance matrices and hierarchical clustering of vexdplus against R's own
# dist() and fastcluster::hclust, on the same data, in one run.
#
#   Rscript bench/bench_dist.R [--cpus LIST] build/lib/vexdplus.so
#
# --cpus LIST: the CPUs to pin to, e.g. 4-7 or 2,3,6,7 (default: the last
# four this process may use); a run at N CPUs takes the first N of them.
#
# Distances: every metric on 4000 x 40, timed in child processes pinned to 2
# and to 4 CPUs (taskset), each side best of five runs taken in turns, so
# that both sides see the same load of the machine. The ratio is our time
# over stats::dist's (below 1 means vexdplus is faster), against the goal
# of 0.33. Our time includes what .C spends converting the arguments to
# single precision and back; that part alone is printed too (the same call on
# n = 2 with the same vectors, which converts as much and computes nothing).
#
# Clustering: elapsed seconds of each side (best of three runs) and the ratio
# (reference time / vexdplus time: above 1 means vexdplus is faster) against
# its goal, "MISSED" when short of it (not pinned: on the CPUs this process
# may use).
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(dirname(script), "bench_cpus.R"))
cpus <- bench_cpus(commandArgs(trailingOnly = TRUE))
args <- cpus$args
lib <- normalizePath(if (length(args) >= 1) args[[1]] else "build/lib/vexdplus.so")
dyn.load(lib)
invisible(capture.output(.C("onLoadEx", "")))

best_of <- function(expr_fn, times = 3) min(replicate(times, system.time(expr_fn())[["elapsed"]]))

# Best of `times` runs of each side, taken in turns.
best_of_both <- function(ours_fn, theirs_fn, times = 5) {
  ours <- theirs <- Inf
  for (i in seq_len(times)) {
    ours <- min(ours, system.time(ours_fn())[["elapsed"]])
    theirs <- min(theirs, system.time(theirs_fn())[["elapsed"]])
  }
  c(ours, theirs)
}

distances <- function(cores) {
  n <- 4000
  m <- 40
  cat(sprintf("distances, n = %d, m = %d, on %s CPUs (measured while the machine may be shared: compare ratios)\n",
              n, m, cores))
  set.seed(1)
  x <- matrix(rnorm(n * m), n, m)
  x[sample(length(x), length(x) / 10)] <- 0  # binary and canberra need some
  xs <- as.single(x)
  packed <- n * (n - 1) / 2
  distance <- function(method, rows) .C("vexDistance", method, xs, as.integer(rows), as.integer(m), as.single(3),
                                        d = single(packed))
  conversions <- best_of(function() distance("euclidean", 2), 5)
  for (method in c("euclidean", "maximum", "manhattan", "canberra", "binary", "minkowski")) {
    t <- best_of_both(function() distance(method, n), function() dist(x, method, p = 3))
    cat(sprintf("distance %-10s vexdplus %6.3f s (own work %6.3f s)   stats::dist %6.3f s   ratio %5.2f (goal <= 0.33)%s\n",
                method, t[1], t[1] - conversions, t[2], t[1] / t[2], if (t[1] / t[2] <= 0.33) "" else "  MISSED"))
  }
  cat(sprintf("distance .C conversions alone %6.3f s\n", conversions))
}

child <- Sys.getenv("VEX_BENCH_DIST_CORES")
if (nzchar(child)) {
  distances(child)
  quit(save = "no")
}
rerun_pinned(script, lib, "VEX_BENCH_DIST_CORES", cpus$pinned)

suppressPackageStartupMessages(library(fastcluster))
report <- function(what, ours, theirs, reference, goal)
  cat(sprintf("%-28s vexdplus %7.3f s   %-12s %7.3f s   ratio %6.2f (goal >= %g)%s\n", what, ours, reference,
              theirs, theirs / ours, goal, if (theirs / ours >= goal) "" else "  MISSED"))

interface <- function(what, seconds) cat(sprintf("%-28s .C conversions alone %7.3f s\n", what, seconds))

n <- 5000
m <- 50
set.seed(1)
x <- matrix(rnorm(n * m), n, m)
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
