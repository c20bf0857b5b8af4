# vexHierLinearModel2 against bayesm::rhierLinearModel on the same data and
# priors; thinning, layouts, seeds, progress marks, starting variances and
# the rejected arguments.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
source(file.path(Sys.getenv("VEX_R_TESTS"), "mcmc_helper.R"))
invisible(load_vexdplus())
suppressPackageStartupMessages(library(bayesm))

# data: unit id, y, regressors. Returns the draws, the ssq the call left and
# what it printed.
vhier <- function(data, Z, Deltabar, A, V, ssq, nuE, nu, R, keep = 1L, seed = 1L, drawMajor = 0L,
                  nreg = nrow(Z), nz = ncol(Z), nvar = ncol(data) - 2L, N = nrow(data)) {
  size <- function(...) max(prod(...), 0)
  text <- capture.output(out <- .C("vexHierLinearModel2", as.double(data), as.double(Z), as.double(Deltabar),
    as.double(A), as.double(V), ssq = as.double(ssq), as.double(nuE), as.double(nu), as.integer(nreg),
    as.integer(nz), as.integer(nvar), as.integer(N), Vbeta = double(size(R, nvar, nvar)),
    Delta = double(size(R, nz, nvar)), tau = double(size(R, nreg)), betas = double(size(nreg, nvar, R)),
    as.integer(drawMajor), as.integer(R), as.integer(keep), as.integer(seed), NAOK = TRUE))
  list(Vbeta = matrix(out$Vbeta, R), Delta = matrix(out$Delta, R), tau = matrix(out$tau, R),
       betas = out$betas, ssq = out$ssq, printed = paste(text, collapse = "\n"))
}

# ---- a long chain holds its variates in batches of about 32 MiB ----
# 1000 units of one regressor, 20001 iterations: 16 KB of variates each, 640
# MB in one batch (twice over: device buffers and page-locked copies). The
# process's peak memory is reset first (clear_refs), then read after the run.
status_mb <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
writeLines("5", "/proc/self/clear_refs")
before <- status_mb("VmHWM")
long <- vhier(cbind(rep(1:1000, each = 3), rnorm(3000), 1), matrix(1, 1000, 1), 0, 0.01, 1, rep(1, 1000), 3, 4,
              3, keep = 10000L, seed = 7L)
check(status_mb("VmHWM") - before < 200, sprintf("a long chain peaks at %.0f MB more", status_mb("VmHWM") - before))
check(all(is.finite(long$betas)) && all(is.finite(long$tau)) && all(long$tau > 0), "the long chain's draws are finite")

set.seed(21)
nreg <- 30; nvar <- 2; nz <- 2
nobs <- sample(5:12, nreg, replace = TRUE)
Z <- cbind(1, rnorm(nreg))
Delta <- matrix(c(1, 0.5, -1, 2), nz)
regdata <- lapply(seq_len(nreg), function(i) {
  X <- cbind(1, rnorm(nobs[i]))
  beta <- as.vector(t(Delta) %*% Z[i, ]) + rnorm(nvar, sd = 0.5)
  list(y = as.vector(X %*% beta + rnorm(nobs[i], sd = sqrt(0.5 + i / nreg))), X = X)
})
stacked <- do.call(rbind, lapply(seq_len(nreg), function(i) cbind(i, regdata[[i]]$y, regdata[[i]]$X)))
ssq <- sapply(regdata, function(d) var(d$y))
Deltabar <- matrix(0, nz, nvar)
A <- diag(0.01, nz)
nuE <- 3
nu <- nvar + 3
V <- nu * diag(nvar)

# ---- against bayesm over long chains (burn-in dropped) ----
R <- 20000; burn <- 2000
ours <- vhier(stacked, Z, Deltabar, A, V, ssq, nuE, nu, R, seed = 8L)
keepRows <- (burn + 1):R
ref <- rhierLinearModel(Data = list(regdata = regdata, Z = Z),
                        Prior = list(Deltabar = Deltabar, A = A, nu.e = nuE, ssq = ssq, nu = nu, V = V),
                        Mcmc = list(R = R, keep = 1, nprint = 0))
betasOurs <- matrix(ours$betas, R)  # row d: vec(betas) of draw d
betasRef <- t(apply(ref$betadraw, 3, as.vector))
compare <- function(a, b, label, sdTol) {
  a <- as.matrix(a)[keepRows, , drop = FALSE]
  b <- as.matrix(b)[keepRows, , drop = FALSE]
  check_z(mc_z(colMeans(a), batch_se(a), colMeans(b), batch_se(b)), paste("posterior means of", label))
  check_sd_ratio(apply(a, 2, sd), apply(b, 2, sd), sdTol, paste("posterior standard deviations of", label))
}
compare(ours$Delta, ref$Deltadraw, "Delta", 0.1)
compare(ours$Vbeta, ref$Vbetadraw, "Vbeta", 0.15)
# The error variances are heavy-tailed: their logarithms have well-estimated spreads.
compare(log(ours$tau), log(ref$taudraw), "log tau", 0.1)
compare(betasOurs, betasRef, "betas", 0.1)

# ---- thinning, layouts, seeds, progress marks ----
one <- vhier(stacked, Z, Deltabar, A, V, ssq, nuE, nu, 10, seed = 5L)
thin <- vhier(stacked, Z, Deltabar, A, V, ssq, nuE, nu, 4, keep = 3L, seed = 5L)
kept <- c(1, 4, 7, 10)
check_equal(thin$Delta, one$Delta[kept, ], "keep = 3 stores iterations 0, 3, 6 and 9")
check_equal(thin$Vbeta, one$Vbeta[kept, ], "keep = 3: Vbeta")
check_equal(thin$tau, one$tau[kept, ], "keep = 3: tau")
check_equal(matrix(thin$betas, 4), matrix(one$betas, 10)[kept, ], "keep = 3: betas")
check_equal(thin$printed, ".", "10 iterations print one mark")
major <- vhier(stacked, Z, Deltabar, A, V, ssq, nuE, nu, 10, seed = 5L, drawMajor = 1L)
check_equal(as.vector(t(matrix(one$betas, 10))), major$betas, "the two layouts of the unit coefficients")
check_equal(major$tau, one$tau, "the layout flag changes nothing else")
check_equal(vhier(stacked, Z, Deltabar, A, V, ssq, nuE, nu, 10, seed = 5L)$betas, one$betas,
            "the same seed repeats the chain")
check(!any(vhier(stacked, Z, Deltabar, A, V, ssq, nuE, nu, 10, seed = 6L)$betas == one$betas),
      "another seed gives another chain")
check_equal(vhier(stacked, Z, Deltabar, A, V, ssq, nuE, nu, 1)$printed, ".", "one iteration, one mark")
check_equal(vhier(stacked, Z, Deltabar, A, V, ssq, nuE, nu, 250)$printed, "...", "250 iterations, three marks")
check_equal(one$ssq, ssq, "positive ssq entries are left alone")

# ---- starting variances replace ssq entries that are not positive ----
small <- rbind(c(1, 2, 1, 0.5), c(2, 3, 1, 1), c(2, 3, 1, -1), c(3, 1, 1, 0), c(3, 4, 1, 2), c(3, 5, 1, 1))
Zs <- matrix(1, 3, 1)
got <- vhier(small, Zs, matrix(0, 1, 2), diag(0.01, 1), V, c(0, -1, 0), nuE, nu, 1)$ssq
check_equal(got, c(1, 1, var(c(1, 4, 5))), "one observation and a constant response start at 1", 1e-14)

# ---- rejected arguments ----
args <- list(data = stacked, Z = Z, Deltabar = Deltabar, A = A, V = V, ssq = ssq, nuE = nuE, nu = nu, R = 5)
call_with <- function(changes) do.call(vhier, modifyList(args, changes))
for (bad in list(list(nreg = 0L), list(nz = 0L), list(nvar = 0L), list(N = 0L), list(nreg = -2L),
                 list(nreg = 0L, R = 0L))) {
  check_error(call_with(bad), "Invalid MCMC data", paste("data:", deparse(bad)))
}
for (bad in list(list(R = 0L), list(keep = 0L), list(R = -1L), list(keep = -3L))) {
  check_error(call_with(bad), "Invalid MCMC parameters", paste("parameters:", deparse(bad)))
}
ids <- function(v) cbind(v, 1, 1, 1)
check_error(vhier(ids(c(1, 1, 3, 3)), Zs[1:2, , drop = FALSE], matrix(0, 1, 2), diag(1, 1), V, c(1, 1), nuE, nu, 5),
            "Invalid unit id 3 at row 3: the ids must run from 1 to 2 without gaps", "an id skips a unit")
check_error(vhier(ids(c(1, 2, 3)), Zs[1:2, , drop = FALSE], matrix(0, 1, 2), diag(1, 1), V, c(1, 1), nuE, nu, 5),
            "Invalid unit id 3 at row 3: the ids must run from 1 to 2 without gaps", "an id past the unit count")
check_error(vhier(ids(c(2, 2, 3)), Zs[1:2, , drop = FALSE], matrix(0, 1, 2), diag(1, 1), V, c(1, 1), nuE, nu, 5),
            "Invalid unit id 2 at row 1: the ids must run from 1 to 2 without gaps", "ids not starting at 1")
check_error(vhier(ids(c(1, 2, 1)), Zs[1:2, , drop = FALSE], matrix(0, 1, 2), diag(1, 1), V, c(1, 1), nuE, nu, 5),
            "Invalid regression index data value", "ids out of order")
check_error(vhier(ids(c(1, 2.5)), Zs[1:2, , drop = FALSE], matrix(0, 1, 2), diag(1, 1), V, c(1, 1), nuE, nu, 5),
            "Invalid regression index data value", "a fractional id")
check_error(vhier(ids(c(1, 2)), Zs, matrix(0, 1, 2), diag(1, 1), V, c(1, 1, 1), nuE, nu, 5),
            "Inconsistent regression index value", "fewer units in the data than nreg")
check_error(call_with(list(A = diag(c(1, -1)))),
            "Invalid A: it is not positive definite (The pivot of Cholesky decomposition is -1 at row 2.)",
            "A not positive definite")
# Inputs whose products overflow the double range are named as the cause,
# with the matrix they overflow and, for a unit's data, the unit.
overflows <- function(what, cause, pivot = "Inf", row = 1)
  sprintf("%s overflows the double range (its Cholesky pivot at row %d is %s): %s", what, row, pivot, cause)
unit1 <- stacked[stacked[, 1] == 1, ]
scaled <- function(cols) {
  M <- stacked
  M[, cols] <- M[, cols] * 1e200
  M
}
for (b in list(
  list(list(data = scaled(2)), overflows("The posterior precision of unit 1's coefficients",
                                         sprintf("y of unit 1 is too large (|y| up to %g)", max(abs(unit1[, 2] * 1e200))),
                                         "NaN")),
  list(list(data = scaled(4)), overflows("The posterior precision of unit 1's coefficients",
                                         sprintf("X of unit 1 is too large (|X| up to %g)", max(abs(unit1[, 4] * 1e200))),
                                         "NaN", 2)),
  list(list(Z = Z * 1e200), overflows("Z'Z + A", sprintf("Z is too large (|Z| up to %g)", max(abs(Z * 1e200))))),
  list(list(Deltabar = Deltabar + 1e200),
       overflows("The posterior scale of V_beta", "Deltabar is too large (|Deltabar| up to 1e+200)")))) {
  check_error(call_with(b[[1]]), b[[2]], paste("overflow:", b[[2]]))
}
# One unit, two regressors and nu = 0: the Wishart's second chi-square has
# nu + nreg - 1 = 0 degrees of freedom.
check_error(vhier(ids(c(1, 1, 1)), matrix(1, 1, 1), matrix(0, 1, 2), diag(1, 1), V, 1, nuE, 0, 5),
            "Invalid degrees of freedom 0 of a chi-squared draw", "no degrees of freedom left")
# Values that are not finite and priors out of their domain are named before any work.
finite <- "every value must be finite"
with_value <- function(M, i, value) {
  M[i] <- value
  M
}
for (b in list(
  list(list(data = with_value(stacked, cbind(3, 2), NaN)), sprintf("Invalid data: element (3, 2) is NaN; %s", finite)),
  list(list(Z = with_value(Z, cbind(2, 2), Inf)), sprintf("Invalid Z: element (2, 2) is Inf; %s", finite)),
  list(list(Deltabar = with_value(Deltabar, 1, NA)), sprintf("Invalid Deltabar: element (1, 1) is NaN; %s", finite)),
  list(list(A = with_value(A, 4, -Inf)), sprintf("Invalid A: element (2, 2) is -Inf; %s", finite)),
  list(list(V = with_value(V, 2, NaN)), sprintf("Invalid V: element (2, 1) is NaN; %s", finite)),
  list(list(ssq = with_value(ssq, 4, NaN)), sprintf("Invalid ssq: element (4, 1) is NaN; %s", finite)),
  list(list(nuE = -1), "Invalid nuE -1: it must be a finite number not below 0"),
  list(list(nuE = Inf), "Invalid nuE Inf: it must be a finite number not below 0"),
  list(list(nu = NaN), "Invalid nu NaN: it must be a finite number not below 0"),
  list(list(nu = -nreg), sprintf("Invalid nu %d: it must be a finite number not below 0", -nreg)),
  list(list(nu = Inf), "Invalid nu Inf: it must be a finite number not below 0"))) {
  check_error(call_with(b[[1]]), b[[2]], paste("rejects", names(b[[1]]), "=", b[[2]]))
}
# 3000 units of 3000 regressors: the units' cross-products alone would take
# 216 GB. Only where the system refuses allocations beyond its memory (not
# with overcommit_memory 1, which would let the sampler start writing them).
if (readLines("/proc/sys/vm/overcommit_memory") != "1") {
  big <- 3000
  check_error(vhier(cbind(seq_len(big), 0, matrix(0, big, big)), matrix(1, big, 1), matrix(0, 1, big), diag(1, 1),
                    diag(big), rep(1, big), nuE, nu, 1),
              "Unable to allocate memory: 216000000000 bytes (201 GiB) of host memory", "an impossible size is named")
}
check_error(.C("vexHierLinearModel"), "The function is not implemented.", "the old entry point")

finish()
