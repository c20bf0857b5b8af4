# The normal distribution function inside the quadrature kernels of
# kaqMeanQuad and kaqPredict, against R's pnorm() and dnorm(): read out
# through one-node rules, over the whole range and on fine grids around
# every point where its evaluation changes form; then the expectations and
# probabilities those kernels form from it, against closed forms (deep into
# the tail, where the rule itself still holds) and against the same rule
# computed in R with pnorm() (beyond); last, classes up to the double
# range apart.
Sys.setenv(CUDAHOST_GUARD = "1")
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())

eps <- .Machine$double.eps
worst <- function(err, at) sprintf("worst %.3g at %.10g", max(err), at[which.max(err)])

# Phi(x) for every x at once: kaqPredict with one training point, U = 1,
# Kx = -x, v = x^2 (a predictive variance of 0) and Yhat = (0, 1) gives the
# scaled means (0, -x); with the one-node rule (u = 0, w = 1) class 1 has the
# probability Phi(x) / (Phi(x) + Phi(-x)) = Phi(x).
phi_of <- function(x) {
  M <- length(x)
  .C("kaqPredict", 1, as.double(-x), as.double(x^2), c(0, 1), 1L, M, 2L, 0, 1, 1L, 1L, r = double(2 * M))$r[1:M]
}
# The inverse Mills ratio phi(x) / Phi(x) for every x at once: kaqMeanQuad
# with one-node rule, rows (0, -x, -1e6) of observed class 0 (Phi(1e6) is 1)
# give Y[, 2] = -x - phi(x) / Phi(x).
mills_of <- function(x) {
  N <- length(x)
  Y <- .C("kaqMeanQuad", as.double(cbind(0, -x, -1e6)), integer(N), N, 3L, 0, 1, 1L, Y = double(3 * N),
          s = double(1))$Y
  -x - Y[N + seq_len(N)]
}
mills_R <- function(x) exp(dnorm(x, log = TRUE) - pnorm(x, log.p = TRUE))
# log Phi(x), one call per x: the sum of the log normalisers of one row.
log_phi_of <- function(x) {
  vapply(x, function(v) .C("kaqMeanQuad", c(0, -v, -1e6), 0L, 1L, 3L, 0, 1, 1L, Y = double(3), s = double(1))$s, 0)
}

# --- Phi and log Phi over the whole range ---
# Grid points are multiples of 1/64, whose squares are exact: dnorm(log =
# TRUE) rounds x^2 otherwise, and in the far tail that rounding is the whole
# difference.
x <- c(seq(-40, 9, by = 1 / 64), -round(10^seq(1.6, 4, by = 0.01) * 64) / 64)
p <- phi_of(x); ref <- pnorm(x)
normal <- ref > 2.3e-308  # below, Phi is subnormal and keeps fewer digits
err <- abs(p - ref)[normal] / ref[normal]
check(max(err) < 2e-15, paste("Phi against pnorm() from -38 to 9, relative:", worst(err, x[normal])))
check(all(p[!normal] < 2.3e-308 & p[!normal] >= 0), "Phi below the smallest normal double stays in [0, 2.3e-308)")

# The ratio phi / Phi is formed from two logarithms of size x^2/2, each
# rounded to its last place: the relative error grows with x^2.
lower <- x <= 0
lam <- mills_of(x[lower]); lam_R <- mills_R(x[lower])
err <- abs(lam - lam_R) / lam_R / (eps * (1 + x[lower]^2 / 2))
check(max(err) < 4, paste("phi / Phi against dnorm() / pnorm() from -10^4 to 0, in units of eps (1 + x^2/2):",
                          worst(err, x[lower])))
# Above -37.5, where dnorm() and pnorm() are both normal doubles, R's own
# ratio is exact to a few units in the last place: so is ours, formed
# directly rather than from the two logarithms.
near <- lower & x > -37.5
ref_near <- dnorm(x[near]) / pnorm(x[near])
err <- abs(mills_of(x[near]) - ref_near) / ref_near / eps
check(max(err) < 8, paste("phi / Phi against dnorm() / pnorm() from -37.5 to 0, in units of eps:",
                          worst(err, x[near])))
up <- x[!lower]
check(max(abs(mills_of(up) - mills_R(up)) / (1 + up)) < 4 * eps, "phi / Phi from 0 to 9")

xs <- c(-30, -20.5, -12, -10.25, -10, -9.75, -5, -1, -0.25, 0, 0.25, 3, 9.75, 10, 10.25, 20)
lp <- log_phi_of(xs); lp_R <- pnorm(xs, log.p = TRUE)
err <- abs(lp - lp_R) / abs(lp_R)
check(max(err) < 2e-15, paste("log Phi against pnorm(log.p = TRUE), relative:", worst(err, xs)))

# --- no step where the evaluation changes form (-10, 0 and, for log Phi, 10) ---
# Steps of 2^-30: Phi changes by about |x| 2^-30 of itself per step, far
# more than its rounding, so it must rise strictly and follow pnorm().
around <- function(at) at + (-2000:2000) * 2^-30
for (at in c(-10, 0)) {
  xf <- around(at)
  pf <- phi_of(xf)
  check(all(diff(pf) > 0), sprintf("Phi rises strictly across %g", at))
  err <- abs(pf - pnorm(xf)) / pnorm(xf)
  check(max(err) < 2e-15, sprintf("Phi follows pnorm() across %g: %s", at, worst(err, xf)))
  lf <- mills_of(xf)
  check(all(diff(lf) < 0), sprintf("phi / Phi falls strictly across %g", at))
  check(max(abs(lf - mills_R(xf)) / mills_R(xf)) < 4e-13, sprintf("phi / Phi follows R across %g", at))
}
xf <- 10 + (-100:100) * 2^-30
lf <- log_phi_of(xf)
check(all(diff(lf) > 0), "log Phi rises strictly across 10")
check(max(abs(lf - pnorm(xf, log.p = TRUE)) / abs(pnorm(xf, log.p = TRUE))) < 2e-15, "log Phi follows R across 10")

# --- the expectations and probabilities built on it ---
hermite <- function(L) {
  J <- matrix(0, L, L)
  J[cbind(1:(L - 1), 2:L)] <- J[cbind(2:L, 1:(L - 1))] <- sqrt(1:(L - 1))
  e <- eigen(J, symmetric = TRUE)
  list(u = e$values, w = e$vectors[1, ]^2)
}
q <- hermite(100)
meanquad <- function(M, y, q) {
  out <- .C("kaqMeanQuad", as.double(M), as.integer(y), nrow(M), ncol(M), q$u, q$w, length(q$u),
            Y = double(length(M)), s = double(1))
  list(Y = matrix(out$Y, nrow(M)), logsum = out$s)
}
# Rows (0, g, -1e6) of observed class 0: with u standard normal,
# E[Phi(u - g)] = Phi(-g / sqrt(2)) and E[phi(u - g)] = phi(g / sqrt(2)) / sqrt(2),
# so Y[, 2] = g - phi(a) / (sqrt(2) Phi(-a)) with a = g / sqrt(2), and
# log Z = log Phi(-a). The 100-node rule integrates these to 1e-14 up to a
# gap of 14 (beyond, the integrand's mass lies past its last node); the fine
# grid around 10 is where a held or approximated tail made Y step.
g <- c(0, 0.5, 1, 2, 4, 6, 8, 10 + (-25:25) / 1000, 11, 12, 13, 14)
got <- lapply(g, function(gap) meanquad(matrix(c(0, gap, -1e6), 1), 0L, q))
Yg <- vapply(got, function(r) r$Y[2], 0)
a <- g / sqrt(2)
Yc <- g - exp(dnorm(a, log = TRUE) - pnorm(-a, log.p = TRUE)) / sqrt(2)
err <- abs(Yg - Yc) / (1 + abs(Yc))
check(max(err) < 1e-13, paste("expectation against its closed form, gaps 0 to 14:", worst(err, g)))
check(all(diff(Yg) > 0), "the expectation rises with the gap")
err <- abs(vapply(got, `[[`, 0, "logsum") - pnorm(-a, log.p = TRUE)) / abs(pnorm(-a, log.p = TRUE))
check(max(err) < 1e-13, paste("log normaliser against its closed form, gaps 0 to 14:", worst(err, g)))

# The same for the probabilities of kaqPredict with two classes:
# E[Phi(u + m1 - m2)] = Phi((m1 - m2) / sqrt(2)).
predict2 <- function(gap, q) {
  M <- length(gap)
  .C("kaqPredict", 1, as.double(gap), as.double(gap^2), c(0, 1), 1L, M, 2L, q$u, q$w, length(q$u), 1L,
     r = double(2 * M))$r[1:M]
}
P <- predict2(g, q); Pc <- pnorm(-a)
err <- abs(P - Pc) / Pc
check(max(err) < 1e-13, paste("prediction probability against its closed form, gaps 0 to 14:", worst(err, g)))

# Beyond the rule's reach, against the same rule computed in R with pnorm()
# and dnorm(), in logarithms: three classes, gaps to 1000.
logsumexp <- function(v) max(v) + log(sum(exp(v - max(v))))
meanquad_R <- function(m, o, q) {
  my <- m[o]
  lz <- logsumexp(log(q$w) + vapply(q$u, function(u) sum(pnorm(u + my - m[-o], log.p = TRUE)), 0))
  Y <- m
  for (k in setdiff(seq_along(m), o)) {
    v <- my + q$u
    la <- log(q$w) + dnorm(v - m[k], log = TRUE) +
      vapply(v, function(vi) sum(pnorm(vi - m[-c(o, k)], log.p = TRUE)), 0)
    Y[k] <- m[k] - exp(logsumexp(la) - lz)
  }
  Y[o] <- sum(m) - sum(Y[-o])
  list(Y = Y, logZ = lz)
}
q40 <- hermite(40)
for (gap in c(16, 25, 40, 100, 1000)) {
  m <- c(0.5, gap, gap / 3)
  r <- meanquad(matrix(m, 1), 0L, q40)
  want <- meanquad_R(m, 1, q40)
  check(max(abs(r$Y - want$Y) / (1 + abs(want$Y))) < 1e-12 * (1 + gap^2 / 100),
        sprintf("gap %g: expectations follow the rule with pnorm()", gap))
  if (want$logZ > log(1e-200))
    check(abs(r$logsum - want$logZ) < 1e-13 * abs(want$logZ), sprintf("gap %g: log normaliser", gap))
  # Prediction with these scaled means (U = 1, Kx = 1, v = 1 leave Yhat as it is).
  mh <- c(0, gap, gap / 3)
  P <- .C("kaqPredict", 1, 1, 1, as.double(mh), 1L, 1L, 3L, q40$u, q40$w, 40L, 1L, r = double(3))$r
  lp <- vapply(1:3, function(k) logsumexp(log(q40$w) + vapply(q40$u, function(u)
    sum(pnorm(u + mh[k] - mh[-k], log.p = TRUE)), 0)), 0)
  lp <- lp - logsumexp(lp)
  shown <- exp(lp) > 1e-300
  check(max(abs(log(P[shown]) - lp[shown]) / pmax(1, abs(lp[shown]))) < 1e-12 * (1 + gap^2 / 100),
        sprintf("gap %g: probabilities follow the rule with pnorm()", gap))
}

# --- classes far apart, with the 20-node rule ---
# Where a gap's square leaves the double range (from about 1.3e154) or its
# rounding exceeds the tail's exponent (from about 5e9), Z and the
# expectations are still found. First rows whose exact integrals have closed
# forms, a = 1/sqrt(2) (the rule meets them to 5e-11, and the last to 5e-8):
#   (-g, 0, 1), observed class 3: Z = Phi(a), Y = (-g, -l, 1 + l) with
#     l = E[phi(u + 1)] / E[Phi(u + 1)] = phi(a) / (sqrt(2) Phi(a));
#   (0, g, 1), observed class 2: Z = 1, Y = (0, g, 1);
#   (c, c, c), observed class 1: Z = E[Phi(u)^2] = 1/3 and the others'
#     E[phi(u) Phi(u)] / Z = 3 / (4 sqrt(pi)), at any common c.
q20 <- hermite(20)
a <- 1 / sqrt(2); l <- dnorm(a) / (sqrt(2) * pnorm(a)); e3 <- 3 / (4 * sqrt(pi))
closed <- c(
  lapply(c(1e3, 5e9, 1e10, 1e155, 1e300, 1.7e308), function(g)
    list(m = c(-g, 0, 1), o = 3, Y = c(-g, -l, 1 + l), logZ = pnorm(a, log.p = TRUE), tol = 1e-10)),
  lapply(c(50, 5e9, 1e10, 1e155, 1e300, 1.7e308), function(g)
    list(m = c(0, g, 1), o = 2, Y = c(0, g, 1), logZ = 0, tol = 1e-15)),
  # The observed class further above another than the largest double: the
  # same limit, not a failure.
  list(list(m = c(1.7e308, -1.7e308, 0), o = 1, Y = c(1.7e308, -1.7e308, 0), logZ = 0, tol = 1e-15)),
  lapply(c(0, -7, 1e6, 1e17, 1e300, -1.7e308), function(c0)
    list(m = rep(c0, 3), o = 1, Y = c0 + c(2 * e3, -e3, -e3), logZ = -log(3), tol = 1e-7)))
for (cs in closed) {
  r <- meanquad(matrix(cs$m, 1), cs$o - 1L, q20)
  label <- sprintf("row (%s), observed class %d", paste(format(cs$m, digits = 3), collapse = ", "), cs$o)
  check(max(abs(r$Y - cs$Y) / (1 + abs(cs$Y))) < cs$tol && abs(r$logsum - cs$logZ) < cs$tol,
        paste(label, ": Z and the expectations against their closed forms"))
}

# Ten equal means: Z = E[Phi(u)^9] = 1/10, but the 20-node rule's own sum of
# w Phi(u)^9 gives log Z = -2.302394, not log(1/10) = -2.302585: the rule's
# error, which the 100-node rule below leaves under 1e-13.
r <- meanquad(matrix(0, 1, 10), 3L, q20)
check(abs(r$logsum - log(sum(q20$w * pnorm(q20$u)^9))) < 1e-13 && abs(r$logsum - log(0.1) - 1.9e-4) < 1e-5,
      sprintf("ten equal means, 20 nodes: log Z %.6f is the rule's own sum", r$logsum))

# A common offset of a row's means changes nothing that their digits keep:
# each term is formed from the difference of two means. Rows (0.25, -0.5, 1)
# plus c keep their differences exactly up to c = 1e15 and are equal means
# from c = 1e17 (the offset's last place is 16); ten equal means have
# Z = E[Phi(u)^9] = 1/10. Against integrate() on the differences of the
# stored means, with the 100-node rule (its own error below 1e-13 here); the
# prediction's probabilities against the same rule in R on those
# differences.
q100 <- hermite(100)
by_integrate <- function(m, o) {
  d <- m[o] - m
  E <- function(f) integrate(function(u) sapply(u, f), -Inf, Inf, rel.tol = 1e-13)$value
  Z <- E(function(v) dnorm(v) * prod(pnorm(v + d[-o])))
  Y <- m
  for (k in seq_along(m)[-o])
    Y[k] <- m[k] - E(function(v) dnorm(v) * dnorm(v + d[k]) * prod(pnorm(v + d[-c(o, k)]))) / Z
  Y[o] <- m[o] + sum(m[-o] - Y[-o])
  list(Y = Y, logZ = log(Z))
}
offsets <- c(
  lapply(c(0, 1e8, 1e12, 1e15, 1e17, 1e300), function(c0)
    list(m = c(0.25, -0.5, 1) + c0, o = 1, what = sprintf("(0.25, -0.5, 1) + %g", c0))),
  lapply(c(0, 1e17, 1e300), function(c0) list(m = rep(c0, 10), o = 4, what = sprintf("ten means of %g", c0))))
for (cs in offsets) {
  r <- meanquad(matrix(cs$m, 1), cs$o - 1L, q100)
  want <- by_integrate(cs$m, cs$o)
  P <- .C("kaqPredict", 1, 1, 1, cs$m, 1L, 1L, length(cs$m), q100$u, q100$w, 100L, 1L, r = double(length(cs$m)))$r
  Pw <- vapply(seq_along(cs$m), function(k) sum(q100$w * vapply(q100$u, function(u)
    prod(pnorm(u + (cs$m[k] - cs$m[-k]))), 0)), 0)
  check(abs(r$logsum - want$logZ) < 1e-12 && max(abs(r$Y - want$Y) / (1 + abs(want$Y))) < 1e-12 &&
          max(abs(P - Pw / sum(Pw))) < 1e-14,
        sprintf("%s: log Z %.15g against %.15g, the expectations and probabilities", cs$what, r$logsum,
                want$logZ))
}

# The observed class a gap g below the next, the third class far above it:
# Z underflows (log Z counts as log 1e-200), the last node u_L carries the
# whole integral, and the expectation of the class above is
# g - phi(x) / Phi(x) at x = u_L - g, that is u_L - 1/z + 2/z^3 - 10/z^5 with
# z = g - u_L (the ratio's asymptotic series): exact to the rounding of g.
uL <- max(q20$u)
for (g in c(1e3, 1e10, 1e100, 1e155, 1e300)) {
  r <- meanquad(matrix(c(0, g, -1e6), 1), 0L, q20)
  z <- g - uL
  want <- uL - 1 / z + 2 / z^3 - 10 / z^5
  check(abs(r$Y[2] - want) <= 4 * eps * g && r$Y[3] == -1e6 && abs(sum(r$Y) - (g - 1e6)) <= 4 * eps * g &&
          abs(r$logsum - log(1e-200)) < 1e-12,
        sprintf("gap %g below the next class: its expectation %.6g against the series %.6g", g, r$Y[2], want))
}

# Sweeps of 3,001 gaps from 1 to 1e300 in one call each, against the same
# rule computed in R with pnorm() and dnorm() (no logarithms needed: every
# row's Z stays above 0.3): the issue's rows (-g, 0, 1) with the observed
# class on top, and rows (0, g, 1) with the observed class g above.
rule_R <- function(m, o, q) {
  v <- m[o] + q$u
  Phi <- sapply(seq_along(m), function(j) pnorm(v - m[j]))
  phi <- sapply(seq_along(m), function(j) dnorm(v - m[j]))
  others <- setdiff(seq_along(m), o)
  Z <- sum(q$w * apply(Phi[, others, drop = FALSE], 1, prod))
  ratio <- vapply(others, function(k)
    sum(q$w * phi[, k] * apply(Phi[, setdiff(others, k), drop = FALSE], 1, prod)) / Z, 0)
  Y <- m; Y[others] <- m[others] - ratio; Y[o] <- m[o] + sum(ratio)
  P <- vapply(seq_along(m), function(k) sum(q$w * vapply(q$u, function(u) prod(pnorm(u + m[k] - m[-k])), 0)), 0)
  list(Y = Y, logZ = log(Z), P = P / sum(P))
}
gaps <- 10^seq(0, 300, by = 0.1)
for (sweep in list(list(rows = cbind(-gaps, 0, 1), o = 3, name = "(-g, 0, 1), observed class 3"),
                   list(rows = cbind(0, gaps, 1), o = 2, name = "(0, g, 1), observed class 2"))) {
  r <- meanquad(sweep$rows, rep(sweep$o - 1L, length(gaps)), q20)
  want <- lapply(seq_along(gaps), function(i) rule_R(sweep$rows[i, ], sweep$o, q20))
  Yw <- t(vapply(want, `[[`, numeric(3), "Y"))
  err <- apply(abs(r$Y - Yw) / (1 + abs(Yw)), 1, max)
  check(max(err) < 1e-13, paste("rows", sweep$name, "g from 1 to 1e300: expectations,", worst(err, gaps)))
  lz <- vapply(want, `[[`, 0, "logZ")
  # (The weights add up to 1 + 7e-16, which each row's log Z of about 0 keeps.)
  check(abs(r$logsum - sum(lz)) < 1e-13 * sum(abs(lz)) + length(gaps) * eps,
        paste("rows", sweep$name, ": the log normalisers' sum"))
  # Prediction from the same rows as scaled means (U = 1, Kx = 1, v = 1 leave them as they are).
  P <- t(apply(sweep$rows, 1, function(m)
    .C("kaqPredict", 1, 1, 1, as.double(m), 1L, 1L, 3L, q20$u, q20$w, 20L, 1L, r = double(3))$r))
  err <- apply(abs(P - t(vapply(want, `[[`, numeric(3), "P"))), 1, max)
  check(max(err) < 1e-14, paste("rows", sweep$name, ": prediction's probabilities,", worst(err, gaps)))
}
check(max(abs(P[gaps >= 50, ] - rep(c(0, 1, 0), each = sum(gaps >= 50)))) == 0,
      "an observed class 50 or more above the others has probability 1")

finish()
