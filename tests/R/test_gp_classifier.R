# The variational-Bayes probit classifier's entry points (kaqMeanQuad,
# kaqPredict, kaqAutoRelDet) against plain R transcriptions of their
# definitions, and the transcriptions against integrate() and pnorm(); an
# end-to-end relevance-determination loop in R. Device memory is guarded.
Sys.setenv(CUDAHOST_GUARD = "1")
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())

check_rel <- function(actual, expected, tol, label) {
  ok <- length(actual) == length(expected) && !anyNA(actual) && !anyNA(expected)
  err <- if (ok) max(abs(actual - expected)) / max(abs(expected)) else NA
  .vt_report(isTRUE(ok && err <= tol), label, if (!isTRUE(ok && err <= tol)) sprintf("relative error %g", err))
}

# Gauss-Hermite rule for a standard normal variable (Golub-Welsch): nodes and
# weights that include the density.
hermite <- function(L) {
  J <- matrix(0, L, L)
  J[cbind(1:(L - 1), 2:L)] <- J[cbind(2:L, 1:(L - 1))] <- sqrt(1:(L - 1))
  e <- eigen(J, symmetric = TRUE)
  list(u = e$values, w = e$vectors[1, ]^2)
}

# The normal distribution function and its log (the kernels evaluate it to
# full precision: test_gp_normal.R).
logPhi <- function(x) pnorm(x, log.p = TRUE)
Phi <- function(x) exp(logPhi(x))
logsumexp <- function(a) if (max(a) == -Inf) -Inf else max(a) + log(sum(exp(a - max(a))))

# --- mean quadrature ---
meanquad <- function(M, y, q) {
  out <- .C("kaqMeanQuad", as.double(M), as.integer(y), nrow(M), ncol(M), q$u, q$w, length(q$u),
            Y = double(length(M)), s = double(1), NAOK = TRUE)
  list(Y = matrix(out$Y, nrow(M)), logsum = out$s)
}

# The quadrature rule evaluated in R, in logarithms so that nothing underflows.
meanquad_R <- function(M, y, q) {
  N <- nrow(M); K <- ncol(M)
  Y <- matrix(0, N, K); logsum <- 0
  for (n in 1:N) {
    o <- y[n] + 1; my <- M[n, o]
    logZ <- logsumexp(log(q$w) + sapply(q$u, function(u) sum(logPhi(u + my - M[n, -o]))))
    for (k in setdiff(1:K, o)) {
      v <- my + q$u
      la <- log(q$w) + dnorm(v - M[n, k], log = TRUE) + sapply(v, function(vi) sum(logPhi(vi - M[n, -c(o, k)])))
      Y[n, k] <- M[n, k] - exp(logsumexp(la) - logZ)
    }
    Y[n, o] <- sum(M[n, ]) - sum(Y[n, ])
    logsum <- logsum + min(max(logZ, log(1e-200)), log(1e200))
  }
  list(Y = Y, logsum = logsum)
}

set.seed(5)
q20 <- hermite(20)
N <- 50; K <- 4
M <- matrix(rnorm(N * K, sd = 1.5), N, K)
y <- sample(0:(K - 1), N, replace = TRUE)
got <- meanquad(M, y, q20)
want <- meanquad_R(M, y, q20)
check_rel(got$Y, want$Y, 1e-8, "mean quadrature: expectations")
check_rel(got$logsum, want$logsum, 1e-8, "mean quadrature: sum of log normalisers")
check_rel(rowSums(got$Y), rowSums(M), 1e-12, "mean quadrature keeps the row sums")

# The transcription against numerical integration with the exact normal functions.
exact <- function(M, y) {
  t(sapply(seq_len(nrow(M)), function(n) {
    o <- y[n] + 1; my <- M[n, o]
    Z <- integrate(function(u) sapply(u, function(v) dnorm(v) * prod(pnorm(v + my - M[n, -o]))), -Inf, Inf,
                   rel.tol = 1e-11)$value
    sapply(seq_len(ncol(M)), function(k) {
      if (k == o) return(NA)
      M[n, k] - integrate(function(u) sapply(u, function(v) dnorm(v) * dnorm(v + my - M[n, k]) *
                          prod(pnorm(v + my - M[n, -c(o, k)]))), -Inf, Inf, rel.tol = 1e-11)$value / Z
    })
  }))
}
# Moderate means: where Z_n is small the rule's error is divided by it.
Mm <- M[1:10, ] / 2
E <- exact(Mm, y[1:10])
q60 <- hermite(60)
R60 <- meanquad_R(Mm, y[1:10], q60)$Y
check(max(abs(R60 - E), na.rm = TRUE) < 2e-7, "transcription agrees with integrate() and pnorm()")

# A normaliser that underflows (40 classes, the observed one far below the
# others) still gives finite expectations, and its log sum term is
# log(1e-200).
K40 <- 40
far <- matrix(0, 2, K40); far[1, 1] <- -30; far[2, ] <- rnorm(K40)
yf <- c(0L, 3L)
under <- meanquad(far, yf, q20)
check(all(is.finite(under$Y)), "underflowing normaliser: finite expectations")
check_rel(under$Y, meanquad_R(far, yf, q20)$Y, 1e-8, "underflowing normaliser: expectations")
check_rel(under$logsum, log(1e-200) + meanquad_R(far[2, , drop = FALSE], yf[2], q20)$logsum, 1e-12,
          "underflowing normaliser: log sum term is log(1e-200)")

# The observed class far below another: every gap is its own case (the
# normal tail is not held at a value far out). For a gap of 20 the rule
# gives Y = (10.05, 9.95, 0) and log Z = -103.57, as integrate() does.
q40 <- hermite(40)
for (gap in c(11, 20, 35, 60)) {
  Mg <- rbind(c(0, gap, 0), c(-gap, 0, 1), c(2, 1, 2 + gap))
  got <- meanquad(Mg, c(0L, 0L, 1L), q40)
  want <- meanquad_R(Mg, c(0L, 0L, 1L), q40)
  check_rel(got$Y, want$Y, 1e-8, sprintf("gap %g: expectations", gap))
  check_rel(got$logsum, want$logsum, 1e-9, sprintf("gap %g: sum of log normalisers", gap))
}
g20 <- meanquad(matrix(c(0, 20, 0), 1), 0L, q40)
exact20 <- log(integrate(function(u) dnorm(u) * pnorm(u - 20) * pnorm(u), 0, 30, rel.tol = 1e-12)$value)
check(max(abs(g20$Y - c(10.0494, 9.9506, 0))) < 0.1 && abs(g20$logsum - exact20) < 0.02,
      sprintf("gap 20: Y = (%s), log Z = %.4f (integrate %.4f)", paste(signif(g20$Y, 5), collapse = ", "),
              g20$logsum, exact20))
check(meanquad(matrix(c(0, 25, 0), 1), 0L, q40)$logsum < g20$logsum - 50, "a larger gap lowers log Z")

check_error(meanquad(M[, 1:2], y %% 2, q20), "Only multinomial data is supported for mean quadrature estimates", "K = 2")
check_error(meanquad(matrix(0, 2, 257), c(0L, 1L), q20), "The number of multiclasses exceeds system limit", "K = 257")
check_error(meanquad(M, y, hermite(1025)), "The size of Gaussian quadratures exceeds system limit", "L = 1025")
check_error(meanquad(M, replace(y, 7, K), q20), "Invalid response class value", "class K")
check_error(meanquad(M, replace(y, 3, -1L), q20), "Invalid response class value", "class -1")
check_error(.C("kaqMeanQuad", 0, 0L, -1L, 3L, 0, 1, 1L, 0, 0), "Invalid non-negative integral N parameter",
            "negative N")

# --- prediction ---
predict_gp <- function(U, Kx, v, Yh, q, posterior) {
  matrix(.C("kaqPredict", as.double(U), as.double(Kx), as.double(v), as.double(Yh), nrow(Kx), ncol(Kx), ncol(Yh),
            q$u, q$w, length(q$u), as.integer(posterior), r = double(ncol(Kx) * ncol(Yh)), NAOK = TRUE)$r, ncol(Kx))
}
predict_R <- function(U, Kx, v, Yh, q, posterior) {
  A <- backsolve(U, Yh, transpose = TRUE)
  B <- backsolve(U, Kx, transpose = TRUE)
  m <- crossprod(B, A) / sqrt(v - colSums(B^2) + 1)
  if (!posterior) return(m)
  P <- m
  for (j in seq_len(nrow(m))) for (k in seq_len(ncol(m)))
    P[j, k] <- sum(sapply(seq_along(q$u), function(i) prod(Phi(m[j, k] + q$u[i] - m[j, -k])) * q$w[i]))
  P / rowSums(P)
}
gauss <- function(a, b) exp(-outer(rowSums(a^2), rowSums(b^2), "+") + 2 * tcrossprod(a, b))
Xtr <- matrix(rnorm(40 * 3), 40, 3); Xnew <- matrix(rnorm(25 * 3), 25, 3)
U <- chol(gauss(Xtr, Xtr) + diag(40))
Kx <- gauss(Xtr, Xnew); v <- rep(1, 25)
Yh <- matrix(rnorm(40 * 3), 40, 3)
Ugarbage <- U; Ugarbage[lower.tri(U)] <- 1e9  # never read
for (posterior in c(FALSE, TRUE)) {
  got <- predict_gp(Ugarbage, Kx, v, Yh, q20, posterior)
  check_rel(got, predict_R(U, Kx, v, Yh, q20, posterior), 1e-8,
            paste("prediction", if (posterior) "probabilities" else "scaled means"))
}
P <- predict_gp(U, Kx, v, Yh, q20, TRUE)
check_rel(rowSums(P), rep(1, 25), 1e-12, "probabilities sum to 1")
# Scaled means far apart (with U, Kx and v the identity, 1 and 1 they are
# Yhat): the small probabilities follow the tail, not its value at -10.
Yfar <- rbind(c(0, 20, 0), c(30, 0, 12), c(0, 0, 15))
Pfar <- predict_gp(diag(3), diag(3), rep(1, 3), Yfar, q40, TRUE)
check_rel(log(Pfar), log(predict_R(diag(3), diag(3), rep(1, 3), Yfar, q40, TRUE)), 1e-9,
          "probabilities of far-apart means, in logarithms")
# Probabilities of the transcription against integrate() with pnorm().
m <- predict_R(U, Kx, v, Yh, q20, FALSE)
Pi <- t(sapply(1:5, function(j) {
  p <- sapply(1:3, function(k) integrate(function(u) sapply(u, function(z) dnorm(z) * prod(pnorm(z + m[j, k] - m[j, -k]))),
                                         -Inf, Inf, rel.tol = 1e-11)$value)
  p / sum(p)
}))
check(max(abs(predict_R(U, Kx, v, Yh, q60, TRUE)[1:5, ] - Pi)) < 1e-6, "prediction transcription vs integrate()")
check_equal(predict_gp(U, Kx, v, Yh[, 1, drop = FALSE], q20, TRUE), matrix(1, 25, 1), "one class: probability 1")
check_error(predict_gp(U, Kx, replace(v, 4, -5), Yh, q20, FALSE),
            pattern = "^The predictive variance of new point 4 is -5\\.[0-9]+, not above -1: v\\[4\\] = -5 and ",
            label = "a predictive variance below -1 is refused, naming the point")
# A quadratic form beyond the double range is named as such, not as a
# variance "not above -1" of values that do not come from one kernel.
for (case in list(list(U, Kx * 1e300, "Inf"), list(U * 1e-300, Kx, "Inf"))) {
  check_error(predict_gp(case[[1]], case[[2]], v, Yh, q20, FALSE),
              paste0("The predictive variance of new point 1 is not finite: Kx[, 1]' (U'U)^-1 Kx[, 1] is ", case[[3]],
                     ", beyond the double range (Kx too large, or U too near singular)"),
              "a quadratic form beyond the double range is named")
}
check_error(.C("kaqPredict", 1, 1, 1, 1, 1L, -2L, 1L, 0, 1, 1L, 0L, r = 0), "Invalid positive integral M parameter",
            "negative M")

# Arguments that leave a result undefined are refused naming the argument;
# results beyond the double range name their cause. None comes back as NaN.
finite <- "every value must be finite"
Mn <- M; Mn[3, 2] <- NaN
q0 <- list(u = q20$u, w = 0 * q20$w)
qneg <- list(u = c(-10, 10), w = c(2, -1))
Z0 <- U; Z0[2, 2] <- 0
Un <- U; Un[1, 3] <- NaN
ones <- matrix(1, 2, 1)
undefined <- list(
  list(quote(meanquad(Mn, y, q20)), sprintf("Invalid M: element (3, 2) is NaN; %s", finite)),
  list(quote(meanquad(M, y, q0)),
       "Invalid weights: they add up to 0; the weights of a rule for a standard normal variable add up to 1"),
  # Weights of the wrong total would move log Z by log(total): a Gauss-Hermite
  # rule for exp(-x^2) adds up to sqrt(pi); a total printed with six digits
  # would read 1.
  list(quote(meanquad(M, y, list(u = q20$u / sqrt(2), w = q20$w * sqrt(pi)))),
       "Invalid weights: they add up to 1.77245; the weights of a rule for a standard normal variable add up to 1"),
  list(quote(meanquad(M, y, list(u = q20$u, w = q20$w * 1.001))),
       "Invalid weights: they add up to 1.001; the weights of a rule for a standard normal variable add up to 1"),
  list(quote(meanquad(M, y, list(u = q20$u, w = q20$w * (1 - 1e-9)))),
       "Invalid weights: they add up to 0.999999999; the weights of a rule for a standard normal variable add up to 1"),
  list(quote(meanquad(M, y, list(u = replace(q20$u, 2, Inf), w = q20$w))),
       "Invalid nodes[2] Inf: every element must be a finite number"),
  list(quote(meanquad(M, y, qneg)),
       "The normaliser Z of row 1 is not positive: the quadrature weights give it no positive value"),
  list(quote(meanquad(rbind(0, c(1.7e308, -1.7e308, 0)), c(0L, 1L), q20)),
       "Expectation (2, 1) is -Inf: the latent means of row 2 are beyond the double range"),
  list(quote(predict_gp(0 * U, Kx, v, Yh, q20, TRUE)),
       paste("Invalid U: diagonal element (1, 1) is 0; U is the Cholesky factor of the training points' kernel",
             "matrix plus the identity, whose diagonal is never 0")),
  list(quote(predict_gp(Z0, Kx, v, Yh, q20, FALSE)),
       paste("Invalid U: diagonal element (2, 2) is 0; U is the Cholesky factor of the training points' kernel",
             "matrix plus the identity, whose diagonal is never 0")),
  list(quote(predict_gp(Un, Kx, v, Yh, q20, FALSE)),
       "Invalid U: element (1, 3) is NaN; every value of the upper triangle must be finite"),
  list(quote(predict_gp(U, replace(Kx, 5, Inf), v, Yh, q20, FALSE)),
       sprintf("Invalid Kx: element (5, 1) is Inf; %s", finite)),
  list(quote(predict_gp(U, Kx, replace(v, 2, NaN), Yh, q20, FALSE)),
       "Invalid v[2] NaN: every element must be a finite number"),
  list(quote(predict_gp(U, Kx, v, replace(Yh, 1, -Inf), q20, FALSE)),
       sprintf("Invalid Yhat: element (1, 1) is -Inf; %s", finite)),
  list(quote(predict_gp(U, Kx, v, Yh, q0, TRUE)),
       "Invalid weights: they add up to 0; the weights of a rule for a standard normal variable add up to 1"),
  list(quote(predict_gp(U, Kx, v, Yh, list(u = q20$u, w = 2 * q20$w), TRUE)),
       "Invalid weights: they add up to 2; the weights of a rule for a standard normal variable add up to 1"),
  list(quote(predict_gp(diag(2), ones, 3, matrix(1e308, 2, 3), q20, FALSE)),
       "The scaled mean of new point 1, class 1 is Inf: Yhat or Kx is beyond the double range for U"),
  list(quote(predict_gp(diag(2), ones, 3, matrix(c(1, 0, 0, 1), 2, 2), qneg, TRUE)),
       paste("The class probabilities of new point 1 add up to -2 before normalising: the quadrature weights give",
             "them no positive total")))
for (u in undefined) check_error(eval(u[[1]]), u[[2]], paste("refused:", deparse(u[[1]])[1]))
# Means at the double's limit whose gaps stay finite are taken: the row
# sums overflow, and the observed class's entry does not.
check(identical(meanquad(matrix(1.7e308, 2, 3), c(0L, 1L), q20)$Y, matrix(1.7e308, 2, 3)),
      "equal means of 1.7e308 keep their value")
# The rule is read for probabilities only.
check_rel(predict_gp(U, Kx, v, Yh, q0, FALSE), predict_R(U, Kx, v, Yh, q20, FALSE), 1e-8,
          "scaled means do not read the rule")

# --- relevance determination ---
ard <- function(X, Tm, Theta, kernel = "gaussian", kappa = c(1, 0)) {
  .C("kaqAutoRelDet", as.double(X), as.double(Tm), nrow(X), ncol(X), ncol(Tm), as.double(Theta), ncol(Theta),
     as.double(kappa), length(kappa), kernel, r = double(ncol(X)), NAOK = TRUE)$r
}
ard_R <- function(X, Tm, Theta, kernel = "gaussian", kappa = c(1, 0)) {
  q <- apply(Theta, 2, function(th) {
    G <- X %*% (t(X) / th)
    d <- outer(diag(G), diag(G), "+") - 2 * G
    C <- switch(kernel,
                linear = G + diag(nrow(X)),
                polynomial = (G + kappa[2])^kappa[1] + diag(nrow(X)),
                cauchy = (1 + d)^(-kappa[1]),
                gaussian = exp(-d),
                laplacian = exp(-sqrt(pmax(d, 0))),
                sigmoid = tanh(G + kappa[2]) + diag(nrow(X)))
    if (kernel %in% c("cauchy", "gaussian", "laplacian")) diag(C) <- 2
    sum(forwardsolve(t(chol(C)), Tm)^2)
  })
  w <- exp(-0.5 * (q - min(q)))
  colSums(t(Theta) * w) / sum(w)
}
N <- 60; Kd <- 5
cls <- rep(0:2, each = 20)
Xa <- matrix(rnorm(N * Kd), N, Kd)
Xa[, 1] <- Xa[, 1] + 2 * (cls == 1); Xa[, 2] <- Xa[, 2] + 2 * (cls == 2)
Tm <- outer(cls, 0:2, "==") * 1.5 - 0.5
theta_R <- theta <- rep(2, Kd)
draws <- lapply(1:5, function(i) matrix(exp(rnorm(Kd * 37, sd = 0.4)), Kd))
for (i in 1:5) {
  theta <- ard(Xa, Tm, theta * draws[[i]])
  theta_R <- ard_R(Xa, Tm, theta_R * draws[[i]])
  if (i %in% c(1, 5)) check_rel(theta, theta_R, 1e-8, sprintf("relevance determination, update %d", i))
}
# Every kernel function (the polynomial in single precision), and N = 1.
small <- Xa[1:12, 1:4]; Ts <- Tm[1:12, ]
Th <- matrix(exp(rnorm(4 * 9)), 4) + 3
for (kp in list(list("linear", c(1, 0)), list("polynomial", c(2, 3)), list("cauchy", c(2, 0)),
                list("laplacian", c(1, 0)), list("sigmoid", c(1, 0.1)))) {
  check_rel(ard(small, Ts, Th, kp[[1]], kp[[2]]), ard_R(small, Ts, Th, kp[[1]], kp[[2]]),
            if (kp[[1]] == "polynomial") 1e-5 else 1e-8, paste("relevance determination,", kp[[1]]))
}
check_rel(ard(Xa[1, , drop = FALSE], Tm[1, , drop = FALSE], matrix(1:10, Kd)),
          ard_R(Xa[1, , drop = FALSE], Tm[1, , drop = FALSE], matrix(1:10, Kd)), 1e-12, "relevance determination, N = 1")
# More than 256 covariates take several product launches.
wide <- matrix(rnorm(8 * 300), 8, 300)
Tw <- Tm[c(1:3, 21:23, 41:42), ]
Tw_theta <- matrix(exp(rnorm(300 * 6)) * 300, 300)
check_rel(ard(wide, Tw, Tw_theta), ard_R(wide, Tw, Tw_theta), 1e-8, "relevance determination, 300 covariates")
# Every weight would underflow without the shift by the largest exponent.
check_rel(ard(Xa, Tm * 40, theta * draws[[1]]), ard_R(Xa, Tm * 40, theta * draws[[1]]), 1e-8,
          "weights that all underflow still give a mean")
# Covariates far from the origin: the distance kernels' candidate matrices
# do not change with a common shift. On a grid of 1/64 the shifted values are
# exact, so the update must be the one at 0 (formed from squared norms about
# the origin, 1e7 moved it by 9e-3 and larger offsets failed as not positive
# definite).
Xg <- round(Xa[1:24, 1:3] * 64) / 64
Tg <- Tm[1:24, ]
Thg <- matrix(exp(rnorm(3 * 40, sd = 0.5)), 3)
for (kernel in c("cauchy", "gaussian", "laplacian")) {
  at0 <- ard(Xg, Tg, Thg, kernel, c(2, 0))
  for (offset in c(1e7, 1e8, 1e9))
    check_rel(tryCatch(ard(Xg + offset, Tg, Thg, kernel, c(2, 0)), error = function(e) NA), at0, 1e-12,
              sprintf("relevance determination, %s at an offset of %g", kernel, offset))
}
check_error(ard(Xa, Tm, theta * draws[[1]], "quadratic"), "Undefined kernel type", "unknown kernel")
# Close points: the Laplacian kernel forms their distances from differences
# here too (formed from norms, rows 1e-9 apart put errors of 1e-8 into the
# candidates' matrices). Against R's update from differences.
ard_exact <- function(X, Tm, Theta, kernel = "laplacian") {
  q <- apply(Theta, 2, function(th) {
    d <- Reduce(`+`, lapply(seq_len(ncol(X)), function(c) outer(X[, c], X[, c], "-")^2 / th[c]))
    C <- if (kernel == "laplacian") exp(-sqrt(d)) else exp(-d)
    diag(C) <- 2
    sum(forwardsolve(t(chol(C)), Tm)^2)
  })
  w <- exp(-0.5 * (q - min(q)))
  colSums(t(Theta) * w) / sum(w)
}
Xn <- Xa[1:24, 1:3]
Xn[13:24, ] <- Xn[1:12, ] + 1e-9 * rnorm(36)
for (offset in c(0, 3, 15))
  check_rel(ard(Xn + offset, Tg, Thg, "laplacian"), ard_exact(Xn + offset, Tg, Thg), 1e-12,
            sprintf("relevance determination, laplacian of close points at an offset of %g", offset))
# Far from the origin and close together: two clusters about 0 at -1e9 and
# 1e9 (whose mean of 0 leaves them uncentred), timestamps of a year in
# seconds at a one-minute scale. Differences of each candidate's scaled
# rows rounded at their size (r was off by up to 9e-8 and 7e-12); the rows'
# own differences are exact, and r agrees to a few eps (at most 6 over 20
# seeds, the rounding of the weights).
set.seed(31)
stamps <- 1.7e9 + runif(15, 0, 3.15e7)
far_out <- list(list("two clusters at 1e9", matrix(c(1e9 + c(0, 0.13, 0.29, 0.41), -1e9 - c(0, 0.17, 0.23, 0.37))),
                     matrix(c(0.04, 0.09), 1)),
                list("timestamps", matrix(c(stamps, stamps + runif(15, 0, 120), stamps + runif(15, 0, 120))),
                     matrix(3600 * exp(rnorm(20, sd = 0.3)), 1)))
for (f in far_out) for (kernel in c("gaussian", "laplacian")) {
  Tf <- matrix(rnorm(nrow(f[[2]]) * 3), nrow(f[[2]]))
  check_rel(ard(f[[2]], Tf, f[[3]], kernel), ard_exact(f[[2]], Tf, f[[3]], kernel), 16 * .Machine$double.eps,
            sprintf("relevance determination, %s of %s", kernel, f[[1]]))
}
check_error(.C("kaqAutoRelDet", 0, 0, 0L, 1L, 1L, 1, 1L, c(1, 0), 2L, "nope", r = 0), "Undefined kernel type",
            "the name is checked before the sizes")
check_error(.C("kaqAutoRelDet", 0, 0, 0L, 1L, 1L, 1, 1L, c(1, 0), 2L, "gaussian", r = 0),
            "Unexpected empty parameters", "N = 0")
check_error(.C("kaqAutoRelDet", 0, 0, 1L, 1L, 1L, 1, -4L, c(1, 0), 2L, "gaussian", r = 0),
            "Invalid non-negative integral S parameter", "negative S")
check_error(ard(matrix(0, 1e5, 1), matrix(0, 1e5, 1), matrix(1)),
            "Too many points for relevance determination: N = 100000, at most 65535 with K = 1",
            "N beyond the batched Cholesky")
check_error(ard(small, Ts, Th, "sigmoid", c(1, -50)), "The matrices are not positive definite.",
            "a kernel matrix that is not positive definite")
above0 <- "every element must be a finite number above 0"
th <- theta * draws[[1]]
undefined <- list(
  list(quote(ard(Xa, Tm, replace(th, 3, 0))), sprintf("Invalid theta[3] 0: %s", above0)),
  list(quote(ard(Xa, Tm, replace(th, 7, -1))), sprintf("Invalid theta[7] -1: %s", above0)),
  list(quote(ard(Xa, Tm, replace(th, 1, Inf))), sprintf("Invalid theta[1] Inf: %s", above0)),
  list(quote(ard(Xa, Tm, replace(th, 2, NaN))), sprintf("Invalid theta[2] NaN: %s", above0)),
  list(quote(ard(replace(Xa, 4, NaN), Tm, th)), sprintf("Invalid X: element (4, 1) is NaN; %s", finite)),
  list(quote(ard(Xa, replace(Tm, 9, Inf), th)), sprintf("Invalid Yhat: element (9, 1) is Inf; %s", finite)),
  list(quote(ard(Xa, Tm, th, "sigmoid", c(1, NaN))), "Invalid kappa[2] NaN: it must be a finite number"),
  list(quote(ard(Xa, Tm * 1e200, th)),
       paste("Every candidate's quadratic form Yhat' C^-1 Yhat is infinite: Yhat is beyond the double range for the",
             "kernel matrices (largest |Yhat| 1e+200)")),
  list(quote(ard(Xa, Tm * 1.7e308, th)),
       paste("The quadratic form Yhat' C^-1 Yhat of candidate 1 is NaN: Yhat is beyond the double range for its",
             "kernel matrix C")),
  list(quote(ard(Xa * 1e200, Tm, th, "linear")),
       paste("The kernel matrix of candidate 1 is not finite: the squared norm of row 1 of X divided by theta[, 1] is",
             "beyond the double range")),
  list(quote(ard(Xa * 100, Tm, th, "polynomial", c(10, 0))),
       paste("The kernel matrix of candidate 1 is not finite: (g + kappa[2])^kappa[1] of row 1 is beyond the",
             "single-precision range (about 3.4e38)")))
for (u in undefined) check_error(eval(u[[1]]), u[[2]], paste("refused:", deparse(u[[1]])[1]))
# The distance kernels of rows whose squared norms overflow take their
# distances from differences: every candidate's matrix is 2 I here (it was
# refused, naming a norm), so every candidate has the same weight.
check_rel(ard(Xa * 1e200, Tm, th), rowMeans(th), 1e-15, "relevance determination of rows whose squared norms overflow")
# Means at the double's limit whose gaps stay finite are taken: the row
# sums overflow, and the observed class's entry does not.
check(identical(meanquad(matrix(1.7e308, 2, 3), c(0L, 1L), q20)$Y, matrix(1.7e308, 2, 3)),
      "equal means of 1.7e308 keep their value")

# End to end: variational-Bayes iterations written in R around the entry
# points, on data where only covariates 1 and 2 carry the class. Relevance
# determination drives 1/theta of the three noise covariates toward 0.
kmat <- function(x, s) matrix(.C("tgkKernelMatrix", as.double(x), 0, nrow(x), 0L, ncol(x), 1L, c(1, 0), 2L,
                                 as.double(s), length(s), "gaussian", k = double(nrow(x)^2))$k, nrow(x))
set.seed(21)
N <- 60; cls <- rep(0:2, each = 20)
X <- matrix(rnorm(N * Kd), N, Kd)
X[, 1] <- X[, 1] + 3 * (cls == 1); X[, 2] <- X[, 2] + 3 * (cls == 2)
theta <- rep(1, Kd); Yt <- outer(cls, 0:2, "==") * 1
# (R's multi-threaded solve() contends with the device workers; the factor
# comes from tgkCholFactor instead.)
for (it in 1:12) {
  C <- kmat(X, theta)
  U <- matrix(.C("tgkCholFactor", A = C + diag(N), nrow(C))$A, N)
  Yt <- meanquad(C %*% backsolve(U, backsolve(U, Yt, transpose = TRUE)), cls, q20)$Y
  theta <- ard(X, Yt, theta * matrix(exp(rnorm(Kd * 100, sd = 0.5)), Kd))
}
relevance <- 1 / theta
check(max(relevance[3:5]) < 0.05 && max(relevance[3:5]) < min(relevance[1:2]) / 4,
      sprintf("noise covariates lose their relevance (1/theta = %s)", paste(signif(relevance, 3), collapse = ", ")))

finish()
