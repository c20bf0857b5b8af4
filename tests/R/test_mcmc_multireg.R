# vexMultiRegression2 against the closed-form conjugate posterior and against
# bayesm::rmultireg draws; seeds, the no-op, and the rejected arguments.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
source(file.path(Sys.getenv("VEX_R_TESTS"), "mcmc_helper.R"))
invisible(load_vexdplus())
suppressPackageStartupMessages(library(bayesm))

# Returns the draws (R-row matrices) and what the call left in `pad` extra
# elements after each output.
vmultireg <- function(Y, X, Bbar, A, V, nu, R, seed = 1L, n = nrow(Y), m = ncol(Y), k = ncol(X), pad = 0) {
  lenB <- max(R, 0) * max(k, 0) * max(m, 0)
  lenS <- max(R, 0) * max(m, 0)^2
  out <- .C("vexMultiRegression2", as.double(Y), as.double(X), as.double(Bbar), as.double(A), as.double(V),
            as.double(nu), as.integer(n), as.integer(m), as.integer(k),
            B = rep(-7, lenB + pad), Sigma = rep(-7, lenS + pad), as.integer(R), as.integer(seed), NAOK = TRUE)
  list(B = matrix(out$B[seq_len(lenB)], max(R, 0)), Sigma = matrix(out$Sigma[seq_len(lenS)], max(R, 0)),
       rest = c(out$B[lenB + seq_len(pad)], out$Sigma[lenS + seq_len(pad)]))
}

set.seed(3)
n <- 40; k <- 3; m <- 2
X <- cbind(1, matrix(rnorm(n * (k - 1)), n))
Btrue <- matrix(c(1, -2, 0.5, 0, 1, 3), k)
Y <- X %*% Btrue + matrix(rnorm(n * m), n) %*% chol(matrix(c(1, 0.5, 0.5, 2), 2))
Bbar <- matrix(0.3, k, m)
A <- diag(0.5, k)
V <- diag(m) * 2
nu <- m + 3

# ---- closed form: E[B | Y] = (X'X + A)^-1 (X'Y + A Bbar), E[Sigma | Y] = (S + V) / (nu + n - m - 1) ----
closed_form <- function(Y, X, Bbar, A, V, nu) {
  if (ncol(X) == 0) {
    S <- crossprod(Y)
    Bt <- matrix(0, 0, ncol(Y))
  } else {
    Bt <- solve(crossprod(X) + A, crossprod(X, Y) + A %*% Bbar)
    E <- Y - X %*% Bt
    D <- Bbar - Bt
    S <- crossprod(E) + t(D) %*% A %*% D
  }
  list(B = as.vector(Bt), Sigma = as.vector((S + V) / (nu + nrow(Y) - ncol(Y) - 1)))
}

R <- 20000
ours <- vmultireg(Y, X, Bbar, A, V, nu, R, seed = 11L)
cf <- closed_form(Y, X, Bbar, A, V, nu)
check_z(mc_z(colMeans(ours$B), apply(ours$B, 2, sd) / sqrt(R), cf$B, 0), "posterior mean of B, closed form")
check_z(mc_z(colMeans(ours$Sigma), apply(ours$Sigma, 2, sd) / sqrt(R), cf$Sigma, 0),
        "posterior mean of Sigma, closed form")
check(all(ours$Sigma[, 2] == ours$Sigma[, 3]), "Sigma draws are symmetric")

# bayesm draws of the same posterior (one call per draw).
Rb <- 10000
ref <- replicate(Rb, unlist(rmultireg(Y, X, Bbar, A, nu, V)[c("B", "Sigma")]))
refB <- t(ref[seq_len(k * m), ])
refS <- t(ref[k * m + seq_len(m * m), ])
check_z(mc_z(colMeans(ours$B), apply(ours$B, 2, sd) / sqrt(R), colMeans(refB), apply(refB, 2, sd) / sqrt(Rb)),
        "mean of B against bayesm")
check_z(mc_z(colMeans(ours$Sigma), apply(ours$Sigma, 2, sd) / sqrt(R), colMeans(refS), apply(refS, 2, sd) / sqrt(Rb)),
        "mean of Sigma against bayesm")
check_sd_ratio(apply(ours$B, 2, sd), apply(refB, 2, sd), 0.05, "standard deviations of B against bayesm")
check_sd_ratio(apply(ours$Sigma, 2, sd), apply(refS, 2, sd), 0.08, "standard deviations of Sigma against bayesm")

# One response (one chi-square per draw, no normals for Sigma) and no
# regressors (Sigma only): closed forms.
for (case in list(list(m = 1, k = 3), list(m = 2, k = 0))) {
  Yc <- Y[, seq_len(case$m), drop = FALSE]
  Xc <- X[, seq_len(case$k), drop = FALSE]
  Bc <- Bbar[seq_len(case$k), seq_len(case$m), drop = FALSE]
  Ac <- A[seq_len(case$k), seq_len(case$k), drop = FALSE]
  Vc <- V[seq_len(case$m), seq_len(case$m), drop = FALSE]
  d <- vmultireg(Yc, Xc, Bc, Ac, Vc, nu, 5000, seed = 5L)
  cf <- closed_form(Yc, Xc, Bc, Ac, Vc, nu)
  label <- sprintf("m = %d, k = %d", case$m, case$k)
  if (case$k > 0)
    check_z(mc_z(colMeans(d$B), apply(d$B, 2, sd) / sqrt(5000), cf$B, 0), paste(label, "mean of B"))
  check_z(mc_z(colMeans(d$Sigma), apply(d$Sigma, 2, sd) / sqrt(5000), cf$Sigma, 0), paste(label, "mean of Sigma"))
}

# ---- seeds, output and the no-op ----
a <- vmultireg(Y, X, Bbar, A, V, nu, 50, seed = 42L)
check_equal(vmultireg(Y, X, Bbar, A, V, nu, 50, seed = 42L), a, "the same seed repeats the draws")
b <- vmultireg(Y, X, Bbar, A, V, nu, 50, seed = 43L)
check(!any(a$B == b$B), "another seed gives other draws")
check_equal(vmultireg(Y, X, Bbar, A, V, nu, 20, seed = 42L)$B, a$B[1:20, ], "fewer draws are a prefix")
check_equal(printed(vmultireg(Y, X, Bbar, A, V, nu, 50)), "", "nothing is printed")
check_equal(vmultireg(Y, X, Bbar, A, V, nu, 7, pad = 5)$rest, rep(-7, 10), "nothing written past the draws")
check_equal(vmultireg(Y, X, Bbar, A, V, nu, 0, pad = 5)$rest, rep(-7, 10), "R = 0 is a no-op")

# ---- rejected arguments ----
check_error(vmultireg(Y, X, Bbar, A, V, nu, 5, m = 0), "Invalid positive integral m parameter", "m = 0")
check_error(vmultireg(Y, X, Bbar, A, V, nu, 5, m = -2), "Invalid positive integral m parameter", "m < 0")
check_error(vmultireg(Y, X, Bbar, A, V, nu, 5, n = -1), "Invalid non-negative integral n parameter", "n < 0")
check_error(vmultireg(Y, X, Bbar, A, V, nu, 5, k = -1), "Invalid non-negative integral k parameter", "k < 0")
check_error(vmultireg(Y, X, Bbar, A, V, nu, -1), "Invalid non-negative integral R parameter", "R < 0")
badA <- matrix(c(1, 2, 0, 2, 1, 0, 0, 0, 1), 3)
check_error(vmultireg(Y, X, Bbar, badA, V, nu, 5),
            "Invalid A: it is not positive definite (The pivot of Cholesky decomposition is -3 at row 2.)",
            "A not positive definite")
# One observation, two responses and nu = 0: the second chi-square has
# nu + n - 1 = 0 degrees of freedom.
check_error(vmultireg(Y[1, , drop = FALSE], X[1, , drop = FALSE], Bbar, A, V, 0, 5),
            "Invalid degrees of freedom 0 of a chi-squared draw", "no degrees of freedom left")
# Values that are not finite and a nu out of its domain are named before any work.
finite <- "every value must be finite"
poke <- function(M, i, value) {
  M[i] <- value
  M
}
for (b in list(
  list(function() vmultireg(poke(Y, 7, NaN), X, Bbar, A, V, nu, 5), sprintf("Invalid Y: element (7, 1) is NaN; %s", finite)),
  list(function() vmultireg(Y, poke(X, 45, Inf), Bbar, A, V, nu, 5), sprintf("Invalid X: element (5, 2) is Inf; %s", finite)),
  list(function() vmultireg(Y, X, poke(Bbar, 6, NA), A, V, nu, 5), sprintf("Invalid Bbar: element (3, 2) is NaN; %s", finite)),
  list(function() vmultireg(Y, X, Bbar, poke(A, 1, -Inf), V, nu, 5), sprintf("Invalid A: element (1, 1) is -Inf; %s", finite)),
  list(function() vmultireg(Y, X, Bbar, A, poke(V, 3, NaN), nu, 5), sprintf("Invalid V: element (1, 2) is NaN; %s", finite)),
  list(function() vmultireg(Y, X, Bbar, A, V, Inf, 5), "Invalid nu Inf: it must be a finite number not below 0"),
  list(function() vmultireg(Y, X, Bbar, A, V, NaN, 5), "Invalid nu NaN: it must be a finite number not below 0"),
  list(function() vmultireg(Y, X, Bbar, A, V, -n, 5), sprintf("Invalid nu %d: it must be a finite number not below 0", -n)))) {
  check_error(b[[1]](), b[[2]], paste("rejects:", b[[2]]))
}
# Inputs whose products overflow the double range are named as the cause,
# with the matrix they overflow; a failing pivot counts its row from 1.
overflows <- function(what, name, M, pivot = "Inf")
  sprintf("%s overflows the double range (its Cholesky pivot at row 1 is %s): %s is too large (|%s| up to %g)", what,
          pivot, name, name, max(abs(M)))
for (b in list(
  list(function() vmultireg(Y * 1e200, X, Bbar, A, V, nu, 5), overflows("The posterior scale of Sigma", "Y", Y * 1e200)),
  list(function() vmultireg(poke(Y, 3, 1e160), X, Bbar, A, V, nu, 5),
       overflows("The posterior scale of Sigma", "Y", 1e160)),
  list(function() vmultireg(Y, X * 1e200, Bbar, A, V, nu, 5), overflows("X'X + A", "X", X * 1e200)),
  list(function() vmultireg(Y, X, Bbar * 1e200, A, V, nu, 5),
       overflows("The posterior scale of Sigma", "Bbar", Bbar * 1e200)))) {
  check_error(b[[1]](), b[[2]], paste("overflow:", b[[2]]))
}
check_error(vmultireg(Y, X, Bbar * 1e150, A, V, nu, 5),
            pattern = "^The posterior scale of Sigma is not positive definite \\(The pivot of Cholesky decomposition is 0 at row 2\\.\\)$",
            label = "a posterior scale that rounding leaves singular names its row from 1")
check_error(.C("vexMultiRegression"), "The function is not implemented.", "the old entry point")

finish()
