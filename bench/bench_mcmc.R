# The MCMC samplers of vexdplus against bayesm on the same data and priors,
# in one run:
#
#   Rscript bench/bench_mcmc.R build/lib/vexdplus.so
#
# - hierarchical linear model: 500 units x 20 observations x 5 regressors
#   (2 unit covariates), 10,000 iterations, against bayesm::rhierLinearModel;
# - multivariate regression: 10,000 posterior draws (n = 200, k = 5, m = 3)
#   against bayesm::rmultireg called once per draw in an R loop.
#
# Prints the elapsed seconds of each side and the ratio (bayesm / vexdplus;
# the goal is at least 5). bayesm runs with OpenBLAS on one thread, its
# fastest setting for these small matrices (the script restarts itself so
# when OPENBLAS_NUM_THREADS is not set).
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

goal <- 5
report <- function(what, ours, theirs)
  cat(sprintf("%-34s vexdplus %7.3f s   bayesm %7.3f s   ratio %6.2f (goal %g)\n", what, ours, theirs,
              theirs / ours, goal))
elapsed <- function(expr) system.time(expr)[["elapsed"]]

# ---- hierarchical linear model ----
set.seed(1)
nreg <- 500; nobs <- 20; nvar <- 5; nz <- 2; R <- 10000
Z <- cbind(1, rnorm(nreg))
Delta <- matrix(rnorm(nz * nvar), nz)
regdata <- lapply(seq_len(nreg), function(i) {
  X <- cbind(1, matrix(rnorm(nobs * (nvar - 1)), nobs))
  beta <- as.vector(t(Delta) %*% Z[i, ]) + rnorm(nvar, sd = 0.5)
  list(y = as.vector(X %*% beta + rnorm(nobs)), X = X)
})
stacked <- do.call(rbind, lapply(seq_len(nreg), function(i) cbind(i, regdata[[i]]$y, regdata[[i]]$X)))
ssq <- sapply(regdata, function(d) var(d$y))
Deltabar <- matrix(0, nz, nvar); A <- diag(0.01, nz); nuE <- 3; nu <- nvar + 3; V <- nu * diag(nvar)

ours <- elapsed(capture.output(invisible(.C("vexHierLinearModel2", as.double(stacked), as.double(Z),
  as.double(Deltabar), as.double(A), as.double(V), as.double(ssq), as.double(nuE), as.double(nu),
  as.integer(nreg), as.integer(nz), as.integer(nvar), as.integer(nrow(stacked)), double(R * nvar^2),
  double(R * nz * nvar), double(R * nreg), double(R * nreg * nvar), 0L, as.integer(R), 1L, 1L))))
theirs <- elapsed(capture.output(invisible(rhierLinearModel(Data = list(regdata = regdata, Z = Z),
  Prior = list(Deltabar = Deltabar, A = A, nu.e = nuE, ssq = ssq, nu = nu, V = V),
  Mcmc = list(R = R, keep = 1, nprint = 0)))))
report(sprintf("hierarchical linear model (%d it)", R), ours, theirs)

# ---- multivariate regression ----
n <- 200; k <- 5; m <- 3; draws <- 10000
X <- cbind(1, matrix(rnorm(n * (k - 1)), n))
Y <- X %*% matrix(rnorm(k * m), k) + matrix(rnorm(n * m), n)
Bbar <- matrix(0, k, m); Ak <- diag(0.01, k); Vm <- diag(m); num <- m + 3
ours <- elapsed(.C("vexMultiRegression2", as.double(Y), as.double(X), as.double(Bbar), as.double(Ak),
  as.double(Vm), as.double(num), as.integer(n), as.integer(m), as.integer(k), double(draws * k * m),
  double(draws * m * m), as.integer(draws), 1L))
theirs <- elapsed(for (d in seq_len(draws)) rmultireg(Y, X, Bbar, Ak, num, Vm))
report(sprintf("multivariate regression (%d draws)", draws), ours, theirs)
