# Gaussian-process kernel matrix and Cholesky factor of vexdplus against
# kernlab::kernelMatrix, a BLAS-based R expression and R's chol(), on the
# same data, in one run.
#
#   Rscript bench/bench_gp.R build/lib/vexdplus.so
#
# Prints the elapsed seconds of each side (best of three runs) and the ratio
# (reference time / vexdplus time: above 1 means vexdplus is faster) next to
# its goal. The vexdplus times include .C's copies of the arguments.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else "build/lib/vexdplus.so"
dyn.load(lib)
invisible(capture.output(.C("onLoadEx", "")))
suppressPackageStartupMessages(library(kernlab))

best_of <- function(expr_fn, times = 3) min(replicate(times, system.time(expr_fn())[["elapsed"]]))

report <- function(what, ours, theirs, reference, goal)
  cat(sprintf("%-26s vexdplus %7.3f s   %-18s %7.3f s   ratio %6.2f (goal >= %g)\n", what, ours, reference, theirs,
              theirs / ours, goal))

blas <- sessionInfo()$BLAS
cat(sprintf("R's BLAS: %s\nR's LAPACK: %s\n", blas, sessionInfo()$LAPACK))

n <- 5000
d <- 50
set.seed(1)
x <- matrix(rnorm(n * d), n, d)
s <- 2 * d  # exp(-|x - y|^2 / s), sigma = 1 / s
kernel <- function() .C("tgkKernelMatrix", x, 0, as.integer(n), 0L, as.integer(d), 1L, c(1, 0), 2L, s, 1L,
                        "gaussian", k = double(n * n))
cat(sprintf("Gaussian kernel matrix, n = %d, d = %d\n", n, d))
ours <- best_of(kernel)
report("kernel matrix", ours, best_of(function() kernelMatrix(rbfdot(1 / s), x)), "kernlab rbfdot", 5)
report("kernel matrix", ours, best_of(function() {
  sq <- rowSums(x^2)
  exp(-(outer(sq, sq, "+") - 2 * tcrossprod(x)) / s)
}), "R with BLAS", 1)

n <- 4000
m <- matrix(rnorm(n * n), n)
a <- crossprod(m) + n * diag(n)
cat(sprintf("Cholesky factor, n = %d\n", n))
ours <- best_of(function() .C("tgkCholFactor", A = a, as.integer(n)))
report("Cholesky", ours, best_of(function() chol(a)), "chol()", 1)
