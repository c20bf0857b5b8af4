# Data far from the origin (timestamps, positions, amounts left as
# recorded): kernel values that depend only on differences of the rows must
# keep their digits. Prediction through .C against closed forms computed in
# R from differences; training on data shifted by a large constant against
# LIBSVM (e1071) on the same data unshifted, whose problem it is.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
source(file.path(Sys.getenv("VEX_R_TESTS"), "svm_helper.R"))
invisible(load_vexdplus())
suppressPackageStartupMessages(library(e1071))


# --- prediction: models whose decision values have a closed form in the
# differences x - s. Sample rows within 2 of the support vectors, and for the
# linear kernel one whose first feature is 0 (a CSR row without it).
set.seed(5)
model_of <- function(sv, coefs, rho, type, kernel, gamma = 1) {
  list(totalSV = nrow(sv), sv = sv, nrClass = 2L, nSV = if (type == 2L) c(0L, nrow(sv)) else c(1L, nrow(sv) - 1L),
       labels = if (type == 2L) c(1L, -1L) else c(1L, 2L), rho = rho, coefs = coefs, sigma = 0,
       probA = 0, probB = 0, type = type, kernel = kernel, degree = 3L, gamma = gamma, coef0 = 0,
       hasProbability = FALSE)
}
for (offset in c(1e8, 1e9)) {
  s <- c(offset, offset)
  x <- sweep(matrix(runif(400, -2, 2), 200, 2), 2, s, "+")
  d <- sweep(x, 2, s)  # exact: the differences of the values as stored
  cases <- list(
    # One radial vector of coefficient 1: exp(-|x - s|^2), in (0, 1].
    list(name = "radial, one vector", model = model_of(rbind(s), 1, 0, 0L, 2L), x = x,
         expected = exp(-rowSums(d^2))),
    # Linear, coefficients +1 and -1: (s1 - s2) . x - rho = -10 (x1 - m1),
    # rho = (s1 - s2) . m for m = (offset + 5, offset).
    list(name = "linear, two classes", model = model_of(rbind(s, s + c(10, 0)), c(1, -1), -10 * (offset + 5), 0L, 0L),
         x = rbind(x, c(0, offset)), expected = -10 * (c(d[, 1], -offset) - 5)),
    # Linear one-class, coefficients summing to 1: m . (x - m) for the
    # vectors' mean m = s, rho = m . m.
    list(name = "linear, one class", model = model_of(rbind(s - c(1, 0), s + c(1, 0)), c(0.5, 0.5), 2 * offset^2, 2L, 0L),
         x = x, expected = offset * rowSums(d)))
  for (case in cases) for (sparse in c(FALSE, TRUE)) {
    label <- sprintf("%s at %g, %s", case$name, offset, if (sparse) "CSR" else "dense")
    v <- quiet(svm_predict(case$model, case$x, decision = TRUE, sparse = sparse))$decisions[, 1]
    check(close_to(v, case$expected, 1e-12), paste(label, ": decision values"))
  }
}

# --- training: the same problem shifted by an offset gives the model of the
# unshifted one, in the shifted coordinates: its decision values on shifted
# samples are e1071's on the unshifted ones. The radial kernel's problems do
# not change with a shift, nor do the linear kernel's but one-class's (its
# multipliers sum to a constant, not to zero).
set.seed(8)
blobs <- rbind(matrix(rnorm(120, 0, 0.7), 60, 2), matrix(rnorm(120, 1.5, 0.7), 60, 2),
               cbind(rnorm(60, 3, 0.7), rnorm(60, 0, 0.7)))
classes <- rep(1:3, each = 60)
test <- matrix(runif(200, -1, 2.5), 100, 2)
xr <- matrix(runif(240, -1, 1), 120, 2)
yr <- sin(2 * xr[, 1]) + xr[, 2]^2 + rnorm(120, sd = 0.1)
types <- c("C-classification", "nu-classification", "one-classification", "eps-regression", "nu-regression")
kernels <- c("linear", "polynomial", "radial")
cases <- list(list(type = 0L, kernel = 2L, offset = 1e8), list(type = 0L, kernel = 0L, offset = 1e8),
              list(type = 0L, kernel = 0L, offset = 1e7), list(type = 0L, kernel = 2L, offset = 1e9),
              list(type = 0L, kernel = 2L, offset = 1e8, three = TRUE),
              list(type = 0L, kernel = 0L, offset = 1e8, three = TRUE),
              list(type = 1L, kernel = 2L, offset = 1e8), list(type = 1L, kernel = 0L, offset = 1e8),
              list(type = 2L, kernel = 2L, offset = 1e8), list(type = 3L, kernel = 2L, offset = 1e8),
              list(type = 3L, kernel = 0L, offset = 1e8), list(type = 4L, kernel = 2L, offset = 1e8),
              list(type = 4L, kernel = 0L, offset = 1e8), list(type = 0L, kernel = 2L, offset = 1e8, sparse = TRUE),
              list(type = 3L, kernel = 0L, offset = 1e8, sparse = TRUE))
for (case in cases) {
  sparse <- isTRUE(case$sparse)
  three <- isTRUE(case$three)
  label <- sprintf("%s/%s at %g%s%s", types[case$type + 1], kernels[case$kernel + 1], case$offset,
                   if (sparse) ", CSR" else "", if (three) ", three classes" else "")
  regression <- case$type >= 3
  rows <- if (three) 1:180 else 1:120
  data <- if (regression) list(x = xr, y = yr) else if (case$type == 2) list(x = blobs[1:60, ], y = rep(1, 60))
          else list(x = blobs[rows, ], y = classes[rows])
  e <- svm(data$x, if (regression) data$y else if (case$type == 2) NULL else factor(data$y),
           type = types[case$type + 1], kernel = kernels[case$kernel + 1], gamma = 0.5, cost = 1, nu = 0.5,
           scale = FALSE)
  theirs <- predict(e, test, decision.values = TRUE)
  m <- quiet(svm_train(data$x + case$offset, data$y, type = case$type, kernel = case$kernel, gamma = 0.5,
                       sparse = sparse))
  mine <- quiet(svm_predict(m, test + case$offset, decision = TRUE, sparse = sparse))
  if (regression) {
    check(close_to(mine$predictions, as.numeric(theirs), 2e-3), paste(label, ": values"))
  } else {
    check(close_to(mine$decisions, attr(theirs, "decision.values"), 2e-3), paste(label, ": decision values"))
  }
}

# A linear model trained at 1e8 is written in the data's coordinates: the
# sum of its coefficients, 0 but for rounding, times the squared norm of
# the centre (2e16) is a share of its rho. Evaluated as written, in exact
# arithmetic, it gives e1071's values on the data at 0. (Shewchuk's
# partials carry the sums exactly; x less the offset is exact.)
exact_sum <- function(v) {
  partials <- numeric(0)
  for (x in v) {
    kept <- numeric(0)
    for (y in partials) {
      if (abs(x) < abs(y)) { t <- x; x <- y; y <- t }
      hi <- x + y
      lo <- y - (hi - x)
      if (lo != 0) kept <- c(kept, lo)
      x <- hi
    }
    partials <- c(kept, x)
  }
  sum(partials)
}
centre <- c(1e8, 1e8)
m <- quiet(svm_train(xr + 1e8, yr, type = 3L, kernel = 0L))
dsv <- sweep(m$sv, 2, centre)
dx <- sweep(test + 1e8, 2, centre)
as_written <- as.numeric(dx %*% t(dsv) %*% m$coefs) +
  exact_sum(c(m$coefs * as.numeric(dsv %*% centre), exact_sum(m$coefs) * sum(centre^2), -m$rho)) +
  exact_sum(m$coefs) * as.numeric(dx %*% centre)
e <- svm(xr, yr, type = "eps-regression", kernel = "linear", cost = 1, scale = FALSE)
check(close_to(as_written, as.numeric(predict(e, test)), 2e-3), "linear regression at 1e8: the written model's values")

# The folds of cross-validation and of the probability fit are trained the
# same way: at 1e8 they give what they give at 0 (the same folds, seed 1).
for (offset in c(0, 1e8)) {
  cv <- quiet(svm_train(blobs[1:120, ] + offset, classes[1:120], kernel = 2L, gamma = 0.5, folds = 5L))
  p <- quiet(svm_train(blobs + offset, classes, kernel = 0L, probability = TRUE))
  probabilities <- quiet(svm_predict(p, test + offset, probability = TRUE))$probabilities
  if (offset == 0) {
    near <- list(cv = cv$folds, probabilities = probabilities)
    next
  }
  check_equal(cv$folds, near$cv, "radial cross-validation at 1e8: the accuracies at 0")
  check(close_to(probabilities, near$probabilities, 1e-3), "linear probabilities at 1e8: those at 0")
}

# --- a column near 1e8 that some compressed rows leave out (0): no centre
# brings both groups of rows near, so the radial kernel takes the column's
# squared differences as they stand. Its problem is that of a copy near the
# origin: the column less 1e8, and the rows without it 1e4 away from every
# other (the kernel across is 0 at both places).
holey <- cbind(blobs, 1e8 + blobs[, 1])
holey[seq(5, 180, by = 10), 3] <- 0
near <- holey
near[, 3] <- ifelse(holey[, 3] == 0, 1e4, holey[, 3] - 1e8)
radial <- function(a, b) {
  d <- matrix(0, nrow(a), nrow(b))
  for (j in seq_len(ncol(a))) d <- d + outer(a[, j], b[, j], "-")^2
  exp(-0.5 * d)
}
# Decision values of a two-class model, some of whose vectors and samples
# lack the column, against the model evaluated from the differences.
samples <- cbind(test, 1e8 + test[, 1])
samples[seq(2, 100, by = 3), 3] <- 0
for (sparse in c(FALSE, TRUE)) {
  label <- if (sparse) "CSR" else "dense"
  m <- quiet(svm_train(holey[1:120, ], classes[1:120], gamma = 0.5, cost = 10, sparse = sparse))
  expected <- radial(samples, m$sv) %*% m$coefs - m$rho
  v <- quiet(svm_predict(m, samples, decision = TRUE, sparse = sparse))$decisions[, 1]
  check(close_to(v, expected, 1e-9), paste("radial vectors with and without a column at 1e8,", label, ": decision values"))
}
# Training, three classes: dense and CSR reach the objective of e1071's
# solve of the near copy, each model's objective taken on the data at 1e8.
objective <- function(x, index, nSV, coefs) {
  K <- radial(x[index, ], x[index, ])
  C <- matrix(coefs, ncol = 2, byrow = TRUE)
  starts <- c(0, cumsum(nSV))
  total <- 0
  for (a in 1:2) for (b in (a + 1):3) {
    c <- numeric(length(index))
    ia <- (starts[a] + 1):starts[a + 1]
    ib <- (starts[b] + 1):starts[b + 1]
    c[ia] <- C[ia, b - 1]
    c[ib] <- C[ib, a]
    total <- total + as.numeric(0.5 * t(c) %*% K %*% c - sum(abs(c)))
  }
  total
}
e <- svm(near, factor(classes), kernel = "radial", gamma = 0.5, cost = 10, scale = FALSE)
theirs <- objective(holey, e$index, e$nSV, as.numeric(t(e$coefs)))
for (sparse in c(FALSE, TRUE)) {
  m <- quiet(svm_train(holey, classes, gamma = 0.5, cost = 10, sparse = sparse))
  ours <- objective(holey, m$index, m$nSV, m$coefs)
  check(abs(ours - theirs) <= 1e-4 * abs(theirs),
        sprintf("three classes with a column at 1e8 that some rows lack, %s: objective %.8g, e1071's %.8g",
                if (sparse) "CSR" else "dense", ours, theirs))
}
# Cross-validation and the probability fit, trained and predicted the same
# way, give what they give on the near copy.
for (sparse in c(FALSE, TRUE)) {
  label <- if (sparse) "CSR" else "dense"
  cv <- lapply(list(holey, near), function(x) quiet(svm_train(x, classes, gamma = 0.5, folds = 5L, sparse = sparse))$folds)
  check_equal(cv[[1]], cv[[2]], paste("cross-validation with a column at 1e8 that some rows lack,", label))
  p <- lapply(list(list(holey, samples), list(near, cbind(test, ifelse(samples[, 3] == 0, 1e4, test[, 1])))), function(d) {
    m <- quiet(svm_train(d[[1]], classes, gamma = 0.5, probability = TRUE, sparse = sparse))
    quiet(svm_predict(m, d[[2]], probability = TRUE, sparse = sparse))$probabilities
  })
  check(close_to(p[[1]], p[[2]], 1e-6), paste("probabilities with a column at 1e8 that some rows lack,", label))
}

finish()
