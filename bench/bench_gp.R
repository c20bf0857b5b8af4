# Gaussian-process kernel matrices of vexdplus against kernlab::kernelMatrix
# and plain R, on the same data; then the Cholesky factor (tgkCholFactor)
# against R's chol() and the relevance determination (kaqAutoRelDet)
# against the same computation written in plain R; all pinned to 2 and to 4
# CPUs.
#
#   Rscript bench/bench_gp.R [build/lib/vexdplus.so] [--base OTHER.so]
#                            [--parts LIST] [--cpus LIST] [--rounds N]
#
# --parts: of kernel, chol and ard (default all three); --cpus: the CPUs to
# pin to (default: the last four this process may use), a run at N CPUs
# taking the first N of them; --rounds: rounds per CPU count (default 5).
#
# Kernel matrices and relevance determination run in rounds: each round
# runs one child process per build, each pinned, in turns (alternating which
# goes first); a child makes one untimed call of each case and then times
# one call of vexdplus and, in the first build's child, one of the peer.
# With --base, a second build (a vexdplus.so, e.g. that of a parent commit)
# runs in the same rounds, so that a load that comes and goes falls on both
# alike. Prints per case the medians with their ranges, the median and range
# of the rounds' ratios (vexdplus / peer, and vexdplus / base: below 1 means
# vexdplus is faster) and the largest difference of the results. The
# vexdplus times include .C's copies of the arguments.
#
# Kernel matrices, n = 5000, symmetric form: the Gaussian and Laplacian
# kernels of 50 standard normal covariates (scale 100), the Laplacian of the
# same cloud at an offset (2 + x / 50), and both of timestamps in seconds
# over 1,000 hours near 1.7e9 with a two-hour scale (one covariate). Peers:
# kernlab's rbfdot and laplacedot, and for the timestamps the kernel in R
# from the differences (outer), which keeps every digit. The difference is
# the largest absolute one (all values lie in [0, 1]).
#
# Relevance determination, 100 candidate scale vectors, Gaussian kernel: on
# 354 rows of MASS's Pima data (Pima.tr, then Pima.te; 7 covariates, 2
# classes), and on 354 timestamps in seconds over a day near 1.7e9 with
# scales about ten minutes (one covariate), whose close pairs take their
# distances from differences. The peer, per candidate: the kernel matrix
# with 2 on the diagonal (from the differences for the timestamps), chol()
# and forwardsolve() on R's BLAS, then the weighted mean. The difference is
# the largest relative one of the new scales.
#
# Cholesky factor: each CPU count runs in one child process pinned
# (taskset) to the first N CPUs of --cpus, the two sides interleaved over
# --rounds rounds (alternating which goes first); it prints both medians
# with their ranges, the median and range of the rounds' ratios (vexdplus /
# peer: below 1 means vexdplus is faster) and the largest relative
# difference of the results. crossprod(m) + n I with m an n x n matrix of
# normal values, n = 1000, 2000 and 4000; one call of each side before the
# rounds (the first call of a process also sets up the device copy's
# memory), and in each round the second of two calls in a row is timed.
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else args[[at + 1]]
}
rounds <- as.integer(option("--rounds", "5"))
parts <- strsplit(option("--parts", "kernel,chol,ard"), ",")[[1]]
base <- option("--base", "")
flags <- which(args %in% c("--cpus", "--rounds", "--parts", "--base", "--first", "--child"))
positional <- setdiff(if (length(flags) > 0) args[-c(flags, flags + 1)] else args, c("--chol-child", "--peer"))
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

# The relevance-determination cases, as the kernel-matrix cases below: the
# call of vexdplus, the peer and their difference.
ard_cases <- function() {
  n <- 354L
  pima <- rbind(MASS::Pima.tr, MASS::Pima.te)[1:n, ]
  set.seed(3)
  Y <- outer(as.integer(pima$type) - 1L, 0:1, "==") * 1 + matrix(rnorm(n * 2, sd = 0.1), n)  # expectations
  theta <- matrix(exp(rnorm(7 * 100, sd = 0.5)), 7) * 7  # candidates around scales of 7
  stamps <- matrix(1.7e9 + sort(runif(n, 0, 86400)))
  # The weighted mean of the candidates; kernel(th) is candidate th's kernel matrix.
  update <- function(theta, kernel) {
    q <- apply(theta, 2, function(th) {
      C <- kernel(th); diag(C) <- 2
      sum(forwardsolve(t(chol(C)), Y)^2)
    })
    w <- exp(-0.5 * (q - min(q)))
    colSums(t(theta) * w) / sum(w)
  }
  case <- function(label, x, theta, kernel) {
    list(label, function() .C("kaqAutoRelDet", as.double(x), as.double(Y), n, ncol(x), 2L, as.double(theta),
                              ncol(theta), c(1, 0), 2L, "gaussian", r = double(ncol(x)))$r,
         function() update(theta, kernel), "plain R", function(a, b) max(abs(a - b) / abs(b)))
  }
  x <- scale(as.matrix(pima[, 1:7]))
  gram <- function(th) {
    xs <- sweep(x, 2, sqrt(th), "/"); sq <- rowSums(xs^2)
    exp(-(outer(sq, sq, "+") - 2 * tcrossprod(xs)))
  }
  list(case("Pima, d = 7", x, theta, gram),
       case("timestamps over a day, d = 1", stamps, matrix(600^2 * exp(rnorm(100, sd = 0.5)), 1),
            function(th) exp(-outer(stamps[, 1], stamps[, 1], "-")^2 / th)))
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

# The kernel-matrix cases: label, rows, kernel, scale, peer and its name.
kernel_cases <- function() {
  n <- 5000
  d <- 50
  set.seed(1)
  x <- matrix(rnorm(n * d), n, d)
  s <- 2 * d
  stamps <- matrix(1.7e9 + sort(runif(n, 0, 3.6e6)))
  hours2 <- 7200^2
  apart <- function() outer(stamps[, 1], stamps[, 1], "-")^2 / hours2
  kernel <- function(x, name, s) {
    n <- nrow(x)
    function() .C("tgkKernelMatrix", x, 0, n, 0L, ncol(x), 1L, c(1, 0), 2L, s, 1L, name, k = double(n * n))$k
  }
  largest <- function(a, b) max(abs(a - as.vector(b)))
  list(
    list("gaussian, N(0, 1), d = 50", kernel(x, "gaussian", s), function() kernelMatrix(rbfdot(1 / s), x), "kernlab",
         largest),
    list("laplacian, N(0, 1), d = 50", kernel(x, "laplacian", s), function() kernelMatrix(laplacedot(1 / sqrt(s)), x),
         "kernlab", largest),
    list("laplacian, 2 + N(0, 1) / 50", kernel(2 + x / 50, "laplacian", s),
         function() kernelMatrix(laplacedot(1 / sqrt(s)), 2 + x / 50), "kernlab", largest),
    list("gaussian, timestamps, d = 1", kernel(stamps, "gaussian", hours2), function() exp(-apart()), "R outer",
         largest),
    list("laplacian, timestamps, d = 1", kernel(stamps, "laplacian", hours2), function() exp(-sqrt(apart())),
         "R outer", largest))
}

# Cases of each part: label, the call of vexdplus, the peer, the peer's name
# and the difference of two results.
part_cases <- function(part) if (part == "kernel") kernel_cases() else ard_cases()

# One round of a part for one build, in a pinned child: one untimed call of
# vexdplus, then (with peer) vexdplus and the peer timed in the order of the
# round (first: 1 vexdplus first). Prints one line per case: the label, both
# times (NA without peer) and the difference.
round_child <- function(lib, part, peer, first) {
  dyn.load(lib)
  invisible(capture.output(.C("onLoadEx", "")))
  suppressPackageStartupMessages(library(kernlab))
  for (case in part_cases(part)) {
    ours <- case[[2]]
    k <- ours()
    a <- if (first) system.time(ours())[["elapsed"]]
    b <- if (peer) system.time(p <- case[[3]]())[["elapsed"]] else NA
    if (!first) a <- system.time(ours())[["elapsed"]]
    difference <- if (peer) case[[5]](k, p) else NA
    cat(sprintf("%s\t%.6f\t%.6f\t%.3g\n", case[[1]], a, b, difference))
  }
}

cores <- Sys.getenv("VEX_BENCH_GP_CORES")
if (nzchar(cores)) {
  if (nzchar(option("--child", ""))) {
    round_child(lib, option("--child", ""), "--peer" %in% args, option("--first", "1") == "1")
    quit(save = "no")
  }
  cat(sprintf("%s CPUs (%s):\n", cores, paste(parallel::mcaffinity() - 1L, collapse = ",")))
  chol_child(lib, rounds)
  quit(save = "no")
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(script)), "bench_cpus.R"))
pool <- bench_cpus(args)$pinned
cat(sprintf("R's BLAS: %s\nR's LAPACK: %s\n", sessionInfo()$BLAS, sessionInfo()$LAPACK))

# A part in rounds of pinned children, one per build, in turns.
rounds_part <- function(part, builds, counts = c(2, 4)) {
  rscript <- file.path(R.home("bin"), "Rscript")
  range_of <- function(v) sprintf("%.3f s [%.3f, %.3f]", median(v), min(v), max(v))
  ratio_of <- function(v) sprintf("%.2f [%.2f, %.2f]", median(v), min(v), max(v))
  for (cpus in counts) {
    cat(sprintf("%d CPUs (%s):\n", cpus, paste(taskset_cpus(pool, cpus)[2], collapse = ",")))
    runs <- list()
    for (r in seq_len(rounds)) {
      order <- if (r %% 2 == 1) seq_along(builds) else rev(seq_along(builds))
      for (b in order) {
        out <- system2("taskset", c(taskset_cpus(pool, cpus), rscript, "--vanilla", shQuote(script),
                                    shQuote(builds[[b]]), "--child", part, if (b == 1) "--peer", "--first", r %% 2),
                       stdout = TRUE, env = sprintf("VEX_BENCH_GP_CORES=%d", cpus))
        if (!is.null(attr(out, "status"))) stop("a ", part, " run failed")
        run <- read.delim(text = out, header = FALSE, col.names = c("case", "ours", "peer", "difference"))
        runs[[length(runs) + 1]] <- cbind(build = b, round = r, run)
      }
    }
    runs <- do.call(rbind, runs)
    peers <- vapply(part_cases(part), `[[`, "", 4)
    for (c in unique(runs$case)) {
      mine <- runs[runs$case == c & runs$build == 1, ]
      peer <- peers[match(c, unique(runs$case))]
      cat(sprintf("  %-29s vexdplus %s   %s %s   vexdplus / %s %s   results differ by %.1e\n", c,
                  range_of(mine$ours), peer, range_of(mine$peer), peer, ratio_of(mine$ours / mine$peer),
                  max(mine$difference)))
      if (length(builds) > 1) {
        other <- runs[runs$case == c & runs$build == 2, ]
        other <- other[match(mine$round, other$round), ]
        cat(sprintf("  %-29s base     %s   vexdplus / base %s\n", "", range_of(other$ours),
                    ratio_of(mine$ours / other$ours)))
      }
    }
  }
}

builds <- c(lib, if (nzchar(base)) normalizePath(base))
based <- if (nzchar(base)) sprintf(" (base: %s)", base) else ""
if ("kernel" %in% parts) {
  cat(sprintf("Kernel matrices, n = 5000, %d rounds%s\n", rounds, based))
  rounds_part("kernel", builds)
}
if ("chol" %in% parts) {
  cat(sprintf("Cholesky factor, %d rounds\n", rounds))
  rerun_pinned(script, c(lib, "--chol-child", "--rounds", rounds), "VEX_BENCH_GP_CORES", pool)
}
if ("ard" %in% parts) {
  cat(sprintf("Relevance determination, 100 candidates, n = 354, gaussian, %d rounds%s\n", rounds, based))
  rounds_part("ard", builds)
}
