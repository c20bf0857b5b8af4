# Kendall correlation against stats::cor, stats::cor.test and pcaPP::cor.fk:
# tau-b and its test statistic with and without ties, one and two variable
# sets, several variable groups and observation blocks, gamma against a direct
# count, the five missing-value modes, infinities, and the rejected counts.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())
suppressPackageStartupMessages(library(pcaPP))

# Values rounded to single precision, so that the oracles see what the GPU sees.
to_float <- function(x) {
  y <- readBin(writeBin(as.vector(x), raw(), size = 4), "double", size = 4, n = length(x))
  dim(y) <- dim(x)
  y
}

# Self form: list(r, test) as matrices (test NULL without test values).
kself <- function(x, method = "kendall", use = "everything", with_test = TRUE, r_init = 0, t_init = 0) {
  x <- as.matrix(x)
  p <- ncol(x)
  if (with_test) {
    o <- .C("vexKendallCorTest", as.single(x), as.integer(p), as.integer(nrow(x)), method, use,
            r = as.single(rep(r_init, p * p)), t = as.single(rep(t_init, p * p)), NAOK = TRUE)
    list(r = matrix(o$r, p), test = matrix(o$t, p))
  } else {
    o <- .C("vexKendallCorrelation", as.single(x), as.integer(p), as.integer(nrow(x)), method, use,
            r = as.single(rep(r_init, p * p)), NAOK = TRUE)
    list(r = matrix(o$r, p), test = NULL)
  }
}

# Two-set form.
ktwo <- function(x, y, method = "kendall", use = "everything", with_test = TRUE) {
  x <- as.matrix(x)
  y <- as.matrix(y)
  nx <- ncol(x)
  ny <- ncol(y)
  if (with_test) {
    o <- .C("vexKendallCorTestEx", as.single(x), as.single(y), as.integer(nx), as.integer(ny), as.integer(nrow(x)),
            method, use, r = single(nx * ny), t = single(nx * ny), NAOK = TRUE)
    list(r = matrix(o$r, nx), test = matrix(o$t, nx))
  } else {
    o <- .C("vexKendallCorrelationEx", as.single(x), as.single(y), as.integer(nx), as.integer(ny),
            as.integer(nrow(x)), method, use, r = single(nx * ny), NAOK = TRUE)
    list(r = matrix(o$r, nx), test = NULL)
  }
}

# Gamma from a direct count of concordant and discordant pairs.
gamma_oracle <- function(a, b) {
  s <- sign(outer(a, a, "-")) * sign(outer(b, b, "-"))
  (sum(s > 0) - sum(s < 0)) / (sum(s > 0) + sum(s < 0))
}

# Relative agreement with identical NaN positions.
check_close <- function(actual, expected, tol, label) {
  actual <- as.vector(actual)
  expected <- as.vector(expected)
  same_na <- length(actual) == length(expected) && identical(is.na(actual), is.na(expected))
  ok <- same_na
  if (ok) {
    a <- actual[!is.na(expected)]
    e <- expected[!is.na(expected)]
    ok <- all(abs(a - e) <= tol * pmax(abs(e), 1e-3))
  }
  detail <- if (!ok) {
    if (!same_na) sprintf("NaN positions differ (%d vs %d)", sum(is.na(actual)), sum(is.na(expected)))
    else sprintf("largest difference %g", max(abs(actual - expected), na.rm = TRUE))
  }
  .vt_report(ok, label, detail)
}

# The statistic z of cor.test for every pair of columns of x and y.
z_oracle <- function(x, y) {
  outer(seq_len(ncol(x)), seq_len(ncol(y)), Vectorize(function(i, j)
    unname(cor.test(x[, i], y[, j], method = "kendall", exact = FALSE, continuity = FALSE)$statistic)))
}

set.seed(11)
# Continuous data (no ties) and coarse data (many ties), 7 variables (groups
# of 4 and 3).
smooth <- to_float(matrix(rnorm(90 * 7), 90, 7))
coarse <- to_float(matrix(round(rnorm(90 * 7) * 2) / 2, 90, 7))
coarse[, 5] <- rep(1:3, 30)
for (case in list(list("no ties", smooth), list("ties", coarse))) {
  x <- case[[2]]
  got <- kself(x)
  off <- row(got$r) != col(got$r)
  check_close(got$r, cor(x, method = "kendall"), 1e-5, paste("self tau-b,", case[[1]]))
  check_close(got$test[off], z_oracle(x, x)[off], 1e-4, paste("self statistic,", case[[1]]))
  check_close(diag(got$test), diag(z_oracle(x, x)), 1e-4, paste("self statistic on the diagonal,", case[[1]]))
  y <- x[, 7:1] + to_float(matrix(round(rnorm(90 * 7)), 90, 7))
  y <- y[, 1:5]
  two <- ktwo(x, y)
  check_close(two$r, cor(x, y, method = "kendall"), 1e-5, paste("two-set tau-b,", case[[1]]))
  check_close(two$test, z_oracle(x, y), 1e-4, paste("two-set statistic,", case[[1]]))
  check_equal(ktwo(x, y, with_test = FALSE)$r, two$r, paste("two-set without test,", case[[1]]))
}

# Without test values the self form's diagonal is exactly 1, even for a
# constant variable; with them it is computed (NaN for a constant one).
x <- cbind(smooth[1:20, 1], 5, coarse[1:20, 2])
check_equal(diag(kself(x, with_test = FALSE)$r), c(1, 1, 1), "diagonal without test values")
with_test <- kself(x)
check_close(diag(with_test$r), c(1, NaN, 1), 1e-6, "diagonal with test values")
check(all(is.nan(with_test$r[2, -2])), "a constant variable correlates as NaN")

# A constant variable has no tau-b and no statistic (cor.test gives NA for
# both), whether its partner has ties or not, also on its own diagonal and
# in the two-set form; gamma too has no value there.
constant <- cbind(rep(2, 12), rep(1:4, 3), c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8), 1:12)
cst <- kself(constant)
cst_z <- suppressWarnings(z_oracle(constant, constant))
check(all(is.nan(cst$r[1, ])) && all(is.nan(cst$test[1, ])) && all(is.nan(cst$test[, 1])),
      "a constant variable: NaN statistics, diagonal included")
check_close(cst$test[-1, -1][row(diag(3)) != col(diag(3))], cst_z[-1, -1][row(diag(3)) != col(diag(3))], 1e-4,
            "the other pairs' statistics stay")
check(all(is.na(cst_z[1, ])), "cor.test gives NA for a constant variable")
cst2 <- ktwo(constant[, 2:4], constant[, 1, drop = FALSE])
check(all(is.nan(cst2$r)) && all(is.nan(cst2$test)), "a constant variable, two-set form")
cstg <- kself(constant, method = "gamma")
check(all(is.nan(cstg$test[1, -1])) && all(cstg$test[-1, -1] == 0), "gamma: NaN statistic where the value is NaN")

# Several observation blocks (4100 = 4096 + 4 observations) with ties, 5
# variables (groups {0-3} and {4}) and a two-set form across the blocks; R's
# own O(n^2) cor and cor.test on a few pairs, cor.fk on all of them.
big <- to_float(matrix(round(rnorm(4100 * 7) * 20), 4100, 7))
got <- kself(big[, 1:5])
check_close(got$r, cor.fk(big[, 1:5]), 1e-5, "self tau-b, two blocks (cor.fk)")
check_close(got$r[c(1, 5), c(1, 5)], cor(big[, c(1, 5)], method = "kendall"), 1e-5,
            "self tau-b, two blocks (cor)")
check_close(c(got$test[1, 5], got$test[5, 1], got$test[2, 3]),
            c(z_oracle(big[, 1, drop = FALSE], big[, 5, drop = FALSE]),
              z_oracle(big[, 1, drop = FALSE], big[, 5, drop = FALSE]),
              z_oracle(big[, 2, drop = FALSE], big[, 3, drop = FALSE])), 1e-4,
            "self statistic, two blocks (cor.test)")
two <- ktwo(big[, 1:5], big[, 6:7])
check_close(two$r, cor.fk(big)[1:5, 6:7], 1e-5, "two-set tau-b, two blocks (cor.fk)")
check_close(two$test[5, 2], z_oracle(big[, 5, drop = FALSE], big[, 7, drop = FALSE]), 1e-4,
            "two-set statistic, two blocks (cor.test)")

# Many variables and few observations: 1030 variables make two batches of
# variable groups, 12 observations with ties; the two-set form with missing
# values against 9 variables; gamma and the statistic on pairs within and
# across the batches. And 1100 observations in one block, where each pair of
# variable groups is counted on its own.
wide <- to_float(matrix(round(rnorm(12 * 1030) * 2), 12, 1030))
ywide <- wide[, c(1030, 2, 517, 1025, 8, 9, 700, 4, 1)] + to_float(matrix(round(rnorm(12 * 9)), 12, 9))
ywide[3, 2] <- NaN
tall <- to_float(matrix(round(rnorm(1100 * 6) * 3), 1100, 6))
shapes <- list(list("1030 variables x 12 observations", wide, ywide, cbind(c(1, 5, 1029, 700, 3), c(1030, 6, 3, 1024, 3))),
               list("1100 observations", tall, tall[, 6:1], cbind(c(1, 2, 6, 3), c(6, 5, 1, 3))))
for (case in shapes) {
  x <- case[[2]]
  y <- case[[3]]
  picks <- case[[4]]
  got <- kself(x)
  off <- row(got$r) != col(got$r)
  check_close(got$r, cor(x, method = "kendall"), 1e-5, paste("self tau-b,", case[[1]]))
  check_close(got$test[picks], apply(picks, 1, function(ij) z_oracle(x[, ij[1], drop = FALSE], x[, ij[2], drop = FALSE])),
              1e-4, paste("self statistic,", case[[1]]))
  check_equal(kself(x, with_test = FALSE)$r[off], got$r[off], paste("self without test,", case[[1]]))
  two <- ktwo(x, y, use = "pairwise.complete.obs")
  check_close(two$r, cor(x, y, method = "kendall", use = "pairwise.complete.obs"), 1e-5,
              paste("two-set pairwise tau-b,", case[[1]]))
  g <- kself(x, method = "gamma", with_test = FALSE)$r
  check_close(g[picks], apply(picks, 1, function(ij) if (ij[1] == ij[2]) 1 else gamma_oracle(x[, ij[1]], x[, ij[2]])),
              1e-6, paste("self gamma,", case[[1]]))
}

# Five blocks: 20,000 observations, with and without ties.
large <- to_float(cbind(rnorm(20000), round(rnorm(20000) * 3), rnorm(20000)))
large[, 3] <- large[, 3] + large[, 1]
check_close(kself(large, with_test = FALSE)$r, cor.fk(large), 1e-5, "tau-b, n = 20000 (cor.fk)")

# Gamma against a direct count of concordant and discordant pairs.
tables <- to_float(cbind(c(1, 1, 2, 2, 3, 3, 3, 1, 2, 3, 1, 2), c(1, 2, 2, 3, 3, 3, 1, 1, 2, 2, 2, 3),
                         c(5, 4, 4, 3, 2, 2, 1, 5, 4, 4, 3, 1)))
g <- kself(tables, method = "gamma")
expected <- outer(1:3, 1:3, Vectorize(function(i, j) gamma_oracle(tables[, i], tables[, j])))
diag(expected) <- 1
check_close(g$r, expected, 1e-6, "gamma on small tables")
check(all(g$test == 0), "gamma has no test statistic")
check_close(kself(tables, method = "GaMmA", with_test = FALSE)$r, expected, 1e-6, "method name in any case")
check_close(ktwo(tables[, 1:2], tables[, 2:3], method = "gamma")$r, expected[1:2, 2:3], 1e-6, "two-set gamma")

# Worked examples.
ex <- kself(cbind(c(1, 2, 3), c(1, 3, 2)))
check_close(c(ex$r[1, 2], ex$test[1, 2]), c(1 / 3, 1 / sqrt(66 / 18)), 1e-5, "tau-b 1/3 and its statistic")
ex <- kself(cbind(c(1, 1, 2), c(1, 2, 3)))
check_close(c(ex$r[1, 2], ex$test[1, 2]), c(4 / sqrt(24), 2 / sqrt(48 / 18)), 1e-5, "tau-b with one tie")
ex <- kself(cbind(c(1, 2, NaN, 4), c(2, 1, 3, NaN)), use = "pairwise.complete.obs")
check(ex$r[1, 2] == -1 && is.nan(ex$test[1, 2]), "two usable observations: tau -1, statistic NaN")
ex <- kself(cbind(c(1, 2, NaN), c(NaN, 1, 2)), use = "pairwise.complete.obs")
check(is.nan(ex$r[1, 2]) && is.nan(ex$test[1, 2]), "one usable observation: NaN")

# Equal infinities are ties, as in R: |tau| stays within 1.
inf <- cbind(c(Inf, Inf, Inf, 1, 2, -Inf, -Inf, 3, Inf, 0), c(1, 2, 3, 4, 5, 6, 7, 8, 9, 10),
             c(-Inf, 2, -Inf, 2, Inf, 1, Inf, 3, 3, 0))
ex <- kself(inf)
check(all(abs(ex$r) <= 1), "|tau| <= 1 with infinities")
check_close(ex$r, cor(inf, method = "kendall"), 1e-5, "infinities as in cor")
check_close(ex$test[row(ex$test) != col(ex$test)], z_oracle(inf, inf)[row(ex$test) != col(ex$test)], 1e-4,
            "infinities as in cor.test")

# Missing values: the five usage modes against cor(use = ...).
set.seed(5)
holes <- to_float(matrix(round(rnorm(30 * 4) * 2), 30, 4))
holes[6, 3] <- NaN
off <- row(diag(4)) != col(diag(4))
for (use in c("everything", "complete.obs", "na.or.complete", "pairwise.complete.obs")) {
  got <- kself(holes, use = use)
  check_close(got$r[off], cor(holes, method = "kendall", use = use)[off], 1e-5, paste("self", use))
}
ev <- kself(holes, use = "everything")
check(all(is.nan(ev$test[3, ])) && all(is.nan(ev$test[, 3])), "everything: NaN row and column of test values")
complete <- holes[-6, ]
check_close(kself(holes, use = "complete.obs")$test[off], z_oracle(complete, complete)[off], 1e-4,
            "complete.obs drops observation 6 for every pair")
check_close(kself(holes, use = "COMPLETE.OBS")$r, kself(holes, use = "complete.obs")$r, 0, "usage in any case")
# Abbreviations read as cor() reads them (any case here); text that begins
# no mode name is refused rather than read as "everything", and so is a
# missing use (NA, which .C passes as the text "NA").
for (abbr in c("e", "all", "complete", "C", "na.or", "pairwise", "PAIRWISE.comp")) {
  mode <- if (abbr == "all") holes[, -3] else holes
  check_close(kself(mode, use = abbr)$r[off], cor(mode, method = "kendall", use = tolower(abbr))[off], 1e-5,
              paste("use abbreviated as", abbr))
}
for (bad in c("pairwise.obs", "complete.obs2", "everythin g", "", NA)) {
  check_error(kself(holes, use = bad),
              sprintf(paste("Invalid use \"%s\": it must be everything, all.obs, complete.obs, na.or.complete or",
                            "pairwise.complete.obs, or the beginning of one of them"), bad),
              paste("use refused:", deparse(bad)))
}
check_error(ktwo(holes, y = holes, use = "pairwise.obs"), pattern = "^Invalid use \"pairwise.obs\"",
            label = "use refused, two-set form")
pw <- kself(holes, use = "pairwise.complete.obs")
check_close(pw$test[off], z_oracle(holes, holes)[off], 1e-4, "pairwise statistic (cor.test drops per pair)")
check_close(pw$r[1, 2], cor(holes[, 1], holes[, 2], method = "kendall"), 1e-5,
            "pairwise keeps observation 6 where both are present")
check_error(kself(holes, use = "all.obs"), "missing observations in vexCor", "all.obs with a NaN")
check_close(kself(holes[, -3], use = "all.obs")$r, cor(holes[, -3], method = "kendall"), 1e-5, "all.obs complete")

# A variable against itself under each mode that takes missing values, in
# every form: the self form's value as cor() gives under "everything" (1,
# also for a variable holding an NA, constant or not) and as cor.test() on
# the observations the mode uses otherwise (NaN for a constant variable); the
# statistic as cor.test() on those observations, but NaN under "everything"
# for a variable holding an NA, as every other result involving it. The
# two-set form, given the same columns twice, is cor(x, x) throughout. Gamma
# has the same values on the diagonal, and 0 as its statistic where
# Kendall's has one.
set.seed(3)
selfish <- to_float(cbind(round(rnorm(25) * 2), rnorm(25), round(rnorm(25) * 2), rep(2, 25)))
selfish[4, 3] <- NaN
selfish[9, 4] <- NaN
diagonal_oracle <- function(x, use) {
  rows <- function(k) if (use %in% c("complete.obs", "na.or.complete")) complete.cases(x) else !is.na(x[, k])
  t(vapply(seq_len(ncol(x)), function(k) {
    if (use == "everything" && anyNA(x[, k])) return(c(cor(x, method = "kendall")[k, k], NA))
    ct <- suppressWarnings(cor.test(x[rows(k), k], x[rows(k), k], method = "kendall", exact = FALSE,
                                    continuity = FALSE))
    unname(c(ct$estimate, ct$statistic))
  }, numeric(2)))
}
for (use in c("everything", "complete.obs", "na.or.complete", "pairwise.complete.obs")) {
  expected <- diagonal_oracle(selfish, use)
  for (method in c("kendall", "gamma")) {
    z <- if (method == "gamma") ifelse(is.na(expected[, 2]), NA, 0) else expected[, 2]
    label <- paste0(method, ", ", use, ": ")
    got <- kself(selfish, method, use)
    check_close(diag(got$r), expected[, 1], 1e-6, paste0(label, "own value"))
    check_close(diag(got$test), z, 1e-4, paste0(label, "own statistic"))
    check_equal(diag(kself(selfish, method, use, with_test = FALSE)$r), rep(1, 4),
                paste0(label, "own value without test values"))
    two <- ktwo(selfish, selfish, method, use)
    if (method == "kendall")
      check_close(two$r, suppressWarnings(cor(selfish, selfish, method = "kendall", use = use)), 1e-5,
                  paste0(label, "two sets sharing their columns"))
    check_close(diag(two$r), ifelse(use == "everything" & is.na(expected[, 2]), NA, expected[, 1]), 1e-6,
                paste0(label, "two sets, a column with itself"))
    check_close(diag(two$test), z, 1e-4, paste0(label, "two sets, a column's statistic with itself"))
  }
}

# Every observation has a NaN somewhere.
none <- holes
none[cbind(1:30, rep(1:4, length.out = 30))] <- NaN
check(all(is.nan(kself(none, use = "na.or.complete")$r)), "na.or.complete with no complete observation")
check_error(kself(none, use = "complete.obs"), "no complete element pairs", "complete.obs with none complete")

# Two-set form.
y <- to_float(matrix(round(rnorm(30 * 3)), 30, 3))
y[2, 1] <- NaN
ev <- ktwo(holes[, -3], y, use = "everything")
check(all(is.nan(ev$r[, 1])) && all(is.nan(ev$test[, 1])) && !any(is.nan(ev$r[, -1])),
      "two-set everything: NaN column of the y variable with a NaN")
check_close(ev$r[, -1], cor(holes[, -3], y[, -1], method = "kendall"), 1e-5, "two-set everything, other values")
check_close(ktwo(holes, y, use = "complete.obs")$r, cor(holes, y, method = "kendall", use = "complete.obs"), 1e-5,
            "two-set complete.obs")
check_close(ktwo(holes, y, use = "pairwise.complete.obs")$r,
            cor(holes, y, method = "kendall", use = "pairwise.complete.obs"), 1e-5, "two-set pairwise")
check_error(ktwo(holes[, -3], y, use = "all.obs"), "missing observations in vexCor", "two-set all.obs, NaN in y")
shared <- ktwo(holes[, 1:2], holes[, 2, drop = FALSE], with_test = FALSE)$r
check_close(shared[2, 1], cor(holes[, 2], holes[, 2], method = "kendall"), 1e-6,
            "two-set with a shared column computes its value")

# Zero counts: no pairs, or NaN results without observations.
empty <- .C("vexKendallCorTest", single(0), 3L, 0L, "kendall", "everything", r = single(9), t = as.single(rep(7, 9)),
            NAOK = TRUE)
check(all(is.nan(empty$r)) && all(is.nan(empty$t)), "nobs = 0: NaN values and statistics")
check_error(.C("vexKendallCorTest", single(0), 3L, 0L, "kendall", "complete.obs", r = single(9), t = single(9)),
            "no complete element pairs", "nobs = 0 under complete.obs: none complete, as cor() finds")
none_left <- kself(none, use = "na.or.complete", t_init = 7)
check(all(is.nan(none_left$r)) && all(is.nan(none_left$test)), "na.or.complete with none complete: NaN statistics")
check_equal(length(.C("vexKendallCorrelation", single(0), 0L, 5L, "kendall", "everything", r = single(0))$r), 0L,
            "nvar = 0: nothing")

# Negative counts are rejected before anything is allocated.
check_error(.C("vexKendallCorTest", single(4), -1L, 2L, "kendall", "everything", single(1), single(1)),
            "Invalid non-negative integral nvar parameter", "negative nvar")
check_error(.C("vexKendallCorrelation", single(4), 2L, -2L, "kendall", "everything", single(4)),
            "Invalid non-negative integral nobs parameter", "negative nobs")
check_error(.C("vexKendallCorTestEx", single(4), single(4), -2L, 2L, 2L, "kendall", "everything", single(4),
               single(4)), "Invalid non-negative integral nx parameter", "negative nx")
check_error(.C("vexKendallCorrelationEx", single(4), single(4), 2L, .Machine$integer.max * -1L, 2L, "kendall",
               "everything", single(4)), "Invalid non-negative integral ny parameter", "negative ny")
check_error(.C("vexKendallCorrelationEx", single(4), single(4), 2L, 2L, -1L, "kendall", "everything", single(4)),
            "Invalid non-negative integral nobs parameter", "negative nobs, two-set form")
finish()
