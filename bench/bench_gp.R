# Gaussian-process kernel matrices of vexdplus against kernlab::kernelMatrix
# (Gaussian and Laplacian) and a BLAS-based R expression, on the same data,
# in one run; then the
# Cholesky factor (tgkCholFactor) against R's chol() and the relevance
# determination (kaqAutoRelDet) against the same computation written in
# plain R, pinned to 2 and to 4 CPUs.
#
#   Rscript bench/bench_gp.R [build/lib/vexdplus.so] [--cpus LIST] [--rounds N]
#
# Kernel matrix: prints the elapsed seconds of each side (best of three runs)
# and the ratio (reference time / vexdplus time: above 1 means vexdplus is
# faster) next to its goal. The vexdplus times include .C's copies of the
# arguments.
#
# Pinned parts: each CPU count runs in a child process pinned (taskset) to
# the first N CPUs of --cpus (default: the last four this process may use),
# the two sides interleaved over --rounds rounds (default 5, alternating which
# goes first); it prints both medians with their ranges, the median and range
# of the rounds' ratios (vexdplus / peer: below 1 means vexdplus is faster)
# and the largest relative difference of the results.
#
# Cholesky factor: crossprod(m) + n I with m an n x n matrix of normal
# values, n = 1000, 2000 and 4000; one call of each side before the rounds
# (the first call of a process also sets up the device copy's memory), and
# in each round the second of two calls in a row is timed.
#
# Relevance determination: 100 candidate scale vectors on 354 rows of MASS's
# Pima data (Pima.tr, then Pima.te; 7 covariates, 2 classes), Gaussian
# kernel. The peer, per candidate: the kernel matrix with 2 on the diagonal,
# chol() and forwardsolve() on R's BLAS, then the weighted mean.
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else args[[at + 1]]
}
rounds <- as.integer(option("--rounds", "5"))
flags <- which(args %in% c("--cpus", "--rounds"))
positional <- setdiff(if (length(flags) > 0) args[-c(flags, flags + 1)] else args, c("--ard-child", "--chol-child"))
lib <- if (length(positional) >= 1) normalizePath(positional[[1]]) else "build/lib/vexdplus.so"

# Times ours() and peer() over `rounds` rounds, alternating which goes first,
# and prints the line of one pinned measurement. With warm set, each side is
# called twice in a row and the second call timed, so that neither pays for
# what the other left behind (R's BLAS restarts its threads after a vexdplus
# call has stopped them).
paired <- function(what, ours, peer, peer_name, rounds, difference, warm = FALSE) {
  force(difference)  # computed from one call of each side, before the rounds
  timed <- function(f) {
    if (warm) f()
    system.time(f())[["elapsed"]]
  }
  times <- t(vapply(seq_len(rounds), function(i) {
    first <- i %% 2 == 1
    a <- if (first) timed(ours)
    b <- timed(peer)
    if (!first) a <- timed(ours)
    c(a, b)
  }, c(0, 0)))
  range_of <- function(v) sprintf("%.3f s [%.3f, %.3f]", median(v), min(v), max(v))
  ratio <- times[, 1] / times[, 2]
  cat(sprintf("  %svexdplus %s   %s %s   vexdplus / %s %.2f [%.2f, %.2f]   results differ by %.1e\n", what,
              range_of(times[, 1]), peer_name, range_of(times[, 2]), peer_name, median(ratio), min(ratio),
              max(ratio), difference))
}

# One CPU count of the relevance determination, in a pinned child.
ard_child <- function(lib, rounds) {
  dyn.load(lib)
  invisible(capture.output(.C("onLoadEx", "")))
  pima <- rbind(MASS::Pima.tr, MASS::Pima.te)[1:354, ]
  x <- scale(as.matrix(pima[, 1:7])); n <- nrow(x); d <- ncol(x)
  cls <- as.integer(pima$type) - 1L
  set.seed(3)
  Y <- outer(cls, 0:1, "==") * 1 + matrix(rnorm(n * 2, sd = 0.1), n)  # expectations of the latent means
  theta <- matrix(exp(rnorm(d * 100, sd = 0.5)), d) * 7                # candidates around scales of 7
  ours <- function() .C("kaqAutoRelDet", as.double(x), as.double(Y), n, d, 2L, as.double(theta), ncol(theta),
                        c(1, 0), 2L, "gaussian", r = double(d))$r
  peer <- function() {
    q <- apply(theta, 2, function(th) {
      xs <- sweep(x, 2, sqrt(th), "/"); sq <- rowSums(xs^2)
      C <- exp(-(outer(sq, sq, "+") - 2 * tcrossprod(xs))); diag(C) <- 2
      sum(forwardsolve(t(chol(C)), Y)^2)
    })
    w <- exp(-0.5 * (q - min(q)))
    colSums(t(theta) * w) / sum(w)
  }
  paired("", ours, peer, "plain R", rounds, max(abs(ours() - peer()) / abs(peer())))
}

# One CPU count of the Cholesky factor, in a pinned child.
chol_child <- function(lib, rounds) {
  dyn.load(lib)
  invisible(capture.output(.C("onLoadEx", "")))
  set.seed(1)
  for (n in c(1000L, 2000L, 4000L)) {
    m <- matrix(rnorm(n * n), n)
    a <- crossprod(m) + n * diag(n)
    ours <- function() .C("tgkCholFactor", A = a, n)$A
    U <- chol(a)
    paired(sprintf("n = %d: ", n), ours, function() chol(a), "chol()", rounds, max(abs(ours() - U)) / max(abs(U)),
           warm = TRUE)
  }
}

cores <- Sys.getenv("VEX_BENCH_GP_CORES")
if (nzchar(cores)) {
  cat(sprintf("%s CPUs (%s):\n", cores, paste(parallel::mcaffinity() - 1L, collapse = ",")))
  if ("--ard-child" %in% args) ard_child(lib, rounds) else chol_child(lib, rounds)
  quit(save = "no")
}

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

# The Laplacian kernel forms the distances of close pairs from the rows'
# differences; a cloud far from its origin compared with its spread (2 +
# x / 50 below) is centred first, so that only pairs near each other take
# that path.
laplacian <- function(x) .C("tgkKernelMatrix", x, 0, as.integer(n), 0L, as.integer(d), 1L, c(1, 0), 2L, s, 1L,
                            "laplacian", k = double(n * n))
cat(sprintf("Laplacian kernel matrix, n = %d, d = %d\n", n, d))
for (data in list(list(x, "kernel matrix"), list(2 + x / 50, "cloud at an offset"))) {
  report(data[[2]], best_of(function() laplacian(data[[1]])),
         best_of(function() kernelMatrix(laplacedot(1 / sqrt(s)), data[[1]])), "kernlab laplacedot", 5)
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(script)), "bench_cpus.R"))
pool <- bench_cpus(args)$pinned
cat(sprintf("Cholesky factor, %d rounds\n", rounds))
rerun_pinned(script, c(lib, "--chol-child", "--rounds", rounds), "VEX_BENCH_GP_CORES", pool)
cat(sprintf("Relevance determination, 100 candidates, n = 354, 7 covariates (Pima), %d rounds\n", rounds))
rerun_pinned(script, c(lib, "--ard-child", "--rounds", rounds), "VEX_BENCH_GP_CORES", pool)
