# Wrappers of the SVM entry points for the SVM test scripts: R matrices in,
# named lists out, the same argument layout as the R package uses.

# The value of expr without what it prints.
quiet <- function(expr) { invisible(capture.output(value <- expr)); value }
# a within rel of b, relative to b's largest magnitude (at least 1).
close_to <- function(a, b, rel) all(abs(a - b) <= rel * pmax(1, max(abs(b))))

svm_train <- function(x, y, type = 0L, kernel = 2L, degree = 3L, gamma = 0.25, coef0 = 0,
                      cost = 1, nu = 0.5, weight_labels = integer(0), weights = double(0),
                      eps = 1e-3, epsilon = 0.1, seed = 1L, folds = 0L, probability = FALSE,
                      cache = 40L, shrinking = TRUE, max_iter = 0L, sparse = FALSE, naok = FALSE) {
  n <- nrow(x); p <- ncol(x)
  k <- max(2L, length(unique(y)))
  csr <- if (sparse) to_csr(x) else list(values = as.double(t(x)), col = integer(1), ptr = integer(1))
  r <- .C("vexSvmTrain", csr$values, as.double(y), as.integer(p), as.integer(n), as.integer(sparse),
          csr$col, csr$ptr, as.integer(type), as.integer(kernel), as.integer(degree), as.double(gamma),
          as.double(coef0), as.double(cost), as.double(nu), as.integer(weight_labels),
          as.double(weights), as.integer(length(weights)), as.double(eps), as.double(epsilon),
          as.integer(seed), as.integer(max_iter), as.integer(cache), as.integer(shrinking),
          as.integer(folds), as.integer(probability),
          totalSV = integer(1), svIndex = integer(n), nrClass = integer(1), nSV = integer(k),
          labels = integer(k), rho = double(k * (k - 1) / 2), coefs = double(n * (k - 1)),
          sigma = double(1), probA = double(k * (k - 1) / 2), probB = double(k * (k - 1) / 2),
          foldResults = double(max(folds, 1L)), resultA = double(1), resultB = double(1), NAOK = naok)
  m <- r$totalSV
  kk <- r$nrClass
  list(totalSV = m, index = r$svIndex[seq_len(m)] + 1L, nrClass = kk, nSV = r$nSV[seq_len(kk)],
       labels = r$labels[seq_len(kk)], rho = r$rho[seq_len(kk * (kk - 1) / 2)],
       coefs = r$coefs[seq_len(m * (kk - 1))], sigma = r$sigma,
       probA = r$probA[seq_len(kk * (kk - 1) / 2)], probB = r$probB[seq_len(kk * (kk - 1) / 2)],
       folds = r$foldResults, a = r$resultA, b = r$resultB, sv = x[r$svIndex[seq_len(m)] + 1L, , drop = FALSE],
       type = type, kernel = kernel, degree = degree, gamma = gamma, coef0 = coef0, hasProbability = probability)
}

# Row-major CSR (0-based) of a dense matrix, zeros dropped.
to_csr <- function(x) {
  values <- double(0); col <- integer(0); ptr <- 0L
  for (i in seq_len(nrow(x))) {
    nz <- which(x[i, ] != 0)
    values <- c(values, x[i, nz]); col <- c(col, nz - 1L); ptr <- c(ptr, length(values))
  }
  list(values = as.double(values), col = as.integer(col), ptr = as.integer(ptr))
}

# naok = TRUE lets NA and NaN reach the entry point (as NAOK = TRUE does).
svm_predict <- function(model, x, decision = FALSE, probability = FALSE, sparse = FALSE,
                        x_scale = c(0, 0), y_scale = c(0, 0), x_bounds = NULL, y_bound = c(0, 0), naok = FALSE) {
  n <- nrow(x); p <- ncol(x)
  k <- model$nrClass
  pairs <- k * (k - 1) / 2
  csr <- if (sparse) to_csr(x) else list(values = as.double(t(x)), col = integer(1), ptr = integer(1))
  sv <- if (sparse) to_csr(model$sv) else list(values = as.double(t(model$sv)), col = integer(1), ptr = integer(1))
  if (is.null(x_bounds)) x_bounds <- double(2 * p)
  r <- .C("vexSvmPredict", csr$values, as.integer(p), as.integer(n), as.integer(sparse), csr$col, csr$ptr,
          sv$values, as.integer(model$totalSV), as.integer(sparse), sv$col, sv$ptr, as.integer(k),
          as.integer(model$nSV), as.integer(model$labels), as.double(model$rho), as.double(model$coefs),
          as.integer(model$hasProbability), as.double(model$sigma), as.double(model$probA),
          as.double(model$probB), as.double(x_scale), as.double(y_scale), as.double(x_bounds),
          as.double(y_bound), as.integer(model$type), as.integer(model$kernel), as.integer(model$degree),
          as.double(model$gamma), as.double(model$coef0), as.integer(decision), as.integer(probability),
          predictions = double(n), decisions = double(n * pairs),
          probabilities = double(if (probability) n * k else 0), NAOK = naok)
  list(predictions = r$predictions,
       decisions = matrix(r$decisions, nrow = n, byrow = TRUE),
       probabilities = if (probability) matrix(r$probabilities, nrow = n, byrow = TRUE) else NULL)
}

# stored: the support vectors as compressed rows that store every value,
# zeros included.
svm_save <- function(model, path, features, x_scale = c(0, 0), y_scale = c(0, 0), x_bounds = NULL,
                     y_bound = c(0, 0), naok = FALSE, stored = FALSE) {
  if (is.null(x_bounds)) x_bounds <- double(2 * features)
  m <- model$totalSV
  col <- if (stored) rep(seq_len(features) - 1L, m) else integer(1)
  ptr <- if (stored) as.integer(seq(0, by = features, length.out = m + 1)) else integer(1)
  invisible(.C("vexSvmSave", as.double(t(model$sv)), as.integer(features), as.integer(m), as.integer(stored),
               col, ptr, as.integer(model$nrClass), as.integer(model$nSV),
               as.integer(model$labels), as.double(model$rho), as.double(model$coefs),
               as.integer(model$hasProbability), as.double(model$sigma), as.double(model$probA),
               as.double(model$probB), as.double(x_scale), as.double(y_scale), as.double(x_bounds),
               as.double(y_bound), as.integer(model$type), as.integer(model$kernel),
               as.integer(model$degree), as.double(model$gamma), as.double(model$coef0), path, NAOK = naok))
}

# A data file through the two reading passes, as R arrays.
svm_read <- function(path, sparse = FALSE) {
  s <- .C("vexSvmPreloadData", rows = integer(1), features = integer(1), nnz = integer(1),
          as.integer(sparse), path)
  r <- .C("vexSvmLoadData", s$rows, s$features, s$nnz, x = double(s$nnz), y = double(s$rows),
          colIdx = integer(if (sparse) s$nnz else 1), rowPtr = integer(if (sparse) s$rows + 1 else 1),
          as.integer(sparse), path)
  x <- if (sparse) {
    m <- matrix(0, s$rows, s$features)
    for (i in seq_len(s$rows)) {
      e <- if (r$rowPtr[i + 1] > r$rowPtr[i]) (r$rowPtr[i] + 1):r$rowPtr[i + 1] else integer(0)
      m[i, r$colIdx[e] + 1] <- r$x[e]
    }
    m
  } else matrix(r$x, s$rows, s$features, byrow = TRUE)
  list(x = x, y = r$y, rows = s$rows, features = s$features, nnz = s$nnz)
}
