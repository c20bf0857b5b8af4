# Shared by the MCMC sampler scripts: Monte-Carlo comparisons of draws.

# z-scores of the differences of column means of two sets of draws against
# their combined Monte-Carlo standard errors; se_a and se_b are the standard
# errors of each column mean (iid draws: sd / sqrt(n)).
mc_z <- function(mean_a, se_a, mean_b, se_b) abs(mean_a - mean_b) / sqrt(se_a^2 + se_b^2)

# Standard errors of column means by batch means (50 batches), which allows
# for the autocorrelation of a Markov chain.
batch_se <- function(draws, batches = 50) {
  draws <- as.matrix(draws)
  size <- nrow(draws) %/% batches
  use <- draws[seq_len(size * batches), , drop = FALSE]
  means <- apply(use, 2, function(x) colMeans(matrix(x, size)))
  apply(means, 2, sd) / sqrt(batches)
}

# Checks every z-score below 4 (largest reported).
check_z <- function(z, label) {
  ok <- all(is.finite(z)) && max(z) < 4
  .vt_report(ok, label, if (!ok) sprintf("largest z-score %.2f of %d", max(z), length(z)))
}

# Checks every ratio of standard deviations within tol of 1.
check_sd_ratio <- function(a, b, tol, label) {
  r <- a / b
  ok <- all(is.finite(r)) && max(abs(r - 1)) < tol
  .vt_report(ok, label, if (!ok) sprintf("standard deviation ratios from %.3f to %.3f", min(r), max(r)))
}
