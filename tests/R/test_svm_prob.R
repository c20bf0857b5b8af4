# Probability outputs and cross-validation through .C, against LIBSVM
# (e1071) where the figures are comparable: folds are drawn differently, so
# those comparisons are loose; fold sizes and reproducibility are exact.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
source(file.path(Sys.getenv("VEX_R_TESTS"), "svm_helper.R"))
invisible(load_vexdplus())
suppressPackageStartupMessages(library(e1071))

x <- as.matrix(iris[, 1:4]); y <- as.integer(iris$Species)

# Classification probabilities. e1071's probability fit draws its folds from
# R's generator: unseeded, its probabilities vary from run to run.
m <- quiet(svm_train(x, y, probability = TRUE))
set.seed(1)
e <- svm(x, factor(y), kernel = "radial", gamma = 0.25, scale = FALSE, probability = TRUE)
check(all(abs(m$probA - e$probA) < 0.5) && all(abs(m$probB - e$probB) < 0.3), "sigmoid parameters near LIBSVM's")
p <- quiet(svm_predict(m, x, probability = TRUE))
theirs <- attr(predict(e, x, probability = TRUE), "probabilities")[, c("1", "2", "3")]
check(max(abs(p$probabilities - theirs)) < 0.05, "class probabilities near LIBSVM's")
check(all(abs(rowSums(p$probabilities) - 1) < 1e-12), "class probabilities sum to 1")
check(all(p$predictions == apply(p$probabilities, 1, which.max)), "probability labels are the most probable")
check(mean(p$predictions == quiet(svm_predict(m, x))$predictions) > 0.95, "probability and vote labels mostly agree")

# Two classes: the probabilities are the model's sigmoid of each decision
# value, kept within 1e-7 of 0 and 1, and its complement.
m <- quiet(svm_train(x[51:150, ], y[51:150], kernel = 0L, probability = TRUE))
p <- quiet(svm_predict(m, x[51:150, ], decision = TRUE, probability = TRUE))
sigmoid <- pmin(pmax(1 / (1 + exp(m$probA * p$decisions[, 1] + m$probB)), 1e-7), 1 - 1e-7)
check(max(abs(p$probabilities[, 1] / sigmoid - 1)) < 1e-12 && all(p$probabilities[, 2] == 1 - p$probabilities[, 1]),
      "two-class probabilities are the sigmoid's")

# A binary problem whose minority class has one row: the 5-fold fit meets a
# training part of one class and still fits.
yy <- c(rep(1L, 39), 2L)
m <- quiet(svm_train(x[c(1:39, 60), ], yy, kernel = 2L, probability = TRUE))
pr <- quiet(svm_predict(m, x[c(1:39, 60), ], probability = TRUE))$probabilities
check(all(is.finite(c(m$probA, m$probB))) && all(abs(rowSums(pr) - 1) < 1e-12), "fit with a one-class fold")

# Fewer than five rows: each is left out on its own, as LIBSVM does (its
# probA is log 2 for one row per class). One label: the model's labels are
# (2, -2) and every sample gets 2 (a sigmoid of zeros gave -2 at 0.5).
m <- quiet(svm_train(x[c(1, 51, 101), ], 1:3, probability = TRUE))
check_equal(m$probA, rep(log(2), 3), "three rows of three classes", tolerance = 1e-6)
m <- quiet(svm_train(x[1:5, ], rep(2L, 5), probability = TRUE))
p <- quiet(svm_predict(m, x[1:3, ], probability = TRUE))
check(identical(m$labels, c(2L, -2L)) && all(p$predictions == 2) && all(p$probabilities[, 1] > 0.999),
      "one label is predicted with certainty")

# Regression: the Laplace scale of out-of-fold residuals.
set.seed(7)
xr <- matrix(runif(360, -1, 1), 120, 3)
yr <- sin(2 * xr[, 1]) + xr[, 2]^2 - xr[, 3] + rnorm(120, sd = 0.1)
m <- quiet(svm_train(xr, yr, type = 3L, probability = TRUE))
e <- svm(xr, yr, type = "eps-regression", kernel = "radial", gamma = 0.25, scale = FALSE, probability = TRUE)
check(abs(m$sigma / e$sigma - 1) < 0.3, "regression sigma near LIBSVM's")
check(all(abs(quiet(svm_predict(m, xr, probability = TRUE))$predictions - quiet(svm_predict(m, xr))$predictions) < 1e-12),
      "regression values do not depend on the probability flag")

# Cross-validation: fold f holds floor((f-1)n/k) .. floor(fn/k)-1 of the
# permutation, so each fold's accuracy times its size is a whole count and
# the counts add up to the overall accuracy.
set.seed(11)
n <- 23L; k <- 5L
xc <- matrix(rnorm(2 * n), n); yc <- sample(1:2, n, replace = TRUE)
m <- quiet(svm_train(xc, yc, folds = k, seed = 5L))
sizes <- diff(floor((0:k) * n / k))
correct <- m$folds * sizes / 100
check(all(abs(correct - round(correct)) < 1e-9) && abs(sum(correct) - m$a * n / 100) < 1e-9, "fold sizes")
again <- quiet(svm_train(xc, yc, folds = k, seed = 5L))
check(identical(again$folds, m$folds) && again$a == m$a, "the same seed gives the same folds")

m <- quiet(svm_train(x, y, folds = 10L, seed = 3L))
e <- svm(x, factor(y), kernel = "radial", gamma = 0.25, scale = FALSE, cross = 10)
check(abs(m$a - e$tot.accuracy) <= 4 && m$b == -1, "10-fold accuracy near LIBSVM's")
m <- quiet(svm_train(x, y, folds = 5L, seed = 3L, probability = TRUE))
check(m$a > 90, "cross-validation with probability outputs")

# Regression: the overall figure is the error over all out-of-fold values.
m <- quiet(svm_train(xr, yr, type = 3L, folds = 4L, seed = 2L))
check(abs(m$a - mean(m$folds)) < 1e-9 && m$b > 0.5 && m$b <= 1, "regression cross-validation figures")
e <- svm(xr, yr, type = "eps-regression", kernel = "radial", gamma = 0.25, scale = FALSE, cross = 4)
check(abs(m$a / e$tot.MSE - 1) < 0.3, "regression cross-validation error near LIBSVM's")

check_error(quiet(svm_train(x[1:2, ], c(1L, 2L), folds = 3L)),
            "The number of folds must not exceed the number of rows.", "more folds than rows")
finish()
