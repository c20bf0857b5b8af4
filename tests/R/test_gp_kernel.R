# tgkKernelMatrix against kernlab::kernelMatrix and plain R formulas, every
# kernel type, one and two sets, scale parameters, sizes across the device
# tiles; tgkCholFactor against chol(). Device memory is guarded.
Sys.setenv(CUDAHOST_GUARD = "1")
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())
suppressPackageStartupMessages(library(kernlab))

kmat <- function(x, y = NULL, kernel, kappa = c(1, 0), s = numeric(0)) {
  sym <- is.null(y)
  if (sym) y <- matrix(0, 1, ncol(x))
  m <- if (sym) nrow(x) else nrow(y)
  out <- .C("tgkKernelMatrix", as.double(x), as.double(y), nrow(x), nrow(y), ncol(x), as.integer(sym),
            as.double(kappa), length(kappa), as.double(s), length(s), kernel, k = double(nrow(x) * m),
            NAOK = TRUE)$k
  matrix(out, nrow(x))
}

# Largest difference relative to the largest magnitude; NaN where expected.
check_close <- function(actual, expected, tol, label) {
  ok <- identical(dim(actual), dim(expected)) && identical(is.nan(actual), is.nan(expected))
  err <- if (ok) max(c(0, abs(actual - expected)), na.rm = TRUE) / max(abs(expected), na.rm = TRUE) else NA
  .vt_report(ok && err <= tol, label, if (!isTRUE(ok && err <= tol)) sprintf("relative error %g", err))
}

# The plain formulas, on covariates divided by sqrt(s[c mod p]).
formula <- function(x, y, kernel, kappa, s, symmetric = FALSE) {
  if (length(s)) {
    div <- sqrt(rep_len(s, ncol(x)))
    x <- sweep(x, 2, div, "/")
    y <- sweep(y, 2, div, "/")
  }
  g <- tcrossprod(x, y)
  q <- outer(rowSums(x^2), rowSums(y^2), "+") - 2 * g
  if (symmetric) diag(q) <- 0  # a point's distance to itself, without rounding
  switch(kernel,
         linear = g,
         polynomial = (g + kappa[2])^kappa[1],
         cauchy = (1 + q)^(-kappa[1]),
         gaussian = exp(-q),
         laplacian = exp(-sqrt(pmax(q, 0))),
         sigmoid = tanh(g + kappa[2]))
}

# kernlab's parameterisation of the same kernel with one scale s for all covariates.
kernlab_of <- function(kernel, kappa, s) {
  switch(kernel,
         linear = vanilladot(),  # unscaled
         polynomial = polydot(degree = kappa[1], scale = 1 / s, offset = kappa[2]),
         gaussian = rbfdot(sigma = 1 / s),
         laplacian = laplacedot(sigma = 1 / sqrt(s)),
         sigmoid = tanhdot(scale = 1 / s, offset = kappa[2]),
         NULL)
}

set.seed(11)
kappas <- list(linear = c(1, 0), polynomial = c(3, 0.7), cauchy = c(2, 0), gaussian = c(1, 0),
               laplacian = c(1, 0), sigmoid = c(1, -0.2))
tol_of <- function(kernel) if (kernel %in% c("polynomial", "cauchy")) 1e-5 else 1e-12
X <- matrix(rnorm(33 * 6), 33, 6)
Y <- matrix(rnorm(17 * 6), 17, 6)
for (kernel in names(kappas)) {
  kappa <- kappas[[kernel]]
  tol <- tol_of(kernel)
  s <- if (kernel == "linear") numeric(0) else 2.5
  kl <- kernlab_of(kernel, kappa, s)
  # kernlab rounds the Laplacian's squared distances to 9 decimals.
  kl_tol <- if (kernel == "laplacian") 1e-9 else tol
  if (!is.null(kl)) {
    check_close(kmat(X, NULL, kernel, kappa, s), kernelMatrix(kl, X), kl_tol, paste(kernel, "symmetric vs kernlab"))
    # kernlab's two-set path of tanhdot fails (scale is not looked up); the
    # formula below covers it.
    if (kernel != "sigmoid")
      check_close(kmat(X, Y, kernel, kappa, s), kernelMatrix(kl, X, Y), kl_tol, paste(kernel, "two sets vs kernlab"))
  }
  sc <- c(0.5, 2, 3)  # cycles over the 6 covariates
  check_close(kmat(X, NULL, kernel, kappa, sc), formula(X, X, kernel, kappa, sc, TRUE), tol,
              paste(kernel, "symmetric, three scales"))
  check_close(kmat(X, Y, kernel, kappa, sc), formula(X, Y, kernel, kappa, sc), tol,
              paste(kernel, "two sets, three scales"))
  # A single point.
  check_close(kmat(X[1, , drop = FALSE], NULL, kernel, kappa), formula(X[1, , drop = FALSE], X[1, , drop = FALSE],
              kernel, kappa, numeric(0), TRUE), tol, paste(kernel, "n = 1"))
}

# The diagonal of the distance kernels is exactly 1, the matrix exactly symmetric.
K <- kmat(X, NULL, "cauchy", c(2, 0))
check(all(diag(K) == 1) && identical(K, t(K)), "cauchy: unit diagonal, exact symmetry")
check(identical(diag(kmat(X, NULL, "linear")), rowSums(X^2)) || isTRUE(all.equal(diag(kmat(X, NULL, "linear")),
      rowSums(X^2), tolerance = 1e-14)), "linear diagonal is the squared norm")
# Scales all 1 and no scales give the same matrix.
check(identical(kmat(X, Y, "gaussian", s = c(1, 1)), kmat(X, Y, "gaussian")), "unit scales are no scales")

# An odd degree of a negative base keeps its sign (no NaN).
neg <- matrix(c(-1, -2, 1, 0.5), 2, 2)
check_close(kmat(neg, NULL, "polynomial", c(3, -4)), (tcrossprod(neg) - 4)^3, 1e-5, "polynomial of negative bases")
# Rounding cannot make the Laplacian NaN: identical points in two sets.
dup <- matrix(rnorm(40 * 7) * 1e3, 40, 7)
check(!anyNA(kmat(dup, dup, "laplacian", s = 1e6)), "laplacian of identical points is never NaN")

# Data far from the origin (timestamps, positions): the distance kernels
# against their values computed in R from differences, which keep every
# digit. Formed from squared norms about the origin, offsets of 1e7 gave
# errors up to 0.33, 1e8 Gaussian values up to 8.9e6 and 1e9 failures.
# Scaled and unscaled, one set and two.
exact_kernel <- function(x, y, kernel, kappa, s) {
  s <- if (length(s)) rep_len(s, ncol(x)) else rep(1, ncol(x))
  q <- Reduce(`+`, lapply(seq_len(ncol(x)), function(c) outer(x[, c], y[, c], "-")^2 / s[c]))
  switch(kernel, cauchy = (1 + q)^(-kappa[1]), gaussian = exp(-q), laplacian = exp(-sqrt(q)))
}
for (offset in c(1e7, 1e8, 1e9)) {
  Xf <- matrix(offset + rnorm(30 * 3), 30, 3)
  Yf <- matrix(offset + rnorm(20 * 3), 20, 3)
  for (kernel in c("cauchy", "gaussian", "laplacian")) for (s in list(numeric(0), c(0.5, 2, 1))) {
    kappa <- c(2, 0)
    tol <- if (kernel == "cauchy") 1e-6 else 1e-13
    label <- sprintf("%s at an offset of %g, %d scales", kernel, offset, length(s))
    failed <- function(e) NA  # reported as a failed check
    check_close(tryCatch(kmat(Xf, NULL, kernel, kappa, s), error = failed), exact_kernel(Xf, Xf, kernel, kappa, s),
                tol, paste(label, "symmetric"))
    check_close(tryCatch(kmat(Xf, Yf, kernel, kappa, s), error = failed), exact_kernel(Xf, Yf, kernel, kappa, s),
                tol, paste(label, "two sets"))
  }
}
# A wide cloud far from the origin: timestamps in seconds over 1,000 hours
# near 1.7e9 with a two-hour scale, one set and two, against the kernels
# evaluated to 40 digits from the stored doubles (exact_kernel.py). Formed
# from the squared norms of the centred rows, which reach 6e4 in scaled
# units, close pairs were off by 1.5e-11 (Gaussian) and 7e-12 (Laplacian).
# Beside it a cloud whose centring rounds (values on [0, 31.9], 1,400 units
# in the last place before). Values lie in [0, 1]; the Cauchy kernel has its
# single precision.
python <- if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else Sys.which("python3")
exact40 <- function(x, y, s, kappa) {
  writeLines(c(paste(nrow(x), if (is.null(y)) 0 else nrow(y), ncol(x), length(s), kappa),
               sprintf("%a", c(s, x, y))), "kernel_in.txt")
  status <- system2(python, c(file.path(Sys.getenv("VEX_R_TESTS"), "exact_kernel.py"), "kernel_in.txt",
                              "kernel_out.txt"))
  if (status != 0) stop("exact_kernel.py failed")
  m <- if (is.null(y)) nrow(x) else nrow(y)
  values <- lapply(strsplit(readLines("kernel_out.txt"), " "), function(v) matrix(as.numeric(v), nrow(x), m))
  setNames(values, c("cauchy", "gaussian", "laplacian"))
}
set.seed(21)
stamps <- matrix(1.7e9 + runif(120, 0, 3.6e6))
clouds <- list(list("timestamps", stamps, NULL, 7200^2),
               list("timestamps", stamps, matrix(1.7e9 + runif(30, 0, 3.6e6)), 7200^2),
               list("values on [0, 31.9]", matrix(runif(80, 0, 31.9)), NULL, numeric(0)))
for (cloud in clouds) {
  ref <- exact40(cloud[[2]], cloud[[3]], cloud[[4]], 2)
  for (kernel in names(ref))
    check_close(kmat(cloud[[2]], cloud[[3]], kernel, c(2, 0), cloud[[4]]), ref[[kernel]],
                if (kernel == "cauchy") 1e-6 else 1e-15,
                sprintf("%s of %s, %s, against 40 digits", kernel, cloud[[1]],
                        if (is.null(cloud[[3]])) "one set" else "two sets"))
}

# Covariates and scales at the ends of the double range, one set and two.
# Differences squared before the scale divided them overflowed beyond
# 1.3e154 (values 0 under a scale of 1e308), a subnormal scale's reciprocal
# was infinite (values 0, and a point against itself refused as NaN), tiny
# differences squared into subnormals (1,004 eps under a scale of 1e-300);
# rows whose squared norms overflow (no centring can help) were refused.
ends <- list(list("covariates near 1e154, scale 1e308", matrix(c(5e154, 6.5e154, -1e160)), 1e308),
             list("a subnormal scale", matrix(c(1e-158, 1.3e-158, -1e-154)), 1e-315),
             list("covariates near 1e-150, scale 1e-300", matrix(c(1e-150, 1e-150 + 2e-162, 3e-150, -2e-150)), 1e-300),
             list("squared norms beyond the range", rbind(c(1e155, 0.5), c(1e155, 1.5), c(-1e155, 0.25)), numeric(0)))
for (e in ends) {
  ref <- exact40(e[[2]], NULL, e[[3]], 2)
  for (kernel in names(ref)) for (two in c(FALSE, TRUE))
    check_close(tryCatch(kmat(e[[2]], if (two) e[[2]], kernel, c(2, 0), e[[3]]), error = function(e) NA), ref[[kernel]],
                if (kernel == "cauchy") 1e-6 else 1e-15,
                sprintf("%s of %s, %s", kernel, e[[1]], if (two) "two sets" else "one set"))
}

# Covariates near 1e306 under a scale of 1e306: the column's sum overflowed
# while its mean was formed for centring, and the kernels failed naming a
# squared norm that is finite. Two groups of rows 5e305 apart (value 0
# between them) with a second covariate that sets the values within each.
huge <- cbind(rep(c(1e306, 1.5e306), each = 100), rnorm(200))
for (kernel in c("cauchy", "gaussian", "laplacian")) {
  tol <- if (kernel == "cauchy") 1e-6 else 1e-14
  check_close(tryCatch(kmat(huge, NULL, kernel, c(2, 0), c(1e306, 1)), error = function(e) NA),
              exact_kernel(huge, huge, kernel, c(2, 0), c(1e306, 1)), tol,
              paste(kernel, "of covariates near 1e306, one set"))
  check_close(tryCatch(kmat(huge, huge[c(1, 150), ], kernel, c(2, 0), c(1e306, 1)), error = function(e) NA),
              exact_kernel(huge, huge[c(1, 150), ], kernel, c(2, 0), c(1e306, 1)), tol,
              paste(kernel, "of covariates near 1e306, two sets"))
}

# Two clusters at -1e9 and 1e9 whose column mean is exactly 0 are used as
# they stand; from the norms alone, values within a cluster were off by up
# to 1.
twin <- matrix(c(1e9 + (1:6) / 4, -1e9 - (1:6) / 4))
for (kernel in c("cauchy", "gaussian", "laplacian"))
  check_close(kmat(twin, NULL, kernel, c(2, 0)), exact_kernel(twin, twin, kernel, c(2, 0), numeric(0)),
              if (kernel == "cauchy") 1e-6 else 1e-15, paste(kernel, "of two clusters about 0 at 1e9"))

# A squared distance that rounds below 0 (a point and itself in two sets)
# gave Gaussian values above 1 (1 + 7e-15 here).
for (kernel in c("cauchy", "gaussian", "laplacian")) {
  K <- kmat(X, X, kernel, c(2, 0), 0.5)
  check(max(K) <= 1 && min(K) >= 0, sprintf("%s values of one set against itself lie in [0, 1]", kernel))
}

# Close points: the Laplacian kernel's square root magnified the rounding of
# squared distances formed from norms (two points 1e-9 apart at offsets 1 to
# 22 gave exactly 1, random points at 22 were off by 5.9e-7). Against the
# kernels from differences in R; the Gaussian and Cauchy kernels, which
# magnify nothing near 0, at the same points.
for (offset in c(1, 5, 22)) {
  pair <- rbind(c(offset, offset), c(offset + 1e-9, offset))
  want <- exp(-abs(pair[2, 1] - pair[1, 1]))  # the stored difference is exact
  check(abs(kmat(pair, NULL, "laplacian")[1, 2] - want) < 2e-16 &&
        abs(kmat(pair[1, , drop = FALSE], pair[2, , drop = FALSE], "laplacian")[1, 1] - want) < 2e-16,
        sprintf("laplacian of two points 1e-9 apart at an offset of %g", offset))
}
for (offset in c(0, 1, 5, 22)) for (d in c(1, 2)) {
  Xc <- matrix(offset + rnorm(40 * d), 40, d)
  Xc <- rbind(Xc, Xc[1:10, , drop = FALSE] + 1e-7 * rnorm(10 * d), Xc[11:12, , drop = FALSE])  # near and equal rows
  Yc <- Xc[seq(1, 52, by = 3), , drop = FALSE] + 1e-9
  for (kernel in c("laplacian", "gaussian", "cauchy")) for (s in list(numeric(0), 0.7)) {
    tol <- if (kernel == "cauchy") 1e-6 else 4e-15
    label <- sprintf("%s of close points at an offset of %g, d = %d, %d scales", kernel, offset, d, length(s))
    check_close(kmat(Xc, NULL, kernel, c(2, 0), s), exact_kernel(Xc, Xc, kernel, c(2, 0), s), tol,
                paste(label, "symmetric"))
    check_close(kmat(Xc, Yc, kernel, c(2, 0), s), exact_kernel(Xc, Yc, kernel, c(2, 0), s), tol,
                paste(label, "two sets"))
  }
}

# Sizes across the launch tiles (128 threads, 1024 blocks).
for (n in c(1000, 2049)) {
  Z <- matrix(rnorm(n * 5), n, 5)
  check_close(kmat(Z, NULL, "gaussian", s = 3), kernelMatrix(rbfdot(1 / 3), Z), 1e-12, sprintf("gaussian n = %d", n))
  W <- matrix(rnorm(129 * 5), 129, 5)
  check_close(kmat(Z, W, "laplacian", s = 2), kernelMatrix(laplacedot(1 / sqrt(2)), Z, W), 1e-9,
              sprintf("laplacian %d x 129", n))
}

# Rejected arguments.
check_error(kmat(X, NULL, "Gaussian"), "Undefined kernel type", "kernel name is case-sensitive")
check_error(kmat(X, NULL, "gaussian", c(0.5, 0)), "The degree of a kernel should be a positive integer",
            "degree 0.5 fails for every kernel")
check_error(kmat(X, NULL, "gaussian", c(NaN, 0)), "The degree of a kernel should be a positive integer", "NaN degree")
# A scale that is not above 0, NaN included, gets the one message.
for (s in list(c(1, 0), c(NaN, 1), c(1, -Inf), c(-2, 1)))
  check_error(kmat(X, NULL, "gaussian", s = s), "All scale parameters need to be positive",
              paste("scales", deparse(s)))
# An infinite scale (NAOK) gave NaN kernel values as a success, for every kernel.
for (kernel in c("linear", "polynomial", "cauchy", "gaussian", "laplacian", "sigmoid")) {
  check_error(kmat(X, NULL, kernel, s = c(1, Inf)), "Invalid s[2] Inf: every element must be a finite number above 0",
              paste("infinite scale,", kernel))
}
check_error(kmat(X[, 1:4], NULL, "gaussian", s = c(1, 2, 3)),
            "The number of covariates must be a multiple of the number of scale parameters", "3 scales, 4 covariates")
check_error(.C("tgkKernelMatrix", 1, 1, -1L, 1L, 1L, 1L, c(1, 0), 2L, 0, 0L, "gaussian", k = 0),
            "Invalid positive integral n parameter", "negative n")
check_error(.C("tgkKernelMatrix", 1, 1, 1L, -3L, 1L, 0L, c(1, 0), 2L, 0, 0L, "gaussian", k = 0),
            "Invalid positive integral m parameter", "negative m")
check_error(.C("tgkKernelMatrix", 1, 1, 1L, 1L, 1L, 1L, 1, 1L, 0, 0L, "gaussian", k = 0),
            "At least two kernel parameters are required", "one kernel parameter")

# Values that leave the result undefined are refused naming the argument, and
# kernel values beyond the double (or, for the powers, single) range name
# their cause instead of coming back as NaN or Inf.
Xn <- X; Xn[2, 3] <- NaN
Yi <- Y; Yi[1, 1] <- Inf
finite <- "every value must be finite"
undefined <- list(
  list(quote(kmat(Xn, NULL, "gaussian")), sprintf("Invalid X: element (2, 3) is NaN; %s", finite)),
  list(quote(kmat(X, Yi, "gaussian")), sprintf("Invalid Y: element (1, 1) is Inf; %s", finite)),
  list(quote(kmat(X, NULL, "sigmoid", c(1, NaN))), "Invalid kappa[2] NaN: it must be a finite number"),
  list(quote(kmat(X, Y, "polynomial", c(2, -Inf))), "Invalid kappa[2] -Inf: it must be a finite number"),
  list(quote(kmat(X * 1e200, Y * 1e200, "linear")),
       "Kernel value (1, 1) is -Inf: the squared norm of row 1 of X (after scaling) is beyond the double range"),
  list(quote(kmat(X * 1e10, NULL, "sigmoid", s = 1e-300)),
       "Kernel value (1, 1) is NaN: the squared norm of row 1 of X (after scaling) is beyond the double range"),
  list(quote(kmat(X * 100, NULL, "polynomial", c(10, 0))),
       "Kernel value (1, 1) is Inf: the power is beyond the single-precision range (about 3.4e38)"))
for (u in undefined) check_error(eval(u[[1]]), u[[2]], paste("refused:", deparse(u[[1]])))
# The sigmoid kernel of an inner product beyond the double range: one rule in
# both forms, whatever the order in which the products overflowed (the
# symmetric form gave 1 for these rows, whose inner product is exactly 0).
far2 <- rbind(c(1e160, 1e160), c(1e160, -1e160))
overflow <- "Kernel value (1, 1) is NaN: the squared norm of row 1 of X (after scaling) is beyond the double range"
check_error(kmat(far2, NULL, "sigmoid"), overflow, "sigmoid of an overflowing inner product, symmetric")
check_error(kmat(far2, far2, "sigmoid"), overflow, "sigmoid of an overflowing inner product, two sets")
check_error(kmat(far2[1, , drop = FALSE], far2[2, , drop = FALSE], "sigmoid"), overflow,
            "sigmoid of an overflowing inner product, two one-row sets")
# An inner product within the range keeps the kernel's limit, tanh(1e150) = 1.
check_equal(kmat(rbind(c(1e160, 0)), rbind(c(1e-10, 1)), "sigmoid"), matrix(1), "sigmoid of a large finite inner product")
# A value beyond the range whose kernel value is not: exp(-Inf) is 0.
far <- X; far[1, ] <- 1e200
check(all(kmat(far, NULL, "gaussian")[-1, 1] == 0), "a distant point has gaussian kernel values 0")
# Rows whose squared norms are all beyond the range: their distances come
# from differences (refused before as NaN, naming a norm).
check(identical(kmat(X * 1e200, NULL, "gaussian"), diag(nrow(X))) &&
      identical(kmat(X * 1e10, X * 1e10, "laplacian", s = 1e-300), diag(nrow(X))),
      "distance kernels of rows whose squared norms overflow")

# --- Cholesky ---
cholf <- function(A) matrix(.C("tgkCholFactor", A = as.double(A), nrow(A), NAOK = TRUE)$A, nrow(A))
spd <- function(n) {
  M <- matrix(rnorm(n * n), n)
  tcrossprod(M) + n * diag(n)
}
# Panels of 128 rows in blocks of 256: one panel, one panel and one row, a
# whole block, two blocks, two blocks and a row, several blocks with a short
# last one.
for (n in c(1, 2, 127, 128, 129, 256, 512, 513, 1000, 3000)) {
  A <- spd(n)
  U <- chol(A)
  # The strict lower triangle is never read: fill it with NaN.
  B <- A
  B[lower.tri(B)] <- NaN
  check_close(cholf(B), U, 1e-12, sprintf("chol n = %d", n))
}
check_equal(cholf(matrix(4, 1, 1)), matrix(2, 1, 1), "chol of 4")
# An ill-conditioned kernel matrix (condition about 1e11): U differs from
# chol()'s by the condition times the rounding, but U'U must give back A to
# rounding, as chol()'s does (a solve through an explicit inverse of each
# diagonal block loses three digits here).
x <- sort(runif(700)) * 10
K <- exp(-outer(x, x, "-")^2) + 1e-9 * diag(700)
backward <- function(U) max(abs(crossprod(U) - K)) / max(abs(K))
check(backward(cholf(K)) < 10 * max(backward(chol(K)), 1e-16), "ill-conditioned chol gives back A to rounding")
A <- spd(300)
A[201, 201] <- -1
# Rows count from 1 over the whole matrix, as in R.
check_error(cholf(A), pattern = "^The pivot of Cholesky decomposition is -[0-9.e+]+ at row 201\\.$",
            label = "pivot failing in the second panel names its row in the matrix")
check_error(cholf(matrix(NaN, 2, 2)), "The pivot of Cholesky decomposition is NaN at row 1.", "NaN pivot")
check_error(cholf(diag(c(Inf, 1))), "The pivot of Cholesky decomposition is Inf at row 1.", "infinite pivot")
check_error(cholf(diag(c(1, 0, 1))), "The pivot of Cholesky decomposition is 0 at row 2.", "zero pivot")
check_error(.C("tgkCholFactor", double(0), 0L), "Empty input data", "n = 0")
check_error(.C("tgkCholFactor", double(0), -2L), "Invalid non-negative integral n parameter", "negative n")

finish()
