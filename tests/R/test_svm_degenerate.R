# SVM training through .C on data that leave the solvers little to work
# with: rows that all look alike to the kernel, nu values feasible for the
# data but not for the folds of the probability fit, solutions without
# support vectors, and input that no finite model comes from. Each trains as
# e1071 and svm-train do, or fails with a message that names the cause.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
source(file.path(Sys.getenv("VEX_R_TESTS"), "svm_helper.R"))
invisible(load_vexdplus())
suppressPackageStartupMessages({
  library(e1071)
  library(MASS)
})

failure <- function(expr) tryCatch({ quiet(expr); "" }, error = function(e) conditionMessage(e))

# --- nu-classification on rows that all look alike to the kernel (all zero,
# or values whose products underflow to 0): there is no margin (r = 0). The
# model is finite, its decision values are 0, and every row gets the second
# label, as svm-predict answers for the model svm-train writes (its rho is
# NaN there; e1071 fails on it).
alike <- list(list(x = matrix(0, 6, 2), kernel = 2L, what = "all-zero rows, radial"),
              list(x = matrix(1e-300, 6, 2), kernel = 0L, what = "rows of 1e-300, linear"),
              list(x = matrix(1e-300, 6, 2), kernel = 2L, what = "rows of 1e-300, radial"))
for (case in alike) {
  y <- c(1, 1, 2, 2, 1, 2)
  m <- quiet(svm_train(case$x, y, type = 1L, kernel = case$kernel))
  check(all(is.finite(c(m$rho, m$coefs))), paste("nu-classification on", case$what, "gives a finite model"))
  p <- quiet(svm_predict(m, case$x, decision = TRUE))
  check(all(p$decisions == 0) && all(p$predictions == 2), paste("nu-classification on", case$what, "predicts label 2"))
}

# --- nu-classification with probabilities on MASS::fgl (6 classes, scaled):
# nu 0.15 and 0.2 are feasible for every pair of classes of the data, while
# folds of the probability fit may not be; e1071 trains for every seed, and
# so must we, with probabilities that sum to 1 and labels that agree with
# e1071's on nearly every row. A nu that some pair of the data cannot meet
# is refused as e1071 refuses it ("specified nu is infeasible!"), naming
# the pair.
fx <- scale(as.matrix(fgl[, 1:9]))
fy <- as.integer(fgl$type)
for (nu in c(0.15, 0.2)) for (seed in 1:5) {
  label <- sprintf("fgl nu = %g seed %d with probabilities", nu, seed)
  m <- tryCatch(quiet(svm_train(fx, fy, type = 1L, nu = nu, gamma = 0.15, probability = TRUE, seed = seed)),
                error = function(e) conditionMessage(e))
  if (!check(is.list(m), paste(label, "trains"))) next
  p <- quiet(svm_predict(m, fx, probability = TRUE))
  set.seed(seed)
  e <- svm(fx, factor(fy), type = "nu-classification", nu = nu, gamma = 0.15, probability = TRUE, scale = FALSE)
  check(all(abs(rowSums(p$probabilities) - 1) < 1e-6), paste(label, "probabilities sum to 1"))
  check(mean(quiet(svm_predict(m, fx))$predictions == as.integer(as.character(predict(e, fx)))) > 0.97,
        paste(label, "labels agree with e1071"))
}
check_error(quiet(svm_train(fx, fy, type = 1L, nu = 0.5, gamma = 0.15)),
            paste("Error: there is no feasible solution for the nu value: labels 1 and 3 have 70 and 17 rows,",
                  "and nu x (70 + 17) / 2 = 21.75 exceeds 17."), "an infeasible nu is refused, naming the pair")
check_error(quiet(svm_train(fx, fy, type = 1L, nu = 0.5, gamma = 0.15, folds = 3L)),
            paste("Error: there is no feasible solution for the nu value: labels 1 and 3 have 70 and 17 rows,",
                  "and nu x (70 + 17) / 2 = 21.75 exceeds 17."), "an infeasible nu is refused before cross-validation")

# --- every class weight 0: no multiplier can leave 0, so there is no
# support vector. svm-train writes a model without any that decides by -rho
# alone (every iris row gets label 3); ours keeps row 1 with coefficient 0
# and decides the same.
x <- as.matrix(iris[, 1:4])
y <- as.integer(iris$Species)
m <- quiet(svm_train(x, y, weight_labels = 1:3, weights = c(0, 0, 0)))
check(m$totalSV == 1 && all(m$coefs == 0) && all(m$rho == 0), "weights 0: row 1 kept with coefficient 0")
check(all(quiet(svm_predict(m, x))$predictions == 3), "weights 0: every row gets label 3 as with svm-train")
m <- quiet(svm_train(x[51:150, ], y[51:150], weight_labels = 2:3, weights = c(0, 0)))
check(m$totalSV == 1 && all(m$coefs == 0), "weights 0 on two classes: row 1 kept with coefficient 0")
m <- quiet(svm_train(x, y, eps = 1e300))
check(m$totalSV == 1 && all(is.finite(m$rho)), "a tolerance met before the first step: a model without support")

# --- cross-validation with probabilities on a two-label set whose folds
# can hold one label only (5 rows, one of label 1, 5 folds): every fold is
# trained and predicted as the program does; training the whole set first
# leaves the folds as given.
x5 <- cbind(1:5, c(0, 1, 0, 1, 3))
for (seed in 1:3) {
  r <- failure(svm_train(x5, c(1, 2, 2, 2, 2), folds = 5L, probability = TRUE, seed = seed))
  check_equal(r, "", sprintf("5 rows, 5 folds, probabilities, seed %d", seed))
}

# --- Unscaled data with repeated values, where a pair's curvature is 0 (as
# good as 0 for the linear kernel) and gives way to 1e-12: the step is of
# order 1e11, clipped to the box. The multipliers keep the equality
# constraint all the same: a regression's coefficients and a two-class
# model's sum to 0 (R's sum adds in long double), and a nu regression's
# magnitudes to C nu l, its second constraint.
drift <- list(
  list(what = "faithful, nu regression, radial", x = faithful["waiting"], y = faithful$eruptions, type = 4L,
       kernel = 2L, gamma = 1, cost = 1),
  list(what = "faithful, epsilon regression, linear", x = faithful["waiting"], y = faithful$eruptions, type = 3L,
       kernel = 0L, gamma = 1, cost = 1),
  list(what = "stackloss, epsilon regression, linear", x = stackloss[1:3], y = stackloss$stack.loss, type = 3L,
       kernel = 0L, gamma = 1 / 3, cost = 1),
  list(what = "faithful above 3 minutes, radial, cost 100", x = faithful["waiting"],
       y = ifelse(faithful$eruptions > 3, 1, 2), type = 0L, kernel = 2L, gamma = 1, cost = 100),
  list(what = "mtcars am from cyl, gear, carb, polynomial, cost 100", x = mtcars[c("cyl", "gear", "carb")],
       y = mtcars$am, type = 0L, kernel = 1L, gamma = 1 / 3, cost = 100))
for (case in drift) {
  m <- quiet(svm_train(as.matrix(case$x), case$y, type = case$type, kernel = case$kernel, gamma = case$gamma,
                       cost = case$cost))
  check(abs(sum(m$coefs)) <= 1e-13 * sum(abs(m$coefs)),
        sprintf("%s: coefficients sum to 0 (%.3g of %.6g)", case$what, sum(m$coefs), sum(abs(m$coefs))))
  if (case$type == 4L) {
    check(abs(sum(abs(m$coefs)) - case$cost * 0.5 * nrow(case$x)) <= 1e-12 * sum(abs(m$coefs)),
          paste(case$what, ": magnitudes sum to C nu l"))
  }
}

# --- NaN samples: the probabilities of a row whose decision values are not
# finite cannot be estimated; the message names the row. A NaN training
# value names its row too.
m <- quiet(svm_train(x, y, probability = TRUE))
xn <- x[1:3, ]
xn[2, 3] <- NaN
r <- failure(.C("vexSvmPredict", as.double(t(xn)), 4L, 3L, 0L, integer(1), integer(1), as.double(t(m$sv)),
                as.integer(m$totalSV), 0L, integer(1), integer(1), 3L, as.integer(m$nSV), as.integer(m$labels),
                m$rho, m$coefs, 1L, 0, m$probA, m$probB, double(2), double(2), double(8), double(2), 0L, 2L, 3L,
                0.25, 0, 0L, 1L, predictions = double(3), decisions = double(9), probabilities = double(9),
                NAOK = TRUE))
check_equal(r, paste("The decision values of sample 2 are not finite (a NaN or infinite sample value?): its",
                     "class probabilities cannot be estimated."), "NaN sample with probabilities")
r <- failure(.C("vexSvmTrain", as.double(t(xn)), c(1, 2, 2), 4L, 3L, 0L, integer(1), integer(1), 0L, 2L, 3L, 0.25,
                0, 1, 0.5, integer(0), double(0), 0L, 1e-3, 0.1, 1L, 0L, 40L, 1L, 0L, 0L, totalSV = integer(1),
                svIndex = integer(3), nrClass = integer(1), nSV = integer(2), labels = integer(2), rho = double(1),
                coefs = double(3), sigma = double(1), probA = double(1), probB = double(1), foldResults = double(1),
                resultA = double(1), resultB = double(1), NAOK = TRUE))
check_equal(r, paste("Failed to optimize the svm: row 2 of the training data holds a value that is not a number",
                     "or too large to square in double precision (above about 1e154); scale the data."),
            "NaN training value")

# --- a regression whose predictions are all alike (every label within the
# tube): evaluated on its training rows (folds = 1), the squared
# correlation is 0 / 0, NaN, rather than a residue of rounding (5.3e-20),
# and the error is the mean squared error.
set.seed(4)
xc <- matrix(rnorm(100), 50, 2)
yc <- 2 + runif(50, -0.1, 0.1)
m <- quiet(svm_train(xc, yc, type = 3L, epsilon = 0.5, folds = 1L))
p <- quiet(svm_predict(m, xc))$predictions
check(all(p == p[1]) && is.nan(m$b) && isTRUE(all.equal(m$a, mean((p - yc)^2))) && m$folds == m$a,
      "constant predictions: squared correlation NaN, the mean squared error")

finish()
