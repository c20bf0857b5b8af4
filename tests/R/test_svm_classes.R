# Many classes through .C: 120 classes of 2 rows (7,140 class pairs).
# Prediction hands the decision values of so many pairs to its handlers a
# chunk of samples at a time (the program's test checks the labels of 400
# classes against svm-predict): labels, decision values and probabilities
# of many rows at once equal those of the rows predicted a few at a time
# (below one chunk), and cross-validation predicts its folds the same way.
# The values agree to rounding, not to the bit: the inner products of dense
# rows come from the BLAS, whose last bit depends on how many rows share a
# call (a row alone against the same row among 16: 9e-14).
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
source(file.path(Sys.getenv("VEX_R_TESTS"), "svm_helper.R"))
invisible(load_vexdplus())

set.seed(12)
k <- 120
y <- rep(seq_len(k), each = 2)
x <- cbind((y - 1) %% 12, (y - 1) %/% 12) / 12 + matrix(runif(4 * k, 0, 0.01), ncol = 2)
m <- quiet(svm_train(x, y, gamma = 200))
check(mean(quiet(svm_predict(m, x))$predictions == y) > 0.95, "120 classes: the training rows' labels")

# Every row three times over, shuffled: 720 predictions, 40 chunks of 18.
rows <- sample(rep(seq_len(2 * k), 3))
m$hasProbability <- TRUE
m$probA <- rep(-3, length(m$rho))
m$probB <- rep(0.1, length(m$rho))
all <- quiet(svm_predict(m, x[rows, ], decision = TRUE, probability = TRUE))
pieces <- lapply(split(rows, ceiling(seq_along(rows) / 16)),
                 function(r) quiet(svm_predict(m, x[r, , drop = FALSE], decision = TRUE, probability = TRUE)))
check_equal(all$predictions, unlist(lapply(pieces, `[[`, "predictions"), use.names = FALSE),
            "labels: all rows at once as 16 at a time")
check_equal(all$decisions, do.call(rbind, lapply(pieces, `[[`, "decisions")),
            "decision values: all rows at once as 16 at a time", tolerance = 1e-12)
check_equal(all$probabilities, do.call(rbind, lapply(pieces, `[[`, "probabilities")),
            "probabilities: all rows at once as 16 at a time", tolerance = 1e-12)
check_equal(all$predictions, as.numeric(y[rows]), "labels of the rows by probability")

finish()
