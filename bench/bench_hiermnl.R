# The hierarchical multinomial-logit sampler of vexdplus against
# bayesm::rhierMnlRwMixture on the same data and priors, in one run:
#
#   Rscript bench/bench_hiermnl.R build/lib/vexdplus.so
#
# 1,000 units with 10 choice situations of 4 alternatives, 4 attributes, a
# 2-component normal mixture, 5,000 iterations (the pooled and per-unit
# fits that start each chain included). Prints the elapsed seconds of each
# side and the ratio (bayesm / vexdplus; the goal is at least 3). bayesm runs
# with OpenBLAS on one thread, its fastest setting for these small matrices
# (the script restarts itself so when OPENBLAS_NUM_THREADS is not set).
if (Sys.getenv("OPENBLAS_NUM_THREADS") == "") {
  Sys.setenv(OPENBLAS_NUM_THREADS = "1")
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  quit(status = system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script, commandArgs(TRUE))))
}
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else "build/lib/vexdplus.so"
dyn.load(lib)
invisible(capture.output(.C("onLoadEx", "")))
suppressPackageStartupMessages(library(bayesm))

goal <- 3
elapsed <- function(expr) system.time(expr)[["elapsed"]]

set.seed(1)
nlgt <- 1000; T <- 10; p <- 4; nvar <- 4; ncomp <- 2; R <- 5000
means <- list(rep(-1, nvar), rep(1, nvar))
lgtdata <- lapply(seq_len(nlgt), function(i) {
  beta <- means[[sample(ncomp, 1)]] + rnorm(nvar, sd = 0.5)
  X <- matrix(rnorm(T * p * nvar), T * p, nvar)
  U <- exp(matrix(X %*% beta, p))
  list(y = apply(U, 2, function(u) sample(p, 1, prob = u)), X = X)
})
stacked <- do.call(rbind, lapply(seq_len(nlgt), function(i) cbind(i, rep(lgtdata[[i]]$y, each = p), lgtdata[[i]]$X)))
nu <- nvar + 3; V <- nu * diag(nvar); a <- rep(5, ncomp); Amu <- 0.01; mubar <- rep(0, nvar)

ours <- elapsed(capture.output(invisible(.C("vexHierMnlRwMixture2", as.double(stacked), double(nlgt),
  double(nvar), as.double(mubar), 0.01, as.double(V), as.double(a), as.double(Amu), as.double(nu), as.integer(p),
  as.integer(nlgt), as.integer(ncomp), 1L, as.integer(nvar), as.integer(nlgt * T), double(R), double(R * nlgt * nvar),
  double(R * nvar), double(R * ncomp), double(R * nvar * ncomp), double(R * nvar * nvar * ncomp), 0, 0.1, 0L,
  as.integer(R), 1L, 1L))))
theirs <- elapsed(capture.output(invisible(rhierMnlRwMixture(Data = list(lgtdata = lgtdata, p = p),
  Prior = list(ncomp = ncomp, mubar = matrix(mubar, 1), Amu = Amu, nu = nu, V = V, a = a),
  Mcmc = list(R = R, keep = 1, nprint = 0)))))
cat(sprintf("%-44s vexdplus %7.3f s   bayesm %7.3f s   ratio %6.2f (goal %g)\n",
            sprintf("hierarchical MNL, normal mixture (%d it)", R), ours, theirs, theirs / ours, goal))
