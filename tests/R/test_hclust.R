# vexHclust against stats::hclust and fastcluster::hclust for the seven
# linkage methods, the worked examples and the rejected arguments.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())
suppressPackageStartupMessages(library(fastcluster))

to_float <- function(x) readBin(writeBin(as.vector(x), raw(), size = 4), "double", size = 4, n = length(x))

vhclust <- function(d, method, n = attr(d, "Size"), members = rep(1, n)) {
  r <- .C("vexHclust", method, d = as.single(d), as.integer(n), first = integer(n), second = integer(n),
          order = integer(n), height = single(n), weight = as.single(members), NAOK = TRUE)
  list(merge = cbind(r$first, r$second)[-n, , drop = FALSE], height = r$height[-n], order = r$order,
       d = r$d, weight = r$weight)
}

r_method <- c(ward = "ward.D", single = "single", complete = "complete", average = "average",
              mcquitty = "mcquitty", median = "median", centroid = "centroid")

# Tie-free dissimilarities in single precision, so that both sides start from
# the same values.
set.seed(11)
pts <- matrix(runif(160 * 5), 160, 5)
d <- dist(pts)
d[] <- to_float(d)
members <- sample(1:4, 160, replace = TRUE)

for (m in names(r_method)) {
  got <- vhclust(d, m)
  for (oracle in list(list("stats", stats::hclust), list("fastcluster", fastcluster::hclust))) {
    want <- oracle[[2]](d, method = r_method[[m]])
    label <- paste(m, "vs", oracle[[1]])
    check_equal(got$merge, want$merge, paste(label, "merges"))
    check_equal(got$order, want$order, paste(label, "order"))
    check_equal(got$height, want$height, paste(label, "heights"), tolerance = 1e-5)
  }
}

# More than 1024 observations: the initial neighbour search runs in several
# launches. Single and complete linkage only pick among the input values, so
# the oracles decide exactly as the single-precision clustering does.
big <- dist(matrix(runif(1500 * 3), 1500, 3))
big[] <- to_float(big)
for (m in c("single", "complete")) {
  got <- vhclust(big, m)
  want <- fastcluster::hclust(big, method = m)
  check_equal(list(got$merge, got$order, got$height), list(want$merge, want$order, want$height),
              paste(m, "n = 1500 vs fastcluster"))
}

# Weighted observations (members) for the methods that read the weights.
for (m in c("ward", "average", "centroid")) {
  got <- vhclust(d, m, members = members)
  want <- stats::hclust(d, method = r_method[[m]], members = members)
  check_equal(got$merge, want$merge, paste(m, "with members: merges"))
  check_equal(got$order, want$order, paste(m, "with members: order"))
  check_equal(got$height, want$height, paste(m, "with members: heights"), tolerance = 1e-5)
  # Observation 1 represents the final cluster and holds every weight.
  check_equal(got$weight[1], as.numeric(sum(members)), paste(m, "with members: root weight"))
}

# Worked examples.
two <- vhclust(2.5, "average", n = 2)
check_equal(list(two$merge, two$height, two$order), list(matrix(c(-1L, -2L), 1), 2.5, 1:2), "n = 2")

three <- c(1, 4, 2)  # d(1,2) = 1, d(1,3) = 4, d(2,3) = 2
second_height <- c(single = 2, complete = 4, average = 3, mcquitty = 3, median = 2.75, centroid = 2.75,
                   ward = 11 / 3)
for (m in names(second_height)) {
  got <- vhclust(three, m, n = 3)
  check_equal(got$merge, rbind(c(-1L, -2L), c(-3L, 1L)), paste(m, "n = 3: merges"))
  check_equal(got$height, c(1, second_height[[m]]), paste(m, "n = 3: heights"), tolerance = 1e-6)
  check_equal(got$order, c(3L, 1:2), paste(m, "n = 3: order"))
  # Single linkage follows a minimum spanning tree when its weights settle
  # the merges, and then only reads the dissimilarities.
  check_equal(got$d[2], if (m == "single") 4 else second_height[[m]],
              paste(m, "n = 3: the working matrix after the call"), tolerance = 1e-6)
}

ties <- c(1, 5, 5, 5, 5, 1)  # d(1,2) = d(3,4) = 1, all others 5
for (m in c("single", "complete")) {
  got <- vhclust(ties, m, n = 4)
  check_equal(got$merge, rbind(c(-1L, -2L), c(-3L, -4L), c(1L, 2L)), paste(m, "ties: merges"))
  check_equal(got$height, c(1, 1, 5), paste(m, "ties: heights"))
  check_equal(got$order, 1:4, paste(m, "ties: order"))
}

# Dissimilarities near the largest float: the updates' weighted sums overflow
# single precision (1e38 + 1e38) while the new dissimilarities are in range.
# Scaled to at most 1e38, every method keeps finite heights and the oracles'
# merges; scaled to 3e38, Ward's update itself leaves the range (stats gives
# heights up to 8e38) and is refused.
set.seed(3)
near <- dist(matrix(runif(30 * 3), 30, 3))
top <- near / max(near) * 1e38
top[] <- to_float(top)
for (m in names(r_method)) {
  got <- vhclust(top, m)
  want <- stats::hclust(top, method = r_method[[m]])
  check(all(is.finite(got$height)) && identical(got$merge, want$merge) && identical(got$order, want$order) &&
          isTRUE(all.equal(got$height, want$height, tolerance = 1e-5)),
        paste(m, "on dissimilarities up to 1e38: finite heights, as stats"))
}
weighted <- vhclust(top, "centroid", members = rep(c(1, 3), 15))
check(isTRUE(all.equal(weighted$height, stats::hclust(top, "centroid", members = rep(c(1, 3), 15))$height,
                       tolerance = 1e-5)), "centroid with members on dissimilarities up to 1e38: as stats")
beyond <- near / max(near) * 3e38
beyond[] <- to_float(beyond)
check_error(vhclust(beyond, "ward"), label = "ward beyond the single-precision range refused",
            pattern = "^The ward linkage update gives the dissimilarity [0-9.e+]+, beyond the single-precision range")

# Rows without a usable value. Observation 2 is infinitely far from all the
# others: it joins last, at an infinite height.
inf_d <- as.dist(matrix(c(0, Inf, 1, 3, 2,
                          Inf, 0, Inf, Inf, Inf,
                          1, Inf, 0, 2, 4,
                          3, Inf, 2, 0, 5,
                          2, Inf, 4, 5, 0), 5))
# Missing values: no pair can be ordered by them, yet every leaf is placed.
# Weights of 0, which stats::hclust accepts: the same clustering wherever its
# result is finite; weights near 1e38, whose weighted sums overflow single
# precision. A merge of weight 0 that leaves a weighted update 0 / 0
# (stats gives 1e300 or NaN heights there) and weights that are no sizes are
# refused.
five <- dist(matrix(c(1, 2, 4, 7, 11, 3, 5, 2, 8, 1), 5))
five[] <- to_float(five)
for (case in list(list("ward", c(1, 0, 1, 1, 1)), list("average", c(1, 0, 1, 1, 1)), list("centroid", c(1, 0, 1, 1, 1)),
                  list("ward", c(0, 0, 1, 1, 1)), list("ward", c(1, 1, 1, 0, 0)), list("average", c(1, 1, 1, 0, 0)),
                  list("centroid", c(1, 1, 1, 0, 0)), list("average", c(1e38, 1e38, 1, 1, 1)),
                  list("ward", c(1e38, 1e38, 1, 1, 1)), list("centroid", c(1e38, 1e38, 1, 1, 1)))) {
  got <- vhclust(five, case[[1]], members = case[[2]])
  want <- stats::hclust(five, method = r_method[[case[[1]]]], members = case[[2]])
  check(identical(got$merge, want$merge) && isTRUE(all.equal(got$height, want$height, tolerance = 1e-5)),
        sprintf("%s with members %s: as stats", case[[1]], deparse(case[[2]])))
}
undefined <- "Invalid weight: merge 1 forms a cluster of weight 0, to which %s linkage is undefined"
not_size <- "Invalid weight %s of observation %d: it must be a finite number not below 0"
# Merged weights are single-precision sums: a sum beyond that range is refused.
too_heavy <- "Invalid weights: their sum %s exceeds the single-precision range, to which %s linkage adds them"
for (case in list(list("average", c(0, 0, 1, 1, 1), sprintf(undefined, "average")),
                  list("centroid", c(0, 0, 1, 1, 1), sprintf(undefined, "centroid")),
                  list("ward", c(0, 0, 0, 1, 1), sprintf(undefined, "ward")),
                  list("single", c(1, -1, 1, 1, 1), sprintf(not_size, "-1", 2)),
                  list("average", c(1, NaN, 1, 1, 1), sprintf(not_size, "NaN", 2)),
                  list("ward", c(1, 1, 1, 1, Inf), sprintf(not_size, "Inf", 5)),
                  list("centroid", c(1, 1, -Inf, 1, 1), sprintf(not_size, "-Inf", 3)),
                  list("average", c(3e38, 3e38, 1, 1, 1), sprintf(too_heavy, "6e+38", "average"))))
  check_error(vhclust(five, case[[1]], members = case[[2]]), case[[3]],
              sprintf("%s with members %s refused", case[[1]], deparse(case[[2]])))

nan_d <- c(NaN, 1, 3, 2, NaN, NaN, NaN, 2, 4, NaN)
for (m in names(r_method)) {
  got <- vhclust(inf_d, m)
  check(identical(sort(got$order), 1:5) && is.infinite(got$height[4]) && all(is.finite(got$height[1:3])),
        paste(m, "an infinitely distant observation joins last"))
  check(identical(sort(vhclust(nan_d, m, n = 5)$order), 1:5), paste(m, "missing dissimilarities"))
}
allinf <- vhclust(rep(Inf, 6), "average", n = 4)
check(identical(sort(allinf$order), 1:4) && all(is.infinite(allinf$height)), "all dissimilarities infinite")

# Rejected arguments. An unknown method is named with the ones there are;
# R's two Ward names with how to get them here.
methods <- '"ward", "single", "complete", "average", "mcquitty", "median" and "centroid"'
unknown <- 'Undefined clustering method "%s": the methods are %s'
r_ward <- paste0('Undefined clustering method "%s": R\'s "ward.D" is "ward" here; for R\'s "ward.D2", pass the ',
                 'squared dissimilarities to "ward" and take the square root of the heights (the methods are %s)')
for (name in c("Ward", "ward.D2", "ward.D", "Single", ""))
  check_error(vhclust(three, name, n = 3), sprintf(if (startsWith(name, "ward.")) r_ward else unknown, name, methods),
              paste("method", deparse(name)))
# That recipe gives R's "ward.D2": its merges, and its heights as square roots.
d2 <- d^2
d2[] <- to_float(d2)
got <- vhclust(d2, "ward")
want <- stats::hclust(d, "ward.D2")
check(identical(got$merge, want$merge) && isTRUE(all.equal(sqrt(got$height), want$height, tolerance = 1e-5)),
      "ward on squared dissimilarities is R's ward.D2")
for (n in c(1L, 0L, -5L))
  check_error(.C("vexHclust", "single", single(1), n, integer(2), integer(2), integer(2), single(2), single(2)),
              "At least two observations are required for clustering", paste("n =", n))
# The initial search's schedule covers at most 2^20 observations: more are
# refused before any dissimilarity is read (the arrays here are far too short).
for (n in c(1048577L, .Machine$integer.max))
  check_error(.C("vexHclust", "single", single(1), n, integer(2), integer(2), integer(2), single(2), single(2)),
              sprintf("Too many observations for clustering: %d (at most 1048576)", n), paste("n =", n))
finish()
