# SVM training and prediction through .C against LIBSVM (e1071, scale =
# FALSE, same parameters): all five types with all four kernels, label
# order, class weights, degenerate label sets, and refused input.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
source(file.path(Sys.getenv("VEX_R_TESTS"), "svm_helper.R"))
invisible(load_vexdplus())
suppressPackageStartupMessages(library(e1071))


x <- as.matrix(iris[, 1:4]); y <- as.integer(iris$Species)
set.seed(7)
xr <- matrix(runif(360, -1, 1), 120, 3)
yr <- sin(2 * xr[, 1]) + xr[, 2]^2 - xr[, 3] + rnorm(120, sd = 0.1)
kernels <- list(list(code = 0L, name = "linear", gamma = 0.25, coef0 = 0),
                list(code = 1L, name = "polynomial", gamma = 0.25, coef0 = 1),
                list(code = 2L, name = "radial", gamma = 0.25, coef0 = 0),
                list(code = 3L, name = "sigmoid", gamma = 0.05, coef0 = 0))
types <- c("C-classification", "nu-classification", "one-classification", "eps-regression", "nu-regression")

for (type in 0:4) for (k in kernels) {
  data <- if (type <= 1) list(x = x, y = y) else if (type == 2) list(x = x[1:50, ], y = rep(1, 50)) else list(x = xr, y = yr)
  label <- sprintf("%s/%s", types[type + 1], k$name)
  m <- quiet(svm_train(data$x, data$y, type = type, kernel = k$code, gamma = k$gamma, coef0 = k$coef0))
  e <- svm(data$x, if (type <= 1) factor(data$y) else data$y, type = types[type + 1], kernel = k$name,
           gamma = k$gamma, coef0 = k$coef0, degree = 3, nu = 0.5, cost = 1, scale = FALSE)
  mine <- quiet(svm_predict(m, data$x, decision = TRUE))
  theirs <- predict(e, data$x, decision.values = TRUE)
  check(abs(m$totalSV - e$tot.nSV) <= 2, paste(label, "support-vector count"))
  check(close_to(m$rho, e$rho, 2e-3), paste(label, "rho"))
  if (type >= 3) {
    check(close_to(mine$predictions, as.numeric(theirs), 2e-3), paste(label, "regression values"))
    check_equal(m$nrClass, 2L, paste(label, "nrClass of a regression"))
  } else {
    check(close_to(mine$decisions, attr(theirs, "decision.values"), 2e-3), paste(label, "decision values"))
    truth <- if (type == 2) ifelse(as.logical(theirs), 1, -1) else as.integer(as.character(theirs))
    check(sum(mine$predictions != truth) <= 1, paste(label, "predicted labels"))
  }
  if (type <= 1) check(all(abs(m$nSV - e$nSV) <= 2), paste(label, "class sizes"))
}

# Labels are ascending whatever their order in the data: LIBSVM lists 5
# first here, so its decision values are the negated ones.
idx <- c(101:150, 51:100)
y52 <- ifelse(y[idx] == 3, 5L, 2L)
m <- quiet(svm_train(x[idx, ], y52, kernel = 2L))
e <- svm(x[idx, ], factor(y52, levels = c(5, 2)), kernel = "radial", gamma = 0.25, scale = FALSE)
check_equal(m$labels, c(2L, 5L), "binary labels ascending")
check(close_to(quiet(svm_predict(m, x[idx, ], decision = TRUE))$decisions,
               -attr(predict(e, x[idx, ], decision.values = TRUE), "decision.values"), 2e-3),
      "binary decision values follow the ascending label order")

# Sparse samples train the same model as dense ones.
xs <- x; xs[xs < 1.5] <- 0
dense <- quiet(svm_train(xs, y, kernel = 2L))
sparse <- quiet(svm_train(xs, y, kernel = 2L, sparse = TRUE))
check_equal(sparse$index, dense$index, "sparse training: same support vectors")
check(close_to(sparse$rho, dense$rho, 2e-3), "sparse training: same rho")
check_equal(quiet(svm_predict(sparse, xs, sparse = TRUE))$predictions,
            quiet(svm_predict(dense, xs))$predictions, "sparse prediction equals dense")

# Class weights scale C per label; a label listed twice keeps its first weight.
e <- svm(x, factor(y), kernel = "linear", cost = 2, class.weights = c("1" = 0.5, "3" = 3), scale = FALSE)
m <- quiet(svm_train(x, y, kernel = 0L, cost = 2, weight_labels = c(1L, 3L, 1L), weights = c(0.5, 3, 9)))
check(close_to(m$rho, e$rho, 2e-3) && abs(m$totalSV - e$tot.nSV) <= 2, "class weights as LIBSVM")

# One label: no solve; the model always answers it.
m <- quiet(svm_train(x[1:10, ], rep(7L, 10)))
check(identical(m$labels, c(7L, -7L)) && identical(m$nSV, c(1L, 0L)) && m$rho == -1 && m$index == 1L,
      "single-label model")
check(all(quiet(svm_predict(m, x[1:20, ]))$predictions == 7), "single-label model predicts its label")

# Regression labels all within epsilon (0.1) of one value: no support vector
# (the solve failed with "Unable to create support vectors."; e1071 cannot
# predict with such a model). The model keeps row 1 with coefficient 0 and
# predicts the middle of the feasible offsets, (min + max) / 2, as svm-train.
yc <- c(1, 1.05, 1.02, 1.04)
m <- quiet(svm_train(x[1:4, ], yc, type = 3L))
check(m$totalSV == 1L && m$coefs == 0 && close_to(quiet(svm_predict(m, x[1:8, ]))$predictions, rep(1.025, 8), 1e-9),
      "regression of labels within epsilon predicts a constant")

# A decision value of exactly 0 still decides (the pair's second label).
zero_model <- list(totalSV = 1L, sv = matrix(c(1, 0), 1), nrClass = 2L, nSV = c(1L, 0L), labels = c(1L, 2L),
                   rho = 0, coefs = 1, sigma = 0, probA = 0, probB = 0, type = 0L, kernel = 0L, degree = 3L,
                   gamma = 1, coef0 = 0, hasProbability = FALSE)
check_equal(quiet(svm_predict(zero_model, matrix(c(0, 1, 1, 0), 2, byrow = TRUE)))$predictions, c(2, 1),
            "a zero decision value goes to the second label")

# Evaluation on the training data.
m <- quiet(svm_train(x, y, folds = 1L))
e <- svm(x, factor(y), kernel = "radial", gamma = 0.25, scale = FALSE)
check(abs(m$a - 100 * mean(fitted(e) == y)) <= 100 / 150 + 1e-9 && m$b == -1 && m$folds[1] == m$a,
      "folds = 1 evaluates on the training data")

# maxIterations 0 ends a solve at max(10,000,000, 100 l) steps, with a
# warning, where it would creep towards eps for hours: USArrests with a
# timestamp column (about 1.6e9 beside values of tens).
stamped <- cbind(as.matrix(USArrests[-4]), 1.6e9 + 86400 * seq_len(50))
said <- capture.output(m <- svm_train(stamped, ifelse(USArrests$UrbanPop > 65, 1, 2), type = 1L, kernel = 0L))
check(any(startsWith(said, "WARNING: reaching max number of iterations (10000000) before the solver converged;")) &&
      m$totalSV > 0, "maxIterations 0 stops at the default limit with a warning")

# Refused input: clear errors before any work, R stays alive.
bad_train <- function(...) quiet(svm_train(x, y, ...))
check_error(.C("vexSvmTrain", as.double(x), as.double(y), 4L, -1L, 0L, 0L, 0L, 0L, 2L, 3L, 0.25, 0, 1, 0.5,
               integer(0), double(0), 0L, 1e-3, 0.1, 1L, 0L, 40L, 1L, 0L, 0L, integer(1), integer(150),
               integer(1), integer(3), integer(3), double(3), double(300), double(1), double(3), double(3),
               double(1), double(1), double(1)),
            "Invalid positive integral rows parameter", "negative row count")
check_error(bad_train(cache = -1L), "Invalid non-negative integral cacheSize parameter", "negative cache size")
check_error(bad_train(folds = -2L), "Invalid non-negative integral folds parameter", "negative folds")
check_error(bad_train(folds = 151L), "The number of folds must not exceed the number of rows.", "too many folds")
check_error(bad_train(max_iter = -1L), "Invalid non-negative integral maxIterations parameter", "negative iterations")
check_error(quiet(svm_train(x, y + 0.5)), "Only integer values are supported for classification.", "fractional labels")
# Labels passed as integers or a factor, without as.double, reach the entry
# point two to a double: it names the first label that such a pair makes,
# which is what R itself reads of the two integers as one double, and says
# what to pass.
train_labels_as_given <- function(labels) {
  .C("vexSvmTrain", as.double(t(x)), labels, 4L, 150L, 0L, 0L, 0L, 0L, 2L, 3L, 0.25, 0, 1, 0.5, integer(0), double(0),
     0L, 1e-3, 0.1, 1L, 0L, 40L, 1L, 0L, 0L, integer(1), integer(150), integer(1), integer(3), integer(3), double(3),
     double(300), double(1), double(3), double(3), double(1), double(1), double(1))
}
read_as_double <- function(ints, row) readBin(writeBin(ints[2 * row - 1:0], raw()), "double")
only_integers <- "Only integer values are supported for classification. The label"
read_so <- "the labels are read as doubles, and integer or factor labels read so"
for (labels in list(as.integer(y)[c(150, 1:149)], factor(y), as.integer(y > 1))) {
  row <- if (labels[1] == 0) 26 else 1   # rows of two zeros read as 0
  got <- tryCatch({ train_labels_as_given(labels); "" }, error = conditionMessage)
  value <- as.numeric(sub(paste0("^", only_integers, " (\\S+) of row .*"), "\\1", got))
  check(identical(got, sprintf("%s %s of row %d is a subnormal number: %s become such numbers; pass as.double(y).",
                               only_integers, sub(".*The label (\\S+) of row.*", "\\1", got), row, read_so)) &&
          identical(value, read_as_double(as.integer(labels), row)),
        paste("labels of class", class(labels), "read as doubles name the first one, at row", row))
}
check_error(train_labels_as_given(ifelse(y == 1, -1L, 1L)),
            sprintf("Only integer values are supported for classification. The label of row 1 is NaN: %s can become NaN; pass as.double(y).",
                    read_so),
            "integer labels -1 read as doubles are NaN")
check_error(quiet(svm_train(x, c(1e10, y[-1]))),
            "The classification label 10000000000 of row 1 is outside the range of 32-bit integers (-2147483648 to 2147483647).",
            "label beyond int")
# Labels come back in an R integer vector, where -2^31 is NA: refused; the
# ends of the range that R holds come back as themselves.
check_error(quiet(svm_train(x, c(-2147483648, y[-1]))),
            "The label -2147483648 of row 1 is R's integer NA: classification labels must lie between -2147483647 and 2147483647.",
            "label -2^31, R's NA")
ends <- quiet(svm_train(x, c(-2147483647, 2147483647)[(y > 1) + 1]))
check(identical(ends$labels, c(-2147483647L, 2147483647L)) && !anyNA(ends$labels),
      "labels at the ends of R's integer range")
check_error(quiet(svm_train(x[1:50, ], rep(1, 50), type = 2L, probability = TRUE)),
            "Probability output for one-class SVM is not supported.", "one-class probability")
check_error(bad_train(type = 7L), "Unsupported SVM type", "unknown SVM type")
# Infinite kernel values end the solve with an error (they once crashed R).
for (a in list(list(type = 0L), list(type = 3L), list(type = 4L), list(type = 0L, folds = 3L),
               list(type = 0L, sparse = TRUE))) {
  check_error(do.call(bad_train, c(a, kernel = 1L, degree = 400L)),
              paste("Failed to optimize the svm: the kernel value of row 1 of the training data with itself",
                    "overflows double precision; gamma, coef0 or degree is too large for these data."),
              paste("overflowing kernel,", paste(names(a), a, collapse = ", ")))
}
# Regression labels that the solver cannot use are named with their row:
# those that are not numbers (NA reaches the library with NAOK) and those
# too large for its arithmetic (svm-train makes of them a model of rho -inf).
huge <- "Failed to optimize the svm: the regression label 1.7e+308 of row 2 is too large for double precision arithmetic; scale the labels."
for (a in list(list(NA, "The regression label nan of row 2 is not a finite number."),
               list(Inf, "The regression label inf of row 2 is not a finite number."),
               list(-Inf, "The regression label -inf of row 2 is not a finite number."), list(1.7e308, huge))) {
  for (o in list(list(type = 3L), list(type = 4L), list(type = 3L, folds = 3L))) {
    check_error(do.call(svm_train, c(list(x, replace(x[, 1], 2, a[[1]]), naok = TRUE), o)), a[[2]],
                paste("regression label", a[[1]], paste(names(o), o, collapse = ", ")))
  }
}
good <- quiet(svm_train(x, y))
check_error(quiet(svm_predict(good, x, probability = TRUE)), "The model does not contain probability parameters.",
            "probabilities from a model without them")
check_error(quiet(svm_predict(modifyList(good, list(nSV = good$nSV + 1L)), x)),
            sprintf("Invalid SVM model: its class sizes (NrSV) add up to %d, not to its %d support vectors.",
                    good$totalSV + 3L, good$totalSV), "class sizes not summing to the count")
check_error(quiet(svm_predict(modifyList(good, list(labels = c(2L, 1L, 3L))), x)),
            "Invalid SVM model: the labels of its 3 classes are not in ascending order.", "labels out of order")
check_error(quiet(svm_predict(modifyList(good, list(nrClass = 1L)), x)),
            "An SVM classification model needs at least 2 classes.", "one class in a classification model")
check_error(quiet(svm_predict(modifyList(good, list(totalSV = 0L)), x)),
            "Invalid positive integral totalSV parameter", "no support vectors")
check(nrow(iris) == 150, "R survives refused input")

# A cache size of 0 is the smallest cache (16 rows), not an error: the same
# model as with a cache that holds every row.
small <- quiet(svm_train(x, y, cache = 0L))
check(identical(small$index, good$index) && close_to(small$rho, good$rho, 1e-9) &&
        close_to(small$coefs, good$coefs, 1e-9), "cache size 0 trains the same model")

# Outside a verbose session training prints nothing, whatever the type
# (the nu and one-class solvers' gradient marks included), with
# cross-validation and with probabilities; a verbose session shows the marks.
for (type in 0:4) for (args in list(list(), list(folds = 5L), list(probability = type != 2L))) {
  label <- paste("type", type, paste(names(args), unlist(args), collapse = " "))
  check_equal(printed(do.call(svm_train, c(list(x, y, type = type), args))), "",
              paste("a non-verbose training prints nothing:", label))
}
invisible(.C("beginSession", c(0x12L, 1L)))
check(grepl(".", printed(svm_train(x, y, type = 1L)), fixed = TRUE), "a verbose session prints the solver's marks")
invisible(.C("endSession", c(0x12L, 0L)))

# Zero rows to predict: nothing to do, and no error.
none <- quiet(svm_predict(good, x[0, , drop = FALSE], decision = TRUE))
check(length(none$predictions) == 0, "predicting zero rows does nothing")

finish()
