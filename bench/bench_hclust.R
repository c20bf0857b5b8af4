# Hierarchical clustering of vexdplus against fastcluster::hclust and
# stats::hclust, each doing what a user does to get an "hclust" object from
# a "dist" object d, in one run, pinned to 2 and to 4 CPUs (taskset):
#
#   Rscript bench/bench_hclust.R [--cpus LIST] build/lib/vexdplus.so [sizes] [methods]
#
# --cpus LIST: the CPUs to pin to, e.g. 4-7 or 2,3,6,7 (default: the last
# four this process may use); a run at N CPUs takes the first N of them.
# sizes: numbers of observations, comma-separated (20 normal variables,
# Euclidean; 20,000 observations take about 6 GB), and the word "tied" for
# data with many equal dissimilarities (default 4000,tied); methods: all
# eight of hclust's by default, comma-separated, for the normal data.
#
# The tied data: random whole numbers 1 to 3 as the dissimilarities of 5,000,
# 10,000 and 20,000 observations and 1 to 100 of 10,000, clustered by single
# linkage; 10,000 points on a 3 x 3 grid (duplicate points), manhattan,
# clustered by average and complete linkage.
#
# The vexdplus side converts d with as.single (ward.D2: its square, as
# distance.md says), calls vexHclust, and builds the "hclust" object from the
# outputs (ward.D2: the square roots of the heights); its peers take d as it
# is. Each line gives the median elapsed seconds of vexdplus and fastcluster
# (3 runs each, taking turns) and of stats::hclust (once, up to 8,000
# observations), the conversions alone (as.single(d), or of its square, and
# what .C spends copying the dissimilarities in and out: the same steps with
# n = 2, which cluster nothing; median of 3) and the time inside the call
# (vexbenchtimer.so, from the library's folder, on the floats as they lie;
# median of 3). Ratios are ours / peer (above 1 means vexdplus is slower);
# the goal is 1 for the time inside the call against fastcluster.
args <- commandArgs(trailingOnly = TRUE)
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(dirname(script), "bench_cpus.R"))

child <- Sys.getenv("VEX_BENCH_HCLUST_CORES")
if (!nzchar(child)) {
  cpus <- bench_cpus(args)
  args <- cpus$args
  if (length(args) >= 1) args[[1]] <- normalizePath(args[[1]])
  cat(sprintf("load average %s\n", paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")))
  rerun_pinned(script, args, "VEX_BENCH_HCLUST_CORES", cpus$pinned)
  quit(save = "no")
}

lib <- if (length(args) >= 1) args[[1]] else "build/lib/vexdplus.so"
sizes <- strsplit(if (length(args) >= 2) args[[2]] else "4000,tied", ",")[[1]]
methods <- if (length(args) >= 3) strsplit(args[[3]], ",")[[1]] else
  c("single", "complete", "average", "mcquitty", "median", "centroid", "ward.D", "ward.D2")

dyn.load(lib)
invisible(capture.output(.C("onLoadEx", "")))
dyn.load(file.path(dirname(lib), "vexbenchtimer.so"))
inside_call <- getNativeSymbolInfo("vexHclust")$address
suppressPackageStartupMessages(library(fastcluster))

# An "hclust" object from d as a user builds it with vexHclust; rows < the
# size of d clusters only the first rows (all values are still converted).
vex_hclust <- function(d, method, rows = attr(d, "Size")) {
  ward2 <- method == "ward.D2"
  h <- .C("vexHclust", if (startsWith(method, "ward")) "ward" else method, as.single(if (ward2) d^2 else d),
          as.integer(rows), first = integer(rows), second = integer(rows), order = integer(rows),
          height = single(rows), weight = as.single(rep(1, rows)))
  height <- h$height[-rows]
  structure(list(merge = cbind(h$first, h$second)[-rows, ], height = if (ward2) sqrt(height) else height,
                 order = h$order, labels = attr(d, "Labels"), method = method, dist.method = attr(d, "method")),
            class = "hclust")
}

# Medians of `times` runs of each side, taken in turns.
median_both <- function(ours_fn, theirs_fn, times = 3) {
  ours <- theirs <- numeric(0)
  for (i in seq_len(times)) {
    ours <- c(ours, system.time(ours_fn())[["elapsed"]])
    theirs <- c(theirs, system.time(theirs_fn())[["elapsed"]])
  }
  c(median(ours), median(theirs))
}

# Seconds inside vexHclust on the floats of d (or of its square), as they
# lie in a raw vector; each run on a fresh copy, which the call overwrites.
inside <- function(d, method) {
  n <- attr(d, "Size")
  floats <- writeBin(as.vector(if (method == "ward.D2") d^2 else d), raw(), size = 4)
  median(replicate(3, {
    work <- floats
    work[1] <- floats[1]
    .Call("vexbenchTimeCall", inside_call, list(if (startsWith(method, "ward")) "ward" else method, work, n,
                                                integer(n), integer(n), integer(n), raw(4 * n),
                                                writeBin(rep(1, n), raw(), size = 4)))
  }))
}

# One line per method for the "dist" object d, described by `what`.
bench_case <- function(what, d, methods) {
  n <- attr(d, "Size")
  cat(sprintf("\n%s CPUs, %s, n = %d\n", child, what, n))
  for (method in methods) {
    conversions <- median(replicate(3, system.time(vex_hclust(d, method, 2))[["elapsed"]]))
    t <- median_both(function() vex_hclust(d, method), function() fastcluster::hclust(d, method))
    own <- inside(d, method)
    slow <- if (n <= 8000) system.time(stats::hclust(d, method))[["elapsed"]] else NA
    cat(sprintf("%-9s vexdplus %6.3f s (conversions %5.3f s, inside the call %6.3f s)  fastcluster %6.3f s  stats %6.3f s   inside / fastcluster %5.2f (goal <= 1)%s   end to end / fastcluster %5.2f   vs stats %5.2f\n",
                method, t[1], conversions, own, t[2], slow, own / t[2], if (own / t[2] <= 1) "" else " MISSED",
                t[1] / t[2], t[1] / slow))
  }
  invisible(gc())
}

# Whole numbers 1 to k, drawn at random, as the dissimilarities of n
# observations.
whole_numbers <- function(n, k) {
  structure(as.double(sample.int(k, n * (n - 1) / 2, replace = TRUE)), Size = as.integer(n), Diag = FALSE,
            Upper = FALSE, method = "whole numbers", class = "dist")
}

for (size in sizes) {
  set.seed(1)
  if (size == "tied") {
    for (shape in list(c(5000, 3), c(10000, 3), c(20000, 3), c(10000, 100)))
      bench_case(sprintf("whole numbers 1 to %d", shape[2]), whole_numbers(shape[1], shape[2]), "single")
    grid <- cbind(sample(1:3, 10000, replace = TRUE), sample(1:3, 10000, replace = TRUE))
    bench_case("a 3 x 3 grid, manhattan", dist(grid, "manhattan"), c("average", "complete"))
  } else {
    n <- as.integer(size)
    bench_case("normal data", dist(matrix(rnorm(n * 20), n, 20)), methods)
  }
}
