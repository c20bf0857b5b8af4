# Peak memory of vexDistance and vexHclust against stats::dist and
# fastcluster::hclust, for a few n, so that the page's formula can be checked.
#
#   Rscript bench/mem_dist.R build/lib/vexdplus.so [n ...]
#
# Each call runs in a fresh R process: the data (n x 10, and for clustering
# its dist() object) are made first, the process's peak resident size is
# reset (writing 5 to /proc/self/clear_refs), the call runs, and the peak
# (VmHWM) above the size before the call is printed, in MB and in bytes per
# packed dissimilarity N = n(n - 1)/2. vexHclust gets as.single(d) of a
# dist object d; vexHclust1 gets a vector already converted by as.single,
# the dist object itself not kept.
args <- commandArgs(trailingOnly = TRUE)

child <- function(lib, n, what) {
  status_kb <- function(key) {
    line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
  }
  dyn.load(lib)
  invisible(capture.output(.C("onLoadEx", "")))
  set.seed(1)
  x <- matrix(rnorm(n * 10), n, 10)
  d <- if (what %in% c("vexHclust", "fastcluster")) dist(x) else if (what == "vexHclust1") as.single(dist(x))
  packed <- n * (n - 1) / 2
  gc()
  writeLines("5", "/proc/self/clear_refs")
  before <- status_kb("VmRSS")
  result <- switch(what,
    vexDistance = .C("vexDistance", "euclidean", as.single(x), n, 10L, as.single(2), d = single(packed))$d,
    dist = dist(x),
    vexHclust = .C("vexHclust", "average", as.single(d), n, first = integer(n), second = integer(n),
                   order = integer(n), height = single(n), weight = as.single(rep(1, n)))$height,
    vexHclust1 = .C("vexHclust", "average", d, n, first = integer(n), second = integer(n), order = integer(n),
                    height = single(n), weight = as.single(rep(1, n)))$height,
    fastcluster = fastcluster::hclust(d, "average")$height)
  peak <- (status_kb("VmHWM") - before) * 1024
  cat(sprintf("%-12s n = %6d   peak %8.0f MB   %5.1f bytes per dissimilarity\n", what, n, peak / 1e6, peak / packed))
}

if (length(args) >= 1 && args[[1]] == "--child") {
  child(args[[2]], as.integer(args[[3]]), args[[4]])
  quit(save = "no")
}
lib <- normalizePath(if (length(args) >= 1) args[[1]] else "build/lib/vexdplus.so")
sizes <- if (length(args) >= 2) as.integer(args[-1]) else c(4000L, 8000L, 12000L, 16000L)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
for (n in sizes)
  for (what in c("vexDistance", "dist", "vexHclust", "vexHclust1", "fastcluster"))
    system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script, "--child", lib, n, what))
