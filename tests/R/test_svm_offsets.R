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

# Linear models far out (1e10 to 1e12, values on a grid where the shift is
# exact; timestamps and a column times 1e6, stopped at a cap). Each is
# trained about the columns' means m, on the rows less m; trained on those
# rows as data, the solver meets the same values and solves the same
# problem near the origin. So:
# - the model written in the data's coordinates is the function solved:
#   its values on the rows are those of the near model on the rows less m,
#   but for the rounding of its rho (large: about w . m) and of the products
#   as the predictor forms them (about a centre, the terms c_i (x_i - c) .
#   (x - c));
# - vexSvmPredict evaluates the model as it is written: against the file
#   vexSvmSave writes, evaluated in rational arithmetic, within the
#   roundings of those products and of the value itself.
# A coefficient sum left at the solver's rounding once weighed every sample
# by m . (x - m) (up to 3.8 at 1e12, 12.6 where a capped solve drifted),
# and the predictor's offset its coefficients times m (0.03).
python <- if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else Sys.which("python3")
exact_values <- function(model, x) {
  svm_save(model, "linear.model", ncol(x))
  writeLines(vapply(seq_len(nrow(x)), function(i) paste(c("0", sprintf("%d:%.17g", seq_len(ncol(x)), x[i, ])), collapse = " "),
                    ""), "linear.txt")
  out <- system2(python, c(file.path(Sys.getenv("VEX_R_TESTS"), "exact_linear.py"), "linear.model", "linear.txt"),
                 stdout = TRUE)
  do.call(rbind, lapply(strsplit(out, " "), as.numeric))
}
# The trainer's centre: each column summed in row order, then divided.
column_means <- function(x) apply(x, 2, function(v) { s <- 0; for (e in v) s <- s + e; s / length(v) })
on_grid <- function(v) round(v * 4096) / 4096
ulp <- function(v) 2^(floor(log2(max(abs(v)))) - 52)
iris4 <- as.matrix(datasets::iris[, 1:4])
species <- as.integer(datasets::iris$Species)
set.seed(4)
x4 <- on_grid(matrix(runif(1200, -2, 2), 300, 4))
y4 <- as.numeric(x4 %*% c(1, -2, 0.5, 3)) + rnorm(300, sd = 0.03)
stamps <- cbind(1.6e9 + round(runif(250, 0, 1e7)), round(rnorm(250) * 1e6))
y_stamps <- (stamps[, 1] - 1.6e9) / 1e6 + stamps[, 2] / 1e5 + rnorm(250)
c_stamps <- ifelse((stamps[, 1] - 1.6e9) / 1e7 + stamps[, 2] / 1e6 + rnorm(250, sd = 0.3) > 0.5, 1, 2)
cases <- list(
  list(name = "C-SVC, 3 classes, C 1000, probabilities", x = on_grid(iris4) + 1e12, y = species, type = 0L, cost = 1000,
       probability = TRUE),
  list(name = "C-SVC, 2 classes, C 1000", x = on_grid(iris4[51:150, ]) + 1e12, y = species[51:150], type = 0L, cost = 1000),
  # Columns / 64: coefficients up to 390.
  list(name = "nu-SVC, 3 classes", x = on_grid(iris4) / 64 + 1e12, y = species, type = 1L),
  list(name = "eps-SVR", x = x4 + 1e12, y = y4, type = 3L),
  list(name = "eps-SVR, CSR", x = x4 + 1e12, y = y4, type = 3L, sparse = TRUE),
  list(name = "nu-SVR", x = x4 + 1e10, y = y4, type = 4L),
  list(name = "C-SVC, timestamps, capped", x = stamps, y = c_stamps, type = 0L, max_iter = 20000L),
  # Coefficients of 1e-5, differences of multipliers near 1: the capped
  # solve leaves their sum 1e-15 from 0, far beyond their roundings.
  list(name = "nu-SVR, timestamps, capped", x = stamps, y = y_stamps, type = 4L, max_iter = 20000L))
for (case in cases) {
  sparse <- isTRUE(case$sparse)
  probability <- isTRUE(case$probability)
  regression <- case$type >= 3
  near <- sweep(case$x, 2, column_means(case$x))
  train <- function(x) quiet(svm_train(x, case$y, type = case$type, kernel = 0L, cost = if (is.null(case$cost)) 1 else case$cost,
                                       sparse = sparse, probability = probability,
                                       max_iter = if (is.null(case$max_iter)) 0L else case$max_iter))
  far_model <- train(case$x)
  near_model <- train(near)
  predicted <- function(model, x) quiet(svm_predict(model, x, decision = !regression, probability = probability, sparse = sparse))
  far <- predicted(far_model, case$x)
  values <- if (regression) cbind(far$predictions) else far$decisions
  near_values <- if (regression) cbind(predicted(near_model, near)$predictions) else predicted(near_model, near)$decisions
  # The roundings of the products about a centre.
  products <- 2^-48 * (sum(abs(far_model$coefs)) * max(abs(near))^2 + max(abs(values)))
  check(max(abs(values - near_values)) <= ulp(far_model$rho) + products,
        sprintf("linear %s, far out: the near model's values (off by %.3g)", case$name, max(abs(values - near_values))))
  exact <- exact_values(far_model, case$x)
  check(max(abs(values - exact)) <= products,
        sprintf("linear %s, far out: the written model's values (off by %.3g)", case$name, max(abs(values - exact))))
  if (probability) {
    # A decision value off by e moves a probability by at most |A| e / 4.
    moved <- max(abs(far$probabilities - predicted(near_model, near)$probabilities))
    check(moved <= max(abs(far_model$probA)) * ulp(far_model$rho),
          sprintf("linear %s, far out: the near model's probabilities (off by %.3g)", case$name, moved))
  }
}

# One-class linear models are trained as the rows stand (their coefficients
# sum to nu n, so a shift changes their problem), but predicted about the
# support vectors' centre c: the coefficient sum weighs each sample's
# product with c, which, as the offset, is far larger than the value (1e14
# against 1e11 at 1e12, the offset from products near 1e26). Each value is
# the written model's, evaluated exactly, within its own last place (the
# products about c, near 1e-4 here, round far below it). Values rounded
# apart were off by up to 17,000 units of their last place.
set.seed(9)
for (offset in c(1e6, 1e12)) {
  x <- matrix(runif(4000), 1000, 4) / 128 + offset
  m <- quiet(svm_train(x, rep(1L, 1000), type = 2L, kernel = 0L))
  exact <- exact_values(m, x)[, 1]
  for (sparse in c(FALSE, TRUE)) {
    values <- quiet(svm_predict(m, x, decision = TRUE, sparse = sparse))$decisions[, 1]
    units <- max(abs(values - exact) / 2^(floor(log2(abs(exact))) - 52))
    check(units <= 1, sprintf("linear one-class at %g, %s: the written model's values (off by %.3g units of the last place)",
                              offset, if (sparse) "CSR" else "dense", units))
  }
}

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

# --- a column near 7,000 that a few rows leave at 0 (the others near 7,000
# too): centred on its other values, which gather there, with its rows at
# 0 kept apart by the radial kernel. The same model and decision values
# through both doors, and decision values within 1e-11 of the model
# evaluated from the kernel values to 40 digits (exact_kernel.py, gamma
# 2^-10 as its scale 1,024); left out of the centre, the column's products
# of 5e7 put them off by 2e-9. Then a linear model of a column near 1.5
# that a few rows leave at 0, beside two near 1e6: the column is centred
# and filled in the compressed rows that lack it, ahead of their other
# values, so that their products sum as the dense rows' do.
python <- if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else Sys.which("python3")
radial_exact <- function(x, y, gamma) {
  writeLines(c(paste(nrow(x), nrow(y), ncol(x), 1, 0), sprintf("%a", c(1 / gamma, x, y))), "radial_in.txt")
  if (system2(python, c(file.path(Sys.getenv("VEX_R_TESTS"), "exact_kernel.py"), "radial_in.txt",
                        "radial_out.txt")) != 0) stop("exact_kernel.py failed")
  matrix(as.numeric(strsplit(readLines("radial_out.txt")[2], " ")[[1]]), nrow(x), nrow(y))
}
set.seed(31)
few_zeros <- function(n, case) {
  x <- matrix(rnorm(n * length(case$at), case$at, case$sd), n, length(case$at), byrow = TRUE)
  x[sample(n, n / 20), 1] <- 0
  x
}
for (case in list(list(name = "near 7,000", at = rep(7000, 4), sd = 1, kernel = 2L, gamma = 2^-10, exact = TRUE),
                  list(name = "near 1.5, beside two near 1e6", at = c(1.5, 1e6, 1e6), sd = c(1e-6, 1, 1),
                       kernel = 0L, gamma = 0))) {
  x <- few_zeros(120, case)
  y <- ifelse(x[, 2] - x[, 3] + rnorm(120, sd = case$sd[length(case$sd)]) > 0, 1, 2)
  samples <- few_zeros(100, case)
  doors <- lapply(c(FALSE, TRUE), function(sparse) {
    m <- quiet(svm_train(x, y, kernel = case$kernel, gamma = case$gamma, cost = 10, sparse = sparse))
    list(model = m, decisions = quiet(svm_predict(m, samples, decision = TRUE, sparse = sparse))$decisions[, 1])
  })
  label <- paste("a column", case$name, "that a few rows leave at 0")
  check(identical(doors[[2]], doors[[1]]), paste(label, ": the same model and decision values from both doors"))
  if (isTRUE(case$exact)) {
    m <- doors[[1]]$model
    exact <- as.numeric(t(radial_exact(m$sv, samples, case$gamma)) %*% m$coefs - m$rho)
    error <- max(abs(doors[[1]]$decisions - exact))
    check(error <= 1e-11, sprintf("%s: decision values as evaluated exactly (off by %.3g)", label, error))
  }
}

# --- counts far out: integers whose squared norms stay below 2^51 form
# their squared distances exactly from the norms, and are left as they
# are; near 1e8 (norms near 2^55) they are not, and are centred. A model
# of such integers meets samples off their grid too, whose products with
# it would round: its vectors are then centred as any others. The same
# decision values from both doors, within 1e-11 of the model evaluated
# from the kernel values to 40 digits.
set.seed(47)
counts <- function(n, at) matrix(at + round(rnorm(2 * n, 0, 8)), n, 2)
for (case in list(list(name = "integers near 1e6", at = 1e6, off = 0),
                  list(name = "integers near 1e6, samples off their grid", at = 1e6, off = 0.3),
                  list(name = "integers near 1e8", at = 1e8, off = 0))) {
  x <- counts(120, case$at)
  y <- ifelse(x[, 1] - x[, 2] + rnorm(120, sd = 4) > 0, 1, 2)
  samples <- counts(100, case$at) + case$off * runif(200)
  doors <- lapply(c(FALSE, TRUE), function(sparse) {
    m <- quiet(svm_train(x, y, gamma = 2^-10, cost = 10, sparse = sparse))
    list(model = m, decisions = quiet(svm_predict(m, samples, decision = TRUE, sparse = sparse))$decisions[, 1])
  })
  check(identical(doors[[2]], doors[[1]]), paste(case$name, ": the same model and decision values from both doors"))
  m <- doors[[1]]$model
  exact <- as.numeric(t(radial_exact(m$sv, samples, 2^-10)) %*% m$coefs - m$rho)
  error <- max(abs(doors[[1]]$decisions - exact))
  check(error <= 1e-11, sprintf("%s: decision values as evaluated exactly (off by %.3g)", case$name, error))
}

finish()
