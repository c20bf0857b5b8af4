# vexHierMnlRwMixture2 against bayesm::rhierMnlRwMixture on the same simulated
# panels and priors (one component with a unit covariate, two well-separated
# components without), the output layouts, thinning and progress marks, seeds,
# the rejected arguments, and the pooled fit with an attribute in any unit
# (against optim).
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
source(file.path(Sys.getenv("VEX_R_TESTS"), "mcmc_helper.R"))
invisible(load_vexdplus())
suppressPackageStartupMessages(library(bayesm))

# nlgt units with T situations of p alternatives each; unit coefficients from
# the mixture (means, probs, sd) shifted by Delta^T z_u.
simulate_panel <- function(nlgt, p, nvar, T, means, probs, sd = 0.5, Z = NULL, Delta = NULL) {
  comp <- sample(length(probs), nlgt, replace = TRUE, prob = probs)
  lapply(1:nlgt, function(i) {
    beta <- means[[comp[i]]] + sd * rnorm(nvar)
    if (!is.null(Z)) beta <- beta + as.vector(crossprod(Delta, Z[i, ]))
    X <- matrix(rnorm(T * p * nvar), T * p, nvar)
    U <- exp(matrix(X %*% beta, p))
    list(y = apply(U, 2, function(u) sample(p, 1, prob = u)), X = X)
  })
}

# Unit number, choice (on every row of its situation) and attributes.
stack_panel <- function(lgtdata, p) {
  do.call(rbind, lapply(seq_along(lgtdata), function(i) cbind(i, rep(lgtdata[[i]]$y, each = p), lgtdata[[i]]$X)))
}

# Priors in our shapes: Deltabar nvar x nz, mubar nvar x 1.
priors <- function(nvar, nz, ncomp) {
  nu <- nvar + 3
  list(Deltabar = matrix(0, nvar, nz), Ad = 0.01 * diag(nvar * nz), mubar = rep(0, nvar), Amu = 0.01, nu = nu,
       V = nu * diag(nvar), a = rep(5, ncomp))
}

vhiermnl <- function(D, p, Z, pr, R, keep = 1L, s = 0, w = 0.1, blocked = 0L, seed = 1L, nvar = ncol(D) - 2,
                     nlgt = nrow(Z), nz = ncol(Z), ncomp = length(pr$a), T = nrow(D) / p) {
  L <- max(R, 0)
  nlgt_ <- max(nlgt, 0)
  .C("vexHierMnlRwMixture2", as.double(D), as.double(Z), as.double(pr$Deltabar), as.double(pr$mubar),
     as.double(pr$Ad), as.double(pr$V), as.double(pr$a), as.double(pr$Amu), as.double(pr$nu), as.integer(p),
     as.integer(nlgt), as.integer(ncomp), as.integer(nz), as.integer(nvar), as.integer(T),
     ll = double(L), betas = double(L * nlgt_ * nvar), delta = double(L * nz * nvar), probs = double(L * ncomp),
     means = double(L * nvar * ncomp), rooti = double(L * nvar * nvar * ncomp), as.double(s), as.double(w),
     as.integer(blocked), as.integer(R), as.integer(keep), as.integer(seed), NAOK = TRUE)
}

quiet <- function(x) {
  invisible(capture.output(value <- x))
  value
}

bayesm_run <- function(lgtdata, p, Z, pr, R, w = 0.1) {
  data <- list(lgtdata = lgtdata, p = p)
  if (!is.null(Z)) data$Z <- Z
  prior <- list(ncomp = length(pr$a), mubar = matrix(pr$mubar, 1), Amu = pr$Amu, nu = pr$nu, V = pr$V, a = pr$a)
  if (!is.null(Z)) prior <- c(prior, list(deltabar = as.vector(pr$Deltabar), Ad = pr$Ad))
  invisible(capture.output(out <- rhierMnlRwMixture(data, prior, list(R = R, keep = 1, nprint = 0, w = w))))
  out
}

# Posterior means after a fifth of burn-in, z-scores against batch-means
# standard errors of both chains.
compare <- function(a, b, label) {
  burn <- seq_len(nrow(a) %/% 5)
  a <- a[-burn, , drop = FALSE]
  b <- b[-burn, , drop = FALSE]
  check_z(mc_z(colMeans(a), batch_se(a), colMeans(b), batch_se(b)), label)
}

R <- 4000
nlgt <- 200
p <- 3
nvar <- 2

# ---- one component, one centred unit covariate ----
set.seed(41)
z <- rnorm(nlgt)
Z <- matrix(z - mean(z), nlgt)
Delta <- matrix(c(0.8, -0.6), 1)  # nz x nvar, as bayesm holds it
lgt1 <- simulate_panel(nlgt, p, nvar, 10, list(c(1, -1)), 1, Z = Z, Delta = Delta)
pr1 <- priors(nvar, 1, 1)
ours <- quiet(vhiermnl(stack_panel(lgt1, p), p, Z, pr1, R, seed = 5L))
theirs <- bayesm_run(lgt1, p, Z, pr1, R)
compare(matrix(ours$betas, R), t(matrix(theirs$betadraw, nlgt * nvar)), "one component: unit coefficients")
compare(matrix(ours$delta, R), theirs$Deltadraw, "one component: Delta")
compare(matrix(ours$means, R), t(sapply(theirs$nmix$compdraw, function(c) c[[1]]$mu)), "one component: mean")
check(all(ours$probs == 1), "one component: probability 1")
# Sigma^-1 = R R^T in both: compare the precision's elements.
prec_of <- function(rooti) as.vector(tcrossprod(matrix(rooti, nvar)))
compare(t(apply(matrix(ours$rooti, R), 1, prec_of)),
        t(sapply(theirs$nmix$compdraw, function(c) prec_of(c[[1]]$rooti))), "one component: precision")

# ---- two well-separated components, no covariates (Z all zero) ----
set.seed(42)
lgt2 <- simulate_panel(nlgt, p, nvar, 12, list(c(-1.5, 1.5), c(1.5, -1.5)), c(0.4, 0.6))
pr2 <- priors(nvar, 1, 2)
ours <- quiet(vhiermnl(stack_panel(lgt2, p), p, matrix(0, nlgt, 1), pr2, R, seed = 6L))
theirs <- bayesm_run(lgt2, p, NULL, pr2, R)
check(all(ours$delta == 0), "two components: Delta stays zero without covariates")
compare(matrix(ours$betas, R), t(matrix(theirs$betadraw, nlgt * nvar)), "two components: unit coefficients")
# Components in the order of their first coordinate (no label switches with
# this separation).
ordered <- function(mu, probs) {
  o <- order(mu[1, ])
  c(as.vector(mu[, o]), probs[o])
}
ours_comp <- t(sapply(1:R, function(d) ordered(matrix(matrix(ours$means, R)[d, ], nvar), matrix(ours$probs, R)[d, ])))
theirs_comp <- t(sapply(1:R, function(d) {
  cd <- theirs$nmix$compdraw[[d]]
  ordered(sapply(cd, function(c) c$mu), theirs$nmix$probdraw[d, ])
}))
compare(ours_comp, theirs_comp, "two components: means and probabilities")

# ---- w = 0: unit fits without the pooled likelihood ----
# Small panels (20 units of 10 situations) often hold a unit whose choices its
# attributes separate: its own likelihood has no maximum, the fit cannot
# converge, and the unit starts the chain at 0. Every panel runs; two such
# panels agree with bayesm run with w = 0.
panel_w0 <- function(seed) {
  set.seed(seed)
  simulate_panel(20, p, nvar, 10, list(c(1, -1)), 1)
}
pr0 <- priors(nvar, 1, 1)
Z0 <- matrix(0, 20, 1)
runs <- sapply(1:40, function(seed) {
  tryCatch({ quiet(vhiermnl(stack_panel(panel_w0(seed), p), p, Z0, pr0, 10, w = 0, seed = seed)); "ran" },
           error = function(e) conditionMessage(e))
})
check(all(runs == "ran"), sprintf("w = 0: all 40 small panels run (%s)", paste(unique(runs[runs != "ran"]), collapse = "; ")))
for (seed in c(34, 37)) {
  lgt0 <- panel_w0(seed)
  ours <- quiet(vhiermnl(stack_panel(lgt0, p), p, Z0, pr0, R, w = 0, seed = 8L))
  theirs <- bayesm_run(lgt0, p, NULL, pr0, R, w = 0)
  compare(matrix(ours$betas, R), t(matrix(theirs$betadraw, 20 * nvar)),
          sprintf("w = 0, panel %d: unit coefficients", seed))
  compare(matrix(ours$means, R), t(sapply(theirs$nmix$compdraw, function(c) c[[1]]$mu)),
          sprintf("w = 0, panel %d: mean", seed))
}

# ---- layouts, thinning, the default step, seeds, progress marks ----
small <- lgt2[1:20]
Ds <- stack_panel(small, p)
Zs <- matrix(0, 20, 1)
strided <- quiet(vhiermnl(Ds, p, Zs, pr2, 5, seed = 9L))
blocked <- quiet(vhiermnl(Ds, p, Zs, pr2, 5, blocked = 1L, seed = 9L))
check_equal(matrix(blocked$betas, ncol = 5), t(matrix(strided$betas, 5)), "blocked coefficients are the strided transposed")
check_equal(matrix(blocked$means, ncol = 5), t(matrix(strided$means, 5)), "blocked means are the strided transposed")
check_equal(matrix(blocked$rooti, ncol = 5), t(matrix(strided$rooti, 5)), "blocked roots are the strided transposed")
check_equal(blocked[c("ll", "delta", "probs")], strided[c("ll", "delta", "probs")], "log-likelihoods, Delta, probabilities")
check(all(is.finite(strided$ll)) && all(strided$ll < 0), "log-likelihoods are finite and negative")
thinned <- quiet(vhiermnl(Ds, p, Zs, pr2, 3, keep = 2L, seed = 9L))
check_equal(matrix(thinned$betas, 3), matrix(strided$betas, 5)[c(1, 3, 5), ], "keep = 2 stores iterations 0, 2, 4")
check_equal(quiet(vhiermnl(Ds, p, Zs, pr2, 5, s = 2.93 / sqrt(nvar), seed = 9L))$betas, strided$betas,
            "a step of 0 selects 2.93 / sqrt(nvar)")
check(!identical(quiet(vhiermnl(Ds, p, Zs, pr2, 5, seed = 10L))$betas, strided$betas), "another seed, another chain")
check_equal(printed(vhiermnl(Ds, p, Zs, pr2, 3, keep = 10L)), ".", "21 iterations: one mark")
check_equal(printed(vhiermnl(Ds, p, Zs, pr2, 250)), "...", "250 iterations: marks at 0, 100 and 200")

# ---- rejected arguments ----
bad <- list(
  list(list(nvar = 0L), "Invalid MCMC data"), list(list(ncomp = 0L), "Invalid MCMC data"),
  list(list(nz = 0L), "Invalid MCMC data"), list(list(nlgt = 0L), "Invalid MCMC data"),
  list(list(R = 0L), "Invalid MCMC parameters"), list(list(R = 5L, keep = 0L), "Invalid MCMC parameters"),
  list(list(w = 1.5), "Invalid MNL likelihood weight factor"), list(list(w = NaN), "Invalid MNL likelihood weight factor"),
  list(list(nlgt = -1L), "Invalid non-negative integral nlgt parameter"),
  list(list(R = -2L), "Invalid non-negative integral ndraws parameter"),
  list(list(T = -3L), "Invalid non-negative integral T parameter"))
for (b in bad) {
  args <- c(list(Ds, p, Zs, pr2), list(R = 5L), b[[1]])
  args <- args[!duplicated(names(args), fromLast = TRUE) | names(args) == ""]
  check_error(do.call(vhiermnl, args), b[[2]], label = paste("rejects", deparse(b[[1]])))
}
check_error(vhiermnl(Ds, 0L, Zs, pr2, 5, T = 20), "Invalid MCMC data", label = "rejects p = 0")
check_error(vhiermnl(Ds, -1L, Zs, pr2, 5, T = 20), "Invalid non-negative integral p parameter", label = "rejects p = -1")
Dc <- Ds
Dc[4:6, 2] <- 4
check_error(vhiermnl(Dc, p, Zs, pr2, 5), "Invalid MNL choice value 4 at row 4: choices are whole numbers from 1 to 3",
            label = "rejects a choice outside 1..p")
Du <- Ds
Du[, 1] <- Du[, 1] + 1
check_error(vhiermnl(Du, p, Zs, pr2, 5), "Invalid MNL data: unit 1 has no choice situations",
            label = "rejects a unit without observations")
# Unit ids are those of the hierarchical linear model: 1..nlgt without gaps.
Dg <- Ds
Dg[Dg[, 1] >= 2, 1] <- Dg[Dg[, 1] >= 2, 1] + 1
check_error(vhiermnl(Dg, p, Zs, pr2, 5), "Invalid unit id 3 at row 37: the ids must run from 1 to 20 without gaps",
            label = "rejects ids that skip a unit")
Dg <- Ds
Dg[Dg[, 1] == 20, 1] <- 21
check_error(vhiermnl(Dg, p, Zs, pr2, 5), "Invalid unit id 21 at row 685: the ids must run from 1 to 20 without gaps",
            label = "rejects an id past nlgt")

# Data that are not finite, priors out of their domain, a step that is not
# finite, one alternative: named before any work.
finite <- "every value must be finite"
Dn <- Ds
Dn[5, 3] <- NaN
Zi <- Zs
Zi[2, 1] <- Inf
inputs <- list(
  list(list(D = Dn), sprintf("Invalid data: element (5, 3) is NaN; %s", finite)),
  list(list(Z = Zi), sprintf("Invalid Z: element (2, 1) is Inf; %s", finite)),
  list(list(s = NaN), "Invalid s NaN: it must be a finite number"),
  list(list(s = -Inf), "Invalid s -Inf: it must be a finite number"))
for (b in inputs) {
  args <- modifyList(list(D = Ds, p = p, Z = Zs, pr = pr2, R = 5L), b[[1]])
  check_error(do.call(vhiermnl, args), b[[2]], label = paste("rejects", deparse(b[[1]])))
}
dirichlet <- "every element must be a finite number not below 0"
priors_out <- list(
  list(list(a = c(NaN, 5)), sprintf("Invalid a[1] NaN: %s", dirichlet)),
  list(list(a = c(5, -1)), sprintf("Invalid a[2] -1: %s", dirichlet)),
  list(list(a = c(Inf, 5)), sprintf("Invalid a[1] Inf: %s", dirichlet)),
  list(list(Amu = 0), "Invalid Amu 0: it must be a finite number above 0"),
  list(list(Amu = -2), "Invalid Amu -2: it must be a finite number above 0"),
  list(list(Amu = Inf), "Invalid Amu Inf: it must be a finite number above 0"),
  list(list(nu = Inf), "Invalid nu Inf: it must be a finite number not below 0"),
  list(list(nu = -1), "Invalid nu -1: it must be a finite number not below 0"),
  list(list(V = diag(c(1, NaN))), sprintf("Invalid V: element (2, 2) is NaN; %s", finite)),
  list(list(V = diag(c(1, -1))),
       "Invalid V: it is not positive definite (The pivot of Cholesky decomposition is -1 at row 2.)"),
  list(list(mubar = c(0, -Inf)), sprintf("Invalid mubar: element (2, 1) is -Inf; %s", finite)),
  list(list(Deltabar = matrix(NA_real_, nvar, 1)), sprintf("Invalid deltabar: element (1, 1) is NaN; %s", finite)),
  list(list(Ad = diag(c(1, Inf))), sprintf("Invalid Ad: element (2, 2) is Inf; %s", finite)))
for (b in priors_out) {
  check_error(vhiermnl(Ds, p, Zs, modifyList(pr2, b[[1]]), 5), b[[2]], label = paste("rejects the prior", deparse(b[[1]])))
}
D1 <- Ds[seq(1, nrow(Ds), p), ]
D1[, 2] <- 1
check_error(vhiermnl(D1, 1L, Zs, pr2, 5), "Invalid p 1: a choice situation needs at least 2 alternatives",
            label = "rejects one alternative")
# Choices that are always the alternative of largest x1 - x2: the pooled
# likelihood has no maximum.
Dsep <- Ds
best <- apply(matrix(Ds[, 3] - Ds[, 4], p), 2, which.max)
Dsep[, 2] <- rep(best, each = p)
check_error(vhiermnl(Dsep, p, Zs, pr2, 5),
            paste("The pooled multinomial-logit fit has no maximum: the attributes separate the choices completely",
                  "(every chosen alternative can be given the largest utility of its situation)"),
            label = "rejects completely separated choices")
# Inputs too large for the double range are named as the cause; a failing
# pivot counts its row from 1.
Dbig <- Ds
Dbig[, 3:4] <- Dbig[, 3:4] * 1e200
Zbig <- matrix(rnorm(20) * 1e200, 20)
overflows <- function(what, cause) sprintf("%s overflows the double range (its Cholesky pivot at row 1 is Inf): %s", what, cause)
for (b in list(
  list(list(D = Dbig),
       sprintf(paste("The Hessian of the pooled multinomial-logit fit overflows the double range (its Cholesky pivot",
                     "at row 1 is NaN): the attributes are too large (|x| up to %g, in column %d of data)"),
               max(abs(Dbig[, 3:4])), which.max(apply(abs(Dbig[, 3:4]), 2, max)) + 2L)),
  list(list(Z = Zbig), overflows("The posterior precision of Delta", sprintf("Z is too large (|Z| up to %g)", max(abs(Zbig))))),
  list(list(pr = modifyList(pr2, list(mubar = c(1e200, 0)))),
       overflows("The posterior scale of Sigma_k", "mubar is too large (|mubar| up to 1e+200)")))) {
  args <- modifyList(list(D = Ds, p = p, Z = Zs, pr = pr2, R = 5L), b[[1]])
  check_error(quiet(do.call(vhiermnl, args)), b[[2]], label = paste("overflow:", b[[2]]))
}
# An attribute too small for double precision is named as such, also when it
# is subnormal (1e-310, whose scaling in the rank test once overflowed and
# called it collinear with no columns).
small <- function(column, rms) {
  sprintf(paste("The pooled multinomial-logit fit cannot use the attribute in column %d of data: its differences",
                "between alternatives are too small for double precision (root mean square %s, below 1.5e-154:",
                "their products in the Hessian underflow) - measure it in larger units"), column, rms)
}
rms_of_differences <- function(x) {
  m <- matrix(x, p)
  sqrt(mean((m[-1, ] - rep(m[1, ], each = p - 1))^2))
}
for (unit in c(1e-200, 1e-310)) {
  Dt <- Ds
  Dt[, 4] <- Dt[, 4] * unit
  check_error(vhiermnl(Dt, p, Zs, pr2, 5), small(4L, sprintf("%g", rms_of_differences(Ds[, 4]) * unit)),
              label = sprintf("an attribute in units of %g is too small", unit))
}

# Unit ids: rows of a unit together, ids increasing from 1 to nlgt.
ids <- list(
  list(function(id) replace(id, id == 20, 19), "Inconsistent regression index value", "19 ids for 20 units"),
  list(function(id) replace(id, id == 5, 6), "Inconsistent regression index value", "a gap in the ids (no 5)"),
  list(function(id) rev(id), "Invalid regression index data value", "ids decreasing"),
  list(function(id) replace(id, 1:3, 0), "Invalid regression index data value", "an id of 0"),
  list(function(id) id - 0.5, "Invalid regression index data value", "ids that are not whole numbers"))
for (b in ids) {
  Di <- Ds
  Di[, 1] <- b[[1]](Di[, 1])
  check_error(vhiermnl(Di, p, Zs, pr2, 5), b[[2]], label = paste("unit ids:", b[[3]]))
}

# ---- the fits in any unit of an attribute ----
# A price of 100 to 500 beside a 0/1 dummy, the price measured in units from
# 1e-8 to 1e8 (searched in the units as given, the pooled fit failed to
# converge at 1e-6). With w = 1 every unit's fit stays at the pooled
# estimate, and a proposal scale of 1e-300 leaves the first draw there: it is
# compared with optim's maximum for the price in hundreds, mapped to the
# unit, in standard errors.
set.seed(61)
Dp <- stack_panel(lapply(1:30, function(i) {
  X <- cbind(runif(8 * p, 100, 500), rbinom(8 * p, 1, 0.5))
  beta <- c(-0.005, 1) + c(0.003, 0.3) * rnorm(2)
  list(y = apply(exp(matrix(X %*% beta, p)), 2, function(u) sample(p, 1, prob = u)), X = X)
}), p)
pooled_ll <- function(b, X, y) {
  U <- matrix(X %*% b, p)
  sum(U[cbind(y, seq_along(y))] - log(colSums(exp(U))))
}
pooled_gr <- function(b, X, y) {
  U <- matrix(X %*% b, p)
  P <- exp(U) / rep(colSums(exp(U)), each = p)
  colSums(X[(seq_along(y) - 1) * p + y, , drop = FALSE]) - colSums(X * as.vector(P))
}
yp <- Dp[seq(1, nrow(Dp), p), 2]
Xh <- cbind(Dp[, 3] / 100, Dp[, 4])
nf <- function(b) -pooled_ll(b, Xh, yp)
ng <- function(b) -pooled_gr(b, Xh, yp)
oh <- optim(c(0, 0), nf, ng, method = "BFGS", control = list(reltol = 1e-12, maxit = 1000))
se <- sqrt(diag(solve(optimHess(oh$par, nf, ng))))
Zp <- matrix(0, 30, 1)
for (unit in c(1e-8, 1e-6, 1e-5, 1, 1e8)) {
  Du <- Dp
  Du[, 3] <- Du[, 3] * unit
  fit <- tryCatch(quiet(vhiermnl(Du, p, Zp, priors(2, 1, 1), 1, s = 1e-300, w = 1))$betas[c(1, 31)],
                  error = conditionMessage)
  in_hundreds <- c(100 * unit, 1)
  z <- if (is.numeric(fit)) max(abs(fit * in_hundreds - oh$par) / se) else NA
  check(isTRUE(z < 1e-2), sprintf("price in units of %g: the pooled fit is optim's (%s)", unit,
                                  if (is.na(z)) fit else sprintf("%.1e standard errors off", z)))
}

# Coefficients 30 and -30 on attributes of size 1 (30 units of 8 situations):
# the choices are nearly separated, not completely, and the pooled maximum,
# near (94, -90), ends a long, nearly flat ridge. The search needs about 1500
# passes and stops at its limit of 1000; optim(method = "BFGS"), the same
# search, stops at its limit too.
set.seed(5)
Dstrong <- do.call(rbind, lapply(1:30, function(i) {
  X <- matrix(rnorm(8 * p * 2), 8 * p)
  U <- matrix(X %*% c(30, -30), p)
  P <- exp(U - rep(apply(U, 2, max), each = p))
  cbind(i, rep(apply(P, 2, function(u) sample(p, 1, prob = u)), each = p), X)
}))
ys <- Dstrong[seq(1, nrow(Dstrong), p), 2]
Xs <- Dstrong[, 3:4]
os <- optim(c(0, 0), function(b) -pooled_ll(b, Xs, ys), function(b) -pooled_gr(b, Xs, ys), method = "BFGS",
            control = list(reltol = 1e-8, maxit = 1000))
check_error(vhiermnl(Dstrong, p, Zp, priors(2, 1, 1), 5),
            "The pooled multinomial-logit fit failed (The optimization fails to converge.)",
            label = "strong signal: the pooled fit does not converge in 1000 passes")
check(os$convergence == 1, "strong signal: nor does optim's BFGS in 1000 iterations")

# Attributes the likelihood cannot see: no difference between the
# alternatives of any choice situation (values drawn per situation, a column
# of ones), or differences that are a linear combination of other
# attributes' (also at an offset of 1e6, and through a per-situation term).
# Each is refused before any fit, naming the attribute, and R's qr() of the
# differences (tolerance 1e-7) finds the same attribute dependent. Decided by
# the sign of the pooled Hessian's last pivot, a rounding residue, most
# attributes constant within the situations ran on.
set.seed(51)
Df <- stack_panel(simulate_panel(10, p, 3, 6, list(c(1, -1, 0.5)), 1), p)
pr3 <- priors(3, 1, 1)
Z10 <- matrix(0, 10, 1)
per_situation <- function() rep(rnorm(nrow(Df) / p), each = p)
# The first attribute, as its column of data, that qr() of the differences
# from each situation's first alternative moves out of the rank (NA: none).
qr_dependent <- function(D) {
  X <- D[, -(1:2), drop = FALSE]
  first <- seq(1, nrow(X), by = p)
  d <- do.call(rbind, lapply(2:p, function(a) X[first + a - 1, , drop = FALSE] - X[first, , drop = FALSE]))
  q <- qr(d, tol = 1e-7)
  if (q$rank == ncol(X)) NA else min(q$pivot[-seq_len(q$rank)]) + 2L
}
no_maximum <- "The pooled multinomial-logit fit has no unique maximum: "
constant <- function(column) sprintf(paste0(no_maximum, "the attribute in column %d of data is constant within every ",
                                            "choice situation, so the likelihood does not depend on its coefficient"),
                                     column)
collinear <- function(column, with) {
  sprintf(paste0(no_maximum, "within the choice situations the attribute in column %d of data is collinear with %s ",
                 "(its differences between alternatives are a linear combination of theirs, to a relative 1e-07), so ",
                 "the likelihood does not depend on one combination of their coefficients"),
          column, paste(if (length(with) == 1) "column" else "columns", paste(with, collapse = ", ")))
}
flat <- list()
for (i in 1:6) {
  column <- sample(3:5, 1)
  D <- Df
  D[, column] <- per_situation()
  flat[[length(flat) + 1]] <- list(D, column, constant(column), sprintf("constant attribute %d (column %d)", i, column))
}
D <- Df; D[, 4] <- 1
flat[[length(flat) + 1]] <- list(D, 4L, constant(4), "a column of ones")
D <- Df; D[, 5] <- 2 * D[, 3]
flat[[length(flat) + 1]] <- list(D, 5L, collinear(5, 3), "an attribute twice another")
D <- Df; D[, 5] <- 0.3 * D[, 3] + 1.7 * D[, 4]
flat[[length(flat) + 1]] <- list(D, 5L, collinear(5, 3:4), "a rounded combination of two attributes")
D <- Df; D[, 4] <- D[, 3] - D[, 5] + per_situation()
flat[[length(flat) + 1]] <- list(D, 5L, collinear(5, 3:4), "a combination up to a per-situation term")
D <- Df; D[, 3:5] <- D[, 3:5] + 1e6; D[, 5] <- D[, 4] + 1e-9 * rnorm(nrow(D))
flat[[length(flat) + 1]] <- list(D, 5L, collinear(5, 4), "equal to another but for 1e-9, at an offset of 1e6")
for (f in flat) {
  check_error(vhiermnl(f[[1]], p, Z10, pr3, 5), f[[3]], label = paste("refused:", f[[4]]))
  check_equal(qr_dependent(f[[1]]), f[[2]], paste("qr() of the differences agrees:", f[[4]]))
}
# Attributes that differ within the situations run: the design as drawn, at
# an offset of 1e6, one attribute near another (but for 1e-4), and one
# difference of 1e-180 among ordinary ones, in the first situation (where it
# began the column's triangular factor, whose rotation squared it to 0 and
# spread NaN: the next attribute was called collinear with no columns) and
# in the second.
D <- Df; D[, 3:5] <- D[, 3:5] + 1e6; D[, 5] <- D[, 4] + 1e-4 * rnorm(nrow(D))
tiny_in <- function(situation) replace(Df, cbind((situation - 1) * p + 1:p, 3), c(0, 1e-180, 0))
for (g in list(list(Df, "the design as drawn"), list(D, "an attribute 1e-4 from another, at an offset of 1e6"),
               list(tiny_in(1), "a difference of 1e-180 in the first situation"),
               list(tiny_in(2), "a difference of 1e-180 in the second situation"))) {
  runs <- tryCatch(all(is.finite(quiet(vhiermnl(g[[1]], p, Z10, pr3, 5))$ll)), error = conditionMessage)
  check(isTRUE(runs) && is.na(qr_dependent(g[[1]])), paste("runs:", g[[2]]))
}

# Dirichlet parameters of 0 are allowed: a component without units (25
# components for 20 units) gets probability 0 (a gamma variate of shape 0 is
# 0), not NaN.
zero_a <- quiet(vhiermnl(Ds, p, Zs, modifyList(pr2, list(a = rep(0, 25))), 50, seed = 3L))
probs <- matrix(zero_a$probs, 50)
check(all(is.finite(probs)) && any(probs == 0) && isTRUE(all.equal(rowSums(probs), rep(1, 50))),
      "zero Dirichlet parameters: finite probabilities summing to 1, 0 for empty components")

# A component without units draws its covariance from the prior: nu = 0.5
# leaves its second chi-square (nu - 1) without degrees of freedom.
check_error(vhiermnl(Ds, p, Zs, modifyList(pr2, list(a = rep(1, 25), nu = 0.5)), 5),
            paste("Invalid degrees of freedom -0.5 of a chi-squared draw: component 1 has 0 units and nu = 0.5;",
                  "a covariance draw needs units + nu above nvar - 1 = 1"),
            label = "nu too small for an empty component is named")

check_error(.C("vexHierMnlRwMixture"), "The function is not implemented.", label = "the stub")

finish()
