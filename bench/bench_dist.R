# Distance matrices and hierarchical clustering of vexdplus against R's own
# dist() and fastcluster::hclust, on the same data, in one run.
#
#   Rscript bench/bench_dist.R [--cpus LIST] build/lib/vexdplus.so
#
# --cpus LIST: the CPUs to pin to, e.g. 4-7 or 2,3,6,7 (default: the last
# four this process may use); a run at N CPUs takes the first N of them.
#
# Distances: every metric on 4000 x 40, timed in child processes pinned to 2
# and to 4 CPUs (taskset; the few long rows below at 1 CPU too), each side
# best of five runs taken in turns, so that both sides see the same load of
# the machine. The ratio is our time
# over stats::dist's (below 1 means vexdplus is faster), against the goal
# of 0.33. Our time includes what .C spends converting the arguments to
# single precision and back; that part alone is printed too (the same call on
# n = 2 with the same vectors, which converts as much and computes nothing).
# Then few columns (n = 10,000, m = 1 and 10): the time inside the call
# against dist's, and .C's conversions, in the same children (see
# few_columns; it loads vexbenchtimer.so from the library's folder); and few
# long rows (2, 3 and 8 rows of 100,000 and 1,000,000 columns, see
# long_rows).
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

# Few columns: n = 10,000 rows of m = 1 and 10 (50 million pairs). What the
# library spends inside the call (the launches, the pair loop, the writes of
# the distances), timed by vexbenchtimer.so on raw vectors that hold the
# floats' bytes, so that no conversion is made, against stats::dist on the
# same pairs (goal: at most dist's time); and what .C adds converting the
# arguments (the .C call less the time inside), beside the allocation of
# its output argument single(N). Five rounds, the timings taken in turns;
# medians with the range.
few_columns <- function(cores) {
  dyn.load(file.path(dirname(lib), "vexbenchtimer.so"))
  inside_call <- getNativeSymbolInfo("vexDistance")$address
  n <- 10000L
  packed <- n * (n - 1) / 2
  cat(sprintf("few columns, n = %d (%.0f million pairs), euclidean, on %s CPUs\n", n, packed / 1e6, cores))
  for (m in c(1L, 10L)) {
    set.seed(1)
    x <- matrix(rnorm(n * m), n, m)
    xs <- as.single(x)
    bytes <- writeBin(as.vector(x), raw(), size = 4)
    power <- writeBin(2, raw(), size = 4)
    out <- raw(4 * packed)
    inside <- whole <- made <- theirs <- numeric(0)
    for (round in 1:5) {
      inside <- c(inside, .Call("vexbenchTimeCall", inside_call, list("euclidean", bytes, n, m, power, out)))
      made <- c(made, system.time(d <- single(packed))[["elapsed"]])
      whole <- c(whole, system.time(.C("vexDistance", "euclidean", xs, n, m, as.single(2), d = d))[["elapsed"]])
      rm(d)
      theirs <- c(theirs, system.time(dist(x))[["elapsed"]])
    }
    spread <- function(t) sprintf("%6.3f s [%.3f-%.3f]", median(t), min(t), max(t))
    ratio <- median(inside) / median(theirs)
    cat(sprintf("m = %2d  inside the call %s   stats::dist %s   ratio %5.2f (goal <= 1)%s\n", m, spread(inside),
                spread(theirs), ratio, if (ratio <= 1) "" else "  MISSED"))
    cat(sprintf("        the .C call %s, of which .C's conversions %6.3f s; single(N) before it %6.3f s\n",
                spread(whole), median(whole) - median(inside), median(made)))
  }
}

# Few long rows: 2, 3 and 8 rows of 100,000 and of 1,000,000 columns (1, 3
# and 28 pairs), every metric. The time inside the call (vexbenchtimer.so,
# no conversion) and the whole .C call against stats::dist on the same rows,
# and what .C's conversions of the n m values alone cost (the same vectors
# with m = 1, which computes one term); medians of five rounds taken in
# turns, with the range. The shorter rows repeat each timing 20 times, below
# the resolution of system.time otherwise. dist computes one pair at a time
# on one CPU, so the goal holds at 1 CPU too.
long_rows <- function(cores) {
  dyn.load(file.path(dirname(lib), "vexbenchtimer.so"))
  inside_call <- getNativeSymbolInfo("vexDistance")$address
  cat(sprintf("few long rows, on %s CPUs (milliseconds)\n", cores))
  spread <- function(t) sprintf("%7.2f [%.2f-%.2f]", 1000 * median(t), 1000 * min(t), 1000 * max(t))
  for (m in c(100000L, 1000000L)) for (n in c(2L, 3L, 8L)) {
    pairs <- n * (n - 1) / 2
    reps <- if (m < 1000000L) 20 else 1
    timed <- function(f) system.time(for (i in seq_len(reps)) f())[["elapsed"]] / reps
    set.seed(1)
    x <- matrix(rnorm(n * m), n, m)
    x[sample(length(x), length(x) / 10)] <- 0  # binary and canberra need some
    xs <- as.single(x)
    bytes <- writeBin(as.vector(x), raw(), size = 4)
    power <- writeBin(3, raw(), size = 4)
    out <- raw(4 * pairs)
    conversions <- median(replicate(5, timed(function() .C("vexDistance", "euclidean", xs, 2L, 1L, as.single(3),
                                                           d = single(pairs)))))
    for (method in c("euclidean", "maximum", "manhattan", "canberra", "binary", "minkowski")) {
      inside <- whole <- theirs <- numeric(0)
      for (round in 1:5) {
        inside <- c(inside, mean(replicate(reps, .Call("vexbenchTimeCall", inside_call,
                                                       list(method, bytes, n, m, power, out)))))
        whole <- c(whole, timed(function() .C("vexDistance", method, xs, n, m, as.single(3), d = single(pairs))))
        theirs <- c(theirs, timed(function() dist(x, method, p = 3)))
      }
      ratio <- median(inside) / median(theirs)
      cat(sprintf("n = %d m = %7d %-10s inside the call %s   .C call %s   stats::dist %s   ratio inside %5.2f (goal <= 1)%s\n",
                  n, m, method, spread(inside), spread(whole), spread(theirs), ratio,
                  if (ratio <= 1) "" else "  MISSED"))
    }
    cat(sprintf("n = %d m = %7d .C's conversions alone %7.2f\n", n, m, 1000 * conversions))
  }
}

child <- Sys.getenv("VEX_BENCH_DIST_CORES")
if (nzchar(child)) {
  if (child != "1") {
    distances(child)
    few_columns(child)
  }
  long_rows(child)
  quit(save = "no")
}
rerun_pinned(script, lib, "VEX_BENCH_DIST_CORES", cpus$pinned, c(1, 2, 4))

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
