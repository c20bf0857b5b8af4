# vexDistance against stats::dist: every metric, missing and infinite values,
# two row blocks, the worked examples, and the rejected arguments.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())

# Values rounded to single precision, so that dist() sees what the GPU sees.
to_float <- function(x) {
  y <- readBin(writeBin(as.vector(x), raw(), size = 4), "double", size = 4, n = length(x))
  dim(y) <- dim(x)
  y
}

vdist <- function(x, method, p = 2, init = 0) {
  x <- as.matrix(x)
  n <- nrow(x)
  as.vector(.C("vexDistance", method, as.single(x), as.integer(n), as.integer(ncol(x)), as.single(p),
     d = as.single(rep(init, n * (n - 1) / 2)), NAOK = TRUE)$d)
}

# Relative agreement, with identical positions of NaN and of infinities.
check_close <- function(actual, expected, tol, label) {
  same_na <- identical(is.na(actual), is.na(expected))
  ok <- same_na && length(actual) == length(expected)
  if (ok) {
    a <- actual[!is.na(expected)]
    e <- expected[!is.na(expected)]
    fin <- is.finite(e)
    ok <- identical(a[!fin], e[!fin]) && all(abs(a[fin] - e[fin]) <= tol * abs(e[fin]))
  }
  detail <- if (!ok) {
    if (!same_na) sprintf("NaN positions differ (%d vs %d)", sum(is.na(actual)), sum(is.na(expected)))
    else sprintf("largest relative error %g", max(abs(actual - expected) / abs(expected), na.rm = TRUE))
  }
  .vt_report(ok, label, detail)
}

oracle <- function(x, method, p = 2) as.vector(suppressWarnings(dist(x, method, p = p)))

metrics <- list(list("euclidean", 2), list("maximum", 2), list("manhattan", 2), list("canberra", 2),
                list("binary", 2), list("minkowski", 3), list("minkowski", 0.5))
tol_of <- function(method) if (method == "minkowski") 1e-5 else 1e-6

set.seed(7)
# Dense data with exact zeros (binary and canberra need some).
dense <- matrix(rnorm(61 * 9), 61, 9)
dense[sample(length(dense), 60)] <- 0
dense <- to_float(dense)

# The same with missing values, infinities, a row without any usable value and
# two all-zero rows.
holes <- dense
holes[sample(length(holes), 50)] <- NA
holes[sample(length(holes), 12)] <- Inf
holes[sample(length(holes), 12)] <- -Inf
holes[5, ] <- NA
holes[9, ] <- 0
holes[10, ] <- 0
holes[11, ] <- c(Inf, rep(NA, 8))

for (mp in metrics) {
  method <- mp[[1]]
  p <- mp[[2]]
  label <- if (method == "minkowski") sprintf("minkowski p=%g", p) else method
  check_close(vdist(dense, method, p), oracle(dense, method, p), tol_of(method), paste(label, "dense"))
  check_close(vdist(holes, method, p), oracle(holes, method, p), tol_of(method),
              paste(label, "missing and infinite values"))
}

# Powers whose sum overflows or underflows single precision while the
# distances are in range, mixed with pairs it does not affect: the first
# fixture's 500^100 overflows, the second's 0.04^100 underflows to 0, the
# third has a missing value, an infinity and two equal rows. The powers stay
# within what dist's double-precision sum holds; the limit of a huge power is
# the maximum distance (dist's own sum overflows there).
steep <- list(to_float(matrix(c(1, 2, 4, 3, 5, 9) * 100, 3)), to_float(matrix(c(1, 2, 4, 3, 5, 9) / 100, 3)),
              to_float(rbind(c(1, 2, 3, 4) * 300, c(NA, 5, 1, 2) * 300, c(1, 2, 3, 4) * 300, c(Inf, 0, 0, 0),
                             c(0.5, 0.25, 2, 1) * 300)))
for (k in seq_along(steep)) {
  for (p in c(30, 90))
    check_close(vdist(steep[[k]], "minkowski", p), oracle(steep[[k]], "minkowski", p), 1e-5,
                sprintf("minkowski p=%g, fixture %d: a power sum out of range is rescaled", p, k))
  check_close(vdist(steep[[k]], "minkowski", 1e30), oracle(steep[[k]], "maximum"), 1e-6,
              sprintf("minkowski p=1e30, fixture %d: the maximum distance", k))
}

# Data whose squares, powers or sums leave single precision while the
# distances are in range: the same points scaled by 1e20 (squares overflow),
# by 1e-25 (squares underflow to 0), by 1e-22 (subnormal squares, which
# lose most of their digits), rows of both scales and of scale 1 mixed
# with a missing value and an infinity, and values from 2^127 up whose
# Canberra sums overflow. The oracle's doubles are rounded to single
# precision, so a distance out of its range is Inf on both sides.
set.seed(5)
unit <- matrix(rnorm(12 * 4), 12, 4)
mixed <- unit * c(1e20, 1e-25, 1)
mixed[2, 3] <- NA
mixed[6, 1] <- Inf
huge <- rbind(c(3e38, -1, 2e38), c(2e38, 1, -3e38), c(-1e38, 3e38, 3e38), c(1, 2, 3))
scaled <- list(list("1e20", unit * 1e20), list("1e-25", unit * 1e-25),
               list("1e-22", unit * 1e-22), list("mixed scales", mixed),
               list("near the largest float", huge))
for (case in scaled) {
  x <- to_float(case[[2]])
  for (mp in list(list("euclidean", 2), list("minkowski", 2), list("manhattan", 2), list("canberra", 2),
                  list("maximum", 2)))
    check_close(vdist(x, mp[[1]], mp[[2]]), to_float(oracle(x, mp[[1]], mp[[2]])), tol_of(mp[[1]]),
                sprintf("%s, data %s: in range where dist is", mp[[1]], case[[1]]))
}

# Squares and powers below the normal range whose sums are not: each term
# keeps few digits (a square near 1e-43 is rounded to a multiple of 1.4e-45),
# and 100,000 of them make a sum above the smallest normal float. Rows of 0,
# 3.5e-22 and 7.3e-22, three of them (a few long rows, split among the
# threads) and nine (the row blocks); p = 3 between 0 and 4.6e-15 (cubes
# near 1e-43) on 200,000 columns.
for (n in c(3, 9)) {
  x <- to_float(matrix(c(0, 3.5e-22, 7.3e-22), n, 100000))
  check_close(vdist(x, "minkowski", 2), oracle(x, "minkowski", 2), 1e-5,
              sprintf("%d x 100,000 of 1e-22, minkowski p=2: subnormal terms, normal sums", n))
  check_close(vdist(x, "euclidean"), oracle(x, "euclidean"), 1e-6,
              sprintf("%d x 100,000 of 1e-22, euclidean: subnormal squares, normal sums", n))
}
cubes <- to_float(rbind(rep(0, 200000), rep(4.6e-15, 200000)))
check_close(vdist(cubes, "minkowski", 3), oracle(cubes, "minkowski", 3), 1e-5,
            "2 x 200,000, minkowski p=3: subnormal cubes, a normal sum")

# Two row blocks (4096 + 1): the diagonal block, the one-row off-diagonal
# block and the diagonal block of one observation.
big <- matrix(rnorm(4097 * 3), 4097, 3)
big[sample(length(big), 100)] <- NA
big[4097, 2] <- 0
big <- to_float(big)
# The block schedule does not depend on the metric; the metrics themselves
# are covered above.
check_close(vdist(big, "euclidean"), oracle(big, "euclidean"), 1e-6, "euclidean n = 4097")
check_close(vdist(big, "minkowski", 1.5), oracle(big, "minkowski", 1.5), 1e-5, "minkowski n = 4097")

# The bits of every metric on a fixture with missing, infinite and zero values
# and rows without usable values, as they were before the kernels were tiled
# and vectorised on the host: faster kernels must not change a result.
bits_md5 <- function(d) {
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(writeBin(as.vector(d), raw(), size = 4), f)
  unname(tools::md5sum(f))
}
set.seed(31)
fixture <- matrix(rnorm(203 * 37), 203, 37)
fixture[sample(length(fixture), 400)] <- 0
# The same with three holes only: runs of components without any mix with
# runs that have one.
sparse <- fixture
sparse[c(5, 900, 4000)] <- c(NA, Inf, -Inf)
fixture[sample(length(fixture), 300)] <- NA
fixture[sample(length(fixture), 40)] <- Inf
fixture[sample(length(fixture), 40)] <- -Inf
fixture[7, ] <- NA
fixture[8, ] <- 0
fixture_bits <- list(
  list("euclidean", 2, "97734448bf7c65c589c57d7128f922bb"), list("maximum", 2, "534551098ad1bd47246f19219411142f"),
  list("manhattan", 2, "0846ea2037dc4faa00af199f9abed621"), list("canberra", 2, "5ab734e890e8d856ab7e13b6e9795427"),
  list("binary", 2, "fc1b6f6f7a4bc21214f2f58c32dfaae6"), list("minkowski", 3, "d3d354296767203a64418c814b6a848e"),
  list("minkowski", 0.5, "c142dc51029ac8780ad4aef2e83d7646"))
for (case in fixture_bits)
  check_equal(bits_md5(vdist(fixture, case[[1]], case[[2]])), case[[3]],
              sprintf("%s p=%g: the same bits as before", case[[1]], case[[2]]))
sparse_bits <- list(list("euclidean", "383c02752955de4a11fe2c4321f3061e"),
                    list("maximum", "e4454ce37536741680a0c0045f86df95"),
                    list("manhattan", "4145d064699bd815f533d19be601809a"))
for (case in sparse_bits)
  check_equal(bits_md5(vdist(sparse, case[[1]])), case[[2]], sprintf("%s, three holes: the same bits as before", case[[1]]))

# Many variables: the row blocks hold only the observations there are (two
# blocks of 4096 x 300,000 values took 4.9 GB).
peak_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}
wide <- to_float(matrix(rnorm(3 * 300000), 3))
before <- peak_mb()
# Long rows keep single precision's digits: a float sum of 300,000 terms
# would be off by some 3e-5, runs of them summed in double are not. A few
# rows are split among the threads; with zeros, missing and infinite values
# too.
holey <- wide
holey[sample(length(holey), 30000)] <- 0
holey[sample(length(holey), 3000)] <- NA
holey[sample(length(holey), 300)] <- -Inf
for (mp in metrics)
  for (case in list(list("", wide), list(", with holes", holey)))
    check_close(vdist(case[[2]], mp[[1]], mp[[2]]), oracle(case[[2]], mp[[1]], mp[[2]]),
                if (mp[[1]] == "minkowski") 2e-6 else 2e-7,
                sprintf("3 x 300,000%s, %s p=%g: the distances of long rows to single precision", case[[1]], mp[[1]],
                        mp[[2]]))
check(peak_mb() - before < 256, "3 x 300,000: peak memory stays small")

# Worked examples.
check_close(vdist(rbind(c(1, 0, 1, 0), c(1, 1, 0, 0)), "binary"), 2 / 3, 1e-6,
            "binary: proportion of mismatches among the non-zero components")
check_equal(vdist(rbind(c(0, 0, 0), c(0, 0, 0)), "binary"), 0, "binary: two all-zero observations")
check(is.nan(vdist(rbind(c(NA, Inf), c(0, 1)), "binary")), "binary: nothing usable")
check_close(vdist(rbind(c(0, 1), c(0, 3)), "canberra"), 1, 1e-6, "canberra: zero pair skipped, rest rescaled")
# The smallest subnormal float against 0 is a whole term; only two zeros are skipped.
tiny <- rbind(c(2^-149, 3 * 2^-149, 1, 0), c(0, 2^-149, 2, 0))
check_close(vdist(tiny, "canberra"), oracle(tiny, "canberra"), 1e-6, "canberra: 2^-149 against 0 counts 1")
check_close(vdist(rbind(c(Inf, Inf, Inf, 1), c(5, Inf, -Inf, 3)), "canberra"), 10 / 3, 1e-6,
            "canberra: (Inf, 5) and (Inf, -Inf) count 1, (Inf, Inf) is skipped")
check_close(vdist(rbind(c(NA, 1, 2, 0), c(7, 5, 1, 0)), "maximum"), 4, 1e-6, "maximum: not rescaled")
check_close(vdist(rbind(c(NA, 1, 2, 0), c(7, 5, 1, 0)), "manhattan"), 5 * 4 / 3, 1e-6,
            "manhattan: rescaled by 4/3")
check_close(vdist(rbind(c(Inf, 0), c(Inf, 2)), "euclidean"), sqrt(8), 1e-6, "euclidean: Inf - Inf skipped")
for (method in c("euclidean", "maximum", "manhattan", "canberra", "binary", "minkowski"))
  check(is.nan(vdist(rbind(c(NA, NA), c(NA, 1)), method)), paste(method, "all components missing"))
check_equal(vdist(matrix(1:3, 1), "euclidean"), numeric(0), "n = 1 writes nothing")
check_equal(as.vector(.C("vexDistance", "euclidean", single(0), 0L, 3L, as.single(2), d = single(2))$d), c(0, 0),
            "n = 0 computes and writes nothing")

# Rejected arguments.
call_raw <- function(method, n, m, p = 2)
  .C("vexDistance", method, single(4), as.integer(n), as.integer(m), as.single(p), d = single(3), NAOK = TRUE)
for (name in c("Euclidean", "euclidean ", "euc", ""))
  check_error(call_raw(name, 2, 2), "Undefined distance type", paste("method name", deparse(name)))
check_error(call_raw("euclidean", -3, 2), "Invalid non-negative integral n parameter", "negative n")
check_error(call_raw("manhattan", 2, 0), "Invalid positive integral m parameter", "m = 0")
check_error(call_raw("minkowski", 2, 2, 0), "Invalid positive real p parameter", "minkowski p = 0")
check_error(call_raw("minkowski", 2, 2, -1), "Invalid positive real p parameter", "minkowski p < 0")
check_error(call_raw("minkowski", 2, 2, NaN), "Invalid positive real p parameter", "minkowski p = NaN")
check_error(call_raw("minkowski", 2, 2, -Inf), "Invalid positive real p parameter", "minkowski p = -Inf")
# stats::dist refuses an infinite power too; its limit is the maximum metric.
check_error(call_raw("minkowski", 2, 2, Inf),
            "Invalid finite real p parameter: use the maximum distance for an infinite power", "minkowski p = Inf")
check_equal(call_raw("euclidean", 2, 2, -1)$d[1], 0, "p is not checked for the other metrics")
check_error(call_raw("euclidean", .Machine$integer.max, .Machine$integer.max),
            "A data matrix of 2147483647 x 2147483647 values does not fit in memory", "n x m too large")
finish()
