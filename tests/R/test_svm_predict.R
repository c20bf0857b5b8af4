# Prediction from models trained by LIBSVM (e1071): the same support vectors,
# coefficients and rho through our predictor must give LIBSVM's decision
# values to rounding, for every kernel, multi-class (several batches of rows,
# more pairs than one block of threads) and regression.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
source(file.path(Sys.getenv("VEX_R_TESTS"), "svm_helper.R"))
invisible(load_vexdplus())
suppressPackageStartupMessages(library(e1071))


# Our model list of an e1071 model; classes appear in ascending order in the
# data, so LIBSVM's class order is ours.
as_ours <- function(e, type, kernel, gamma, coef0, labels) {
  k <- if (type >= 3) 2L else length(labels)
  list(totalSV = e$tot.nSV, sv = e$SV, nrClass = k, nSV = if (type >= 3) c(e$tot.nSV, 0L) else e$nSV,
       labels = if (type >= 3) c(0L, 0L) else labels, rho = e$rho, coefs = as.vector(t(e$coefs)), sigma = 0,
       probA = double(k * (k - 1) / 2), probB = double(k * (k - 1) / 2), type = type, kernel = kernel,
       degree = 3L, gamma = gamma, coef0 = coef0, hasProbability = FALSE)
}

set.seed(11)
n <- 700
classes <- 9L
centres <- matrix(rnorm(classes * 5, sd = 2), classes, 5)
y <- sort(rep_len(seq_len(classes), n))
x <- centres[y, ] + matrix(rnorm(n * 5), n, 5)
xr <- matrix(runif(600, -1, 1), 200, 3)
yr <- sin(2 * xr[, 1]) + xr[, 2]^2 - xr[, 3]
kernels <- list(list(code = 0L, name = "linear", gamma = 0.1, coef0 = 0),
                list(code = 1L, name = "polynomial", gamma = 0.1, coef0 = 1),
                list(code = 2L, name = "radial", gamma = 0.3, coef0 = 0),
                list(code = 3L, name = "sigmoid", gamma = 0.02, coef0 = 0.5))
for (k in kernels) {
  e <- svm(x, factor(y), kernel = k$name, gamma = k$gamma, coef0 = k$coef0, degree = 3, cost = 2, scale = FALSE)
  theirs <- predict(e, x, decision.values = TRUE)
  mine <- quiet(svm_predict(as_ours(e, 0L, k$code, k$gamma, k$coef0, seq_len(classes)), x, decision = TRUE))
  check(close_to(mine$decisions, attr(theirs, "decision.values"), 1e-10), paste(k$name, "multi-class decision values"))
  check_equal(mine$predictions, as.numeric(as.character(theirs)), paste(k$name, "multi-class labels"))
  binary <- y <= 2
  e <- svm(x[binary, ], factor(y[binary]), kernel = k$name, gamma = k$gamma, coef0 = k$coef0, scale = FALSE)
  mine <- quiet(svm_predict(as_ours(e, 0L, k$code, k$gamma, k$coef0, 1:2), x, decision = TRUE))
  check(close_to(mine$decisions, attr(predict(e, x, decision.values = TRUE), "decision.values"), 1e-10),
        paste(k$name, "binary decision values"))
  e <- svm(xr, yr, type = "eps-regression", kernel = k$name, gamma = k$gamma, coef0 = k$coef0, scale = FALSE)
  mine <- quiet(svm_predict(as_ours(e, 3L, k$code, k$gamma, k$coef0, integer(0)), xr))
  check(close_to(mine$predictions, as.numeric(predict(e, xr)), 1e-10), paste(k$name, "regression values"))
}

finish()
