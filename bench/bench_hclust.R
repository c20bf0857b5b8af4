# Hierarchical clustering of vexdplus against fastcluster::hclust and
# stats::hclust on the same dissimilarities, in one run, pinned to 2 and to 4
# CPUs (taskset):
#
#   Rscript bench/bench_hclust.R build/lib/vexdplus.so [n] [methods]
#
# n defaults to 4000 observations (20 normal variables, Euclidean), methods to
# all seven, comma-separated. Each line gives the elapsed seconds (best of
# three; stats::hclust once) and the ratio ours / peer (above 1 means vexdplus
# is slower) against the goal of 1 for fastcluster. The vexdplus time includes
# what .C spends converting the n(n-1)/2 dissimilarities to single precision
# and back; that part alone is printed too (the same call on n = 2 with the
# same vectors, which converts as much and clusters nothing), with the ratio
# of the clustering's own work (total minus conversions) to fastcluster.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else "build/lib/vexdplus.so"
n <- if (length(args) >= 2) as.integer(args[[2]]) else 4000L
methods <- if (length(args) >= 3) strsplit(args[[3]], ",")[[1]] else
  c("single", "complete", "average", "mcquitty", "median", "centroid", "ward")

child <- Sys.getenv("VEX_BENCH_HCLUST_CORES")
if (!nzchar(child)) {
  if (!nzchar(Sys.which("taskset"))) stop("taskset is not installed")
  script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  cat(sprintf("load average %s\n", paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")))
  for (cores in c(2, 4)) {
    status <- system2("taskset", c("-c", sprintf("0-%d", cores - 1), file.path(R.home("bin"), "Rscript"),
                                   shQuote(script), shQuote(lib), n, paste(methods, collapse = ",")),
                      env = sprintf("VEX_BENCH_HCLUST_CORES=%d", cores))
    if (status != 0) stop("the run on ", cores, " cores failed")
  }
  quit(save = "no")
}

dyn.load(lib)
invisible(capture.output(.C("onLoadEx", "")))
suppressPackageStartupMessages(library(fastcluster))
best_of <- function(expr_fn, times = 3) min(replicate(times, system.time(expr_fn())[["elapsed"]]))

set.seed(1)
d <- dist(matrix(rnorm(n * 20), n, 20))
ds <- as.single(d)
ours <- function(method, rows) .C("vexHclust", method, d = ds, as.integer(rows), integer(n), integer(n), integer(n),
                                  single(n), as.single(rep(1, n)))
r_name <- function(method) if (method == "ward") "ward.D" else method

cat(sprintf("\n%s cores, n = %d\n", child, n))
conversions <- best_of(function() ours("single", 2))
cat(sprintf("%-9s .C conversions alone %7.3f s\n", "", conversions))
for (method in methods) {
  mine <- best_of(function() ours(method, n))
  fast <- best_of(function() fastcluster::hclust(d, r_name(method)))
  slow <- best_of(function() stats::hclust(d, r_name(method)), 1)
  cat(sprintf("%-9s vexdplus %6.3f s  fastcluster %6.3f s  stats %6.3f s   ratio %5.2f (goal <= 1)%s  vs stats %5.2f   own work vs fastcluster %5.2f\n",
              method, mine, fast, slow, mine / fast, if (mine / fast <= 1) "" else " MISSED", mine / slow,
              (mine - conversions) / fast))
}
