# The command flows beyond the oracle comparisons: the cross-validation
# report, the default model path, dense reading, the scaling-parameter file
# and its round trip, quiet mode and the test command.
source(file.path(Sys.getenv("VEX_CLI_TESTS"), "cli.R"))

solver_line <- "^(Finished|Failed to reach) optimization in [0-9]+ iterations$"
percent <- function(s) as.numeric(sub("%$", "", s))

# --- cross-validation report (no model is written)
r <- run("vexsvm-train", "-q", "-v", "5", "-R", "11", iris_file)
tail_text <- sub("(?s).*\n\nResult of ", "Result of ", r$text, perl = TRUE)
m <- regmatches(tail_text, regexec(
  "^Result of 5-fold cross-validation:\n  Accuracy = ([0-9.]+)%\nIndividual training accuracy:\n  ((?:[0-9.]+% ){5})\n$",
  tail_text, perl = TRUE))[[1]]
check(r$status == 0L && length(m) == 3, "classification report: heading, accuracy, 5 fold figures, a line end")
if (length(m) == 3) {
  folds <- percent(strsplit(trimws(m[3]), " ")[[1]])
  # 150 rows in 5 folds of 30: the overall accuracy is the mean of the folds.
  check(abs(as.numeric(m[2]) - mean(folds)) < 1e-3, "overall accuracy is the folds' mean")
  theirs <- oracle("svm-train", "-v", "5", iris_file)
  oracle_acc <- as.numeric(sub(".*= ([0-9.]+)%", "\\1", grep("Cross Validation Accuracy", theirs, value = TRUE)))
  check(abs(as.numeric(m[2]) - oracle_acc) <= 4, "cross-validation accuracy close to svm-train -v 5")
}
check(!file.exists("iris.txt.model"), "cross-validation writes no model")
check_equal(run("vexsvm-train", "-q", "-v", "5", "-R", "11", iris_file)$text, r$text, "same seed, same report")
check_equal(sum(grepl(solver_line, run("vexsvm-train", "-v", "5", "-R", "11", iris_file)$lines)), 15L,
            "one solver line per class pair and fold (verbose)")

writeLines(readLines(quakes_file)[1:200], "quakes-200.txt")
r <- run("vexsvm-train", "-q", "-s", "3", "-v", "4", "-R", "2", "quakes-200.txt")
check(grepl("\n\nResult of 4-fold cross-validation:\n  Mean squared error = [0-9.e-]+\n  Squared correlation coefficient = [0-9.e-]+\nMean squared errors of individual training:\n  ([0-9.e-]+ ){4}\n$",
            r$text), "regression report: error, squared correlation, 4 fold errors")

# --- default model path: the data file's name in the current folder
invisible(dir.create("sub"))
invisible(file.copy(iris_file, "sub/iris-data"))
r <- run("vexsvm-train", "-q", "sub/iris-data")
check(r$status == 0L && file.exists("iris-data.model") && !file.exists("sub/iris-data.model"),
      "model written to <name>.model in the current folder")

# --- verbose and quiet output of a training
r <- run("vexsvm-train", iris_file, "verbose.model")
total <- as.integer(sub("TotalSV: ", "", grep("^TotalSV:", readLines("verbose.model"), value = TRUE)))
check_equal(r$lines[length(r$lines)], paste("Total nSV =", total), "verbose training ends with the model's SV total")
q <- run("vexsvm-train", "-q", iris_file, "quiet.model")
check_equal(q$text, banner("vexsvm-train"), "quiet training prints only the banner")
check_equal(sum(grepl(solver_line, r$lines)), 3L, "one solver line per class pair (verbose)")
check_equal(readLines("quiet.model"), readLines("verbose.model"), "quiet mode trains the same model")

# Quiet mode prints nothing but the banner and the results: for every SVM
# type, with probabilities, cross-validated (the report only), and for the
# other commands. The gradient marks of the nu and one-class solvers and the
# solver lines belong to verbose mode.
report <- "^\nResult of 5-fold cross-validation:\n(  [^\n]+\n){1,2}[^\n]+:\n  ([^ \n]+ ){5}\n$"
for (s in 0:4) {
  b <- if (s == 2) character(0) else c("-b", "1")
  for (a in list(character(0), b)) {
    q <- run("vexsvm-train", "-q", "-s", s, a, "-R", "3", iris_file, "quiet-type.model")
    label <- paste("-s", s, paste(a, collapse = " "))
    check(q$status == 0L && identical(q$text, banner("vexsvm-train")), paste("quiet train", label, "prints the banner only"))
    q <- run("vexsvm-predict", "-q", a, iris_file, "quiet-type.model", "quiet-type.out")
    check(q$status == 0L && identical(q$text, banner("vexsvm-predict")), paste("quiet predict", label, "prints the banner only"))
    q <- run("vexsvm-train", "-q", "-s", s, a, "-v", "5", "-R", "3", iris_file)
    rest <- substring(q$text, nchar(banner("vexsvm-train")) + 1)
    check(q$status == 0L && startsWith(q$text, banner("vexsvm-train")) && grepl(report, rest),
          paste("quiet train -v 5", label, "prints the banner and the report only"))
    q <- run("vexsvm-test", "-q", "-s", s, a, "-v", "5", "-R", "3", iris_file)
    check(q$status == 0L && identical(q$text, banner("vexsvm-test")), paste("quiet test -v 5", label, "prints the banner only"))
  }
}
q <- run("vexsvm-scale", "-q", iris_file, "quiet.scaled")
check(q$status == 0L && identical(q$text, banner("vexsvm-scale")), "quiet scale prints the banner only")

# An iteration limit that stops the solver is reported, and the model kept.
set.seed(1)
write_data("noise.txt", runif(300), matrix(runif(600), 300))
r <- run("vexsvm-train", "-q", "-s", "3", "-c", "1000", "-p", "0.001", "-L", "5", "noise.txt", "noise.model")
check(r$status == 0L && any(grepl("^Failed to reach optimization in [0-9]+ iterations$", r$lines)) &&
      file.exists("noise.model"), "the iteration limit ends the solve with the failed-to-reach line")
# Without -L a solve ends at max(10,000,000, 100 l) steps, with a warning:
# USArrests with a timestamp column (about 1.6e9 beside values of tens)
# would creep towards eps for hours.
stamped <- cbind(as.matrix(USArrests[-4]), 1.6e9 + 86400 * seq_len(50))
write_data("stamped.txt", ifelse(USArrests$UrbanPop > 65, 1, -1), stamped)
r <- run("vexsvm-train", "-q", "-s", "1", "-t", "0", "stamped.txt", "stamped.model")
check(r$status == 0L && any(r$lines == "Failed to reach optimization in 10000000 iterations") &&
      any(startsWith(r$lines, "WARNING: reaching max number of iterations (10000000) before the solver converged;")) &&
      file.exists("stamped.model"), "a solve without -L ends at the default limit with a warning")

# --- dense reading (-X) of the same text gives the same model and predictions
run("vexsvm-train", "-q", "-X", iris_file, "dense.model")
run("vexsvm-predict", "-q", "-X", iris_file, "dense.model", "dense.out")
run("vexsvm-predict", "-q", iris_file, "quiet.model", "sparse.out")
check_equal(readLines("dense.out"), readLines("sparse.out"), "dense and sparse reading predict alike")
check_equal(read_data("dense.model")$x, read_data("quiet.model")$x, "dense and sparse models hold the same vectors")

# --- scaling-parameter file: format, round trip, restore on other data
run("vexsvm-scale", "-q", "-x", "0:1", "-y", "-1:1", "-s", "q.range", "quakes-200.txt", "q.scaled")
raw <- read_data("quakes-200.txt")
expected <- c("X-scale: 0 1",
              sprintf("  %d: %g %g", 0:3, apply(raw$x, 2, min), apply(raw$x, 2, max)),
              "Y-scale: -1 1",
              sprintf("  %g %g", min(raw$y), max(raw$y)))
check_equal(readLines("q.range"), expected, "scaling-parameter file lines")
run("vexsvm-scale", "-q", "-r", "q.range", "quakes-200.txt", "q.restored")
check_equal(readLines("q.restored"), readLines("q.scaled"), "restoring the saved parameters scales alike")
scaled <- read_data("q.scaled")
check(all(scaled$x >= 0 & scaled$x <= 1) && all(abs(range(scaled$y) - c(-1, 1)) < 1e-6), "scaled into the ranges")

# The same parameters on other rows, against svm-scale restoring its own.
writeLines(readLines(quakes_file)[201:260], "quakes-rest.txt")
oracle("svm-scale", "-l", "0", "-u", "1", "-y", "-1", "1", "-s", "o.range", "quakes-200.txt")
writeLines(oracle("svm-scale", "-r", "o.range", "quakes-rest.txt"), "rest.oscaled")
run("vexsvm-scale", "-q", "-r", "q.range", "quakes-rest.txt", "rest.scaled")
ours <- read_data("rest.scaled")
theirs <- read_data("rest.oscaled")
check(max(abs(ours$x - theirs$x)) < 1e-4 && max(abs(ours$y - theirs$y)) < 1e-4,
      "restored parameters on new rows match svm-scale -r")

# Range specifications: quotes around the range are dropped; an empty one
# means no scaling, and a lone ':' is refused.
run("vexsvm-scale", "-q", "-x", "'0:1'", "quakes-200.txt", "quoted.out")
run("vexsvm-scale", "-q", "-x", "0:1", "quakes-200.txt", "plain.out")
check_equal(readLines("quoted.out"), readLines("plain.out"), "quoted range reads as 0:1")
run("vexsvm-scale", "-q", "-x", "", "quakes-200.txt", "none.out")
check(max(abs(read_data("none.out")$x - raw$x)) < 1e-9, "an empty range leaves the features unscaled")
check_failure(run("vexsvm-scale", "-q", "-x", ":", "quakes-200.txt", "colon.out"),
              "The scale parameter is of incorrect format.", "a lone ':' is refused")

# Restore and save under one name: the file is not rewritten.
writeLines(c(readLines("q.range"), "# kept"), "same.range")
run("vexsvm-scale", "-q", "-r", "same.range", "-s", "same.range", "quakes-200.txt", "same.out")
check_equal(readLines("same.range")[length(readLines("same.range"))], "# kept", "same save and restore name writes nothing")

# Restored bounds scale every feature they name and none they do not, as
# svm-scale -r does (oracle): rows that never name a bounded feature (its
# zeros) scale it all the same, in either spelling of the zeros; features
# without a line (in a gap of the file or past it) are left out, with one
# warning for each that the data name.
iris_range <- c("X-scale: -1 1", "  0: 4.3 7.9", "  1: 2 4.4", "  2: 1 6.9", "  3: 0.1 2.5")
writeLines(iris_range, "iris4.range")
writeLines(c("x", "-1 1", "1 4.3 7.9", "2 2 4.4", "3 1 6.9", "4 0.1 2.5"), "iris4.orange")
short_lines <- sub(" 3:.*", "", readLines(iris_file))
writeLines(short_lines, "iris-short.txt")
writeLines(c(paste(short_lines[1], "4:0"), short_lines[-1]), "iris-explicit.txt")
writeLines(oracle("svm-scale", "-r", "iris4.orange", "iris-short.txt"), "iris-short.oscaled")
theirs <- read_data("iris-short.oscaled")
for (spelling in c("iris-short.txt", "iris-explicit.txt")) {
  r <- run("vexsvm-scale", "-q", "-r", "iris4.range", spelling, "spelling.scaled")
  ours <- read_data("spelling.scaled")
  check(r$status == 0L && identical(dim(ours$x), c(150L, 4L)) && max(abs(ours$x - theirs$x)) < 1e-5,
        paste("restore scales the features the bounds name that", spelling, "leaves out, as svm-scale -r"))
}
writeLines(c("X-scale: -1 1", "  0: 0 2", "  1: 0 4", "  3: 0 10"), "gap.range")
writeLines(c("x", "-1 1", "1 0 2", "2 0 4", "4 0 10"), "gap.orange")
writeLines(c("1 1:1 4:8 6:2", "2 2:1 6:3", "1 3:5 4:2"), "gap.txt")
r <- run("vexsvm-scale", "-q", "-r", "gap.range", "gap.txt", "gap.scaled")
writeLines(oracle("svm-scale", "-r", "gap.orange", "gap.txt"), "gap.oscaled")
gap_warning <- function(j) {
  sprintf("Warning: feature %d of gap.txt has no bound in the scaling parameter file gap.range; it is left out.", j)
}
same_scaled <- function(a, b) {
  a <- read_data(a)
  b <- read_data(b)
  identical(a$y, b$y) && identical(dim(a$x), dim(b$x)) && max(abs(a$x - b$x)) < 1e-5
}
check(r$status == 0L && identical(grep("^Warning", r$lines, value = TRUE), gap_warning(c(3, 6))) &&
        same_scaled("gap.scaled", "gap.oscaled"),
      "features without a bound line are left out with one warning each, as svm-scale -r")

# Features of the data without a bound line are warned about, feature by
# feature as svm-scale warns with the same bounds in its format, and the
# output is svm-scale's.
writeLines(c("X-scale: -1 1", "  0: -40 -10", "  2: 0 700"), "part.range")
writeLines(c("x", "-1 1", "1 -40 -10", "3 0 700"), "part.orange")
r <- run("vexsvm-scale", "-q", "-r", "part.range", "quakes-200.txt", "part.out")
system2("svm-scale", c("-r", "part.orange", "quakes-200.txt"), stdout = "part.oout", stderr = "part.oerr")
peer <- readLines("part.oerr")
warned <- function(lines, pattern) as.integer(sub(pattern, "\\1", grep(pattern, lines, value = TRUE)))
ours <- warned(r$lines, "^Warning: feature ([0-9]+) of quakes-200.txt has no bound in the scaling parameter file part.range; it is left out.$")
check(r$status == 0L && identical(ours, c(2L, 4L)) && identical(ours, warned(peer, "^WARNING: feature index ([0-9]+) appeared.*")),
      "restore warns for each feature without a bound line, as svm-scale")
check(same_scaled("part.out", "part.oout"), "restore scales as svm-scale")

# Saved and restored, the scaling is the measured one, also for features
# measured at (0, 0) (no line in the file) in the middle and at the end:
# both leave them out, as svm-scale leaves out such constant features.
writeLines(c("1 1:-1 2:-1 4:2", "2 1:1 2:1 3:0 5:0", "3 1:2 4:1"), "zeros.txt")
for (x in c("-1:1", "0:1")) {
  run("vexsvm-scale", "-q", "-x", x, "-s", "zeros.range", "zeros.txt", "zeros.measured")
  r <- run("vexsvm-scale", "-q", "-x", x, "-r", "zeros.range", "zeros.txt", "zeros.restored")
  check(r$status == 0L && identical(readLines("zeros.restored"), readLines("zeros.measured")),
        paste("-x", x, "restored scaling equals the measured one"))
  bounds <- as.numeric(strsplit(x, ":")[[1]])
  writeLines(oracle("svm-scale", "-l", bounds[1], "-u", bounds[2], "zeros.txt"), "zeros.oscaled")
  check(same_scaled("zeros.measured", "zeros.oscaled"),
        paste("-x", x, "features 0 in every row are left out, as svm-scale leaves them"))
}

# Only the lines the file format has are restored: anything else (svm-scale's
# own range file, words, NaN, reversed bounds) is refused with its line.
bad_ranges <- list(
  list(c("x", "-1 1", "1 0 5"), 1, "not a scaling parameter line"),
  list(c("X-scale: -1 1", "  0: low high"), 2, "not a scaling parameter line"),
  list(c("X-scale: -1 1", "  0: 1 5 7"), 2, "not a scaling parameter line"),
  list(c("X-scale: -1 1", "  0: nan 5"), 2, "a value is not a finite number"),
  list(c("X-scale: -1 1", "", "  2: 5 1"), 3, "the lower bound exceeds the upper bound"),
  list(c("X-scale: 1 -1"), 1, "the lower bound exceeds the upper bound"),
  list(c("Y-scale: 0 1", "  inf 2"), 2, "a value is not a finite number"),
  list(c("  0: 1 5", "X-scale: -1 1"), 1, "a feature bound outside the X-scale block"),
  list(c("Y-scale: 0 1", "  1 3", "  0: 1 5"), 3, "a feature bound outside the X-scale block"),
  list(c("X-scale: -1 1", "  0: 1 5", "  1 3"), 3, "a label bound not right after a Y-scale line"),
  # A second line of a range or of a feature replaced the first, or was
  # dropped, without a word.
  list(c("X-scale: -1 1", "  0: 1 5", "X-scale: 0 1"), 3, "a second X-scale line (the first is line 1)"),
  list(c("Y-scale: 0 1", "  1 3", "Y-scale: -1 1", "  1 3"), 3, "a second Y-scale line (the first is line 1)"),
  list(c("X-scale: -1 1", "  0: 1 5", "  1: 2 4", "  0: 1 9"), 4, "a second bound line of feature 0"))
for (b in bad_ranges) {
  writeLines(b[[1]], "bad.range")
  check_failure(run("vexsvm-scale", "-q", "-r", "bad.range", "quakes-200.txt", "bad.out"),
                sprintf("Invalid scaling parameter file bad.range, line %d: %s.", b[[2]], b[[3]]),
                paste("restore refuses", paste(b[[1]], collapse = " / ")))
}

# A file without a range, or a Y-scale line without its bound line, is no
# scaling-parameter file.
file.create("empty.range")
writeLines(c("X-scale: -1 1", "  0: 1 5", "Y-scale: 0 1"), "nobound.range")
for (b in list(c("empty.range", "it states no X-scale or Y-scale range"),
               c("nobound.range", "the Y-scale line has no bound line"))) {
  check_failure(run("vexsvm-scale", "-q", "-r", b[1], "quakes-200.txt", "bad.out"),
                sprintf("Invalid scaling parameter file %s: %s.", b[1], b[2]), paste("restore refuses", b[1]))
}
# Data whose features are all 0 (lines of a label alone, or explicit zeros):
# -s writes an X-scale line without feature lines (with -y the label lines
# too), which -r refused; it restores as measured, as svm-scale restores
# its own file. On data with values it bounds no feature, and leaves every
# one out (they were written raw).
writeLines(c("1", "2", "3"), "zero-labels.txt")
writeLines(c("1 1:0 2:0", "2 3:0", "3 2:0"), "zero-values.txt")
writeLines(c("1 1:5 2:-3", "2 1:1 3:4"), "zero-other.txt")
for (f in c("zero-labels.txt", "zero-values.txt")) {
  for (y in list(character(0), c("-y", "0:1"))) {
    run("vexsvm-scale", "-q", y, "-s", "zero.range", f, "zero.measured")
    oracle("svm-scale", if (length(y) > 0) c("-y", "0", "1"), "-s", "zero.orange", f)
    for (g in c(f, "zero-other.txt")) {
      r <- run("vexsvm-scale", "-q", "-r", "zero.range", g, "zero.restored")
      writeLines(oracle("svm-scale", "-r", "zero.orange", g), "zero.oscaled")
      check(r$status == 0L && (g != f || identical(readLines("zero.restored"), readLines("zero.measured"))) &&
              identical(readLines("zero.restored"), readLines("zero.oscaled")),
            paste("restore of", g, "with the range of", f, "measured with", paste(c("-x -1:1", y), collapse = " "),
                  "as svm-scale restores"))
    }
  }
}

# A file cut inside its last line read the cut number ("2." of "2.5"): every
# file that -s writes ends with a line end, one that does not is refused.
run("vexsvm-scale", "-q", "-s", "whole.range", "quakes-200.txt", "whole.out")
whole <- readBin("whole.range", "raw", file.size("whole.range"))
writeBin(whole[-length(whole)], "cut.range")
check_failure(run("vexsvm-scale", "-q", "-r", "cut.range", "quakes-200.txt", "bad.out"),
              sprintf("The scaling parameter file cut.range looks cut: its last line, %d, has no line end.",
                      length(readLines("whole.range"))), "restore refuses a cut file")
# The file decides both ranges: the options' range of one it does not state
# would scale every value to its lower bound.
run("vexsvm-scale", "-q", "-x", "", "-y", "0:1", "-s", "y.range", "quakes-200.txt", "y.measured")
r <- run("vexsvm-scale", "-q", "-r", "y.range", "quakes-200.txt", "y.restored")
check(r$status == 0L && identical(readLines("y.restored"), readLines("y.measured")), "a Y-scale file leaves x unscaled")
run("vexsvm-scale", "-q", "-s", "x.range", "quakes-200.txt", "x.measured")
r <- run("vexsvm-scale", "-q", "-r", "x.range", "quakes-200.txt", "x.restored")
check(r$status == 0L && identical(readLines("x.restored"), readLines("x.measured")), "an X-scale file leaves y unscaled")
# Unless -y asks for it: the labels then scale by their own range, as
# svm-scale -y scales them with a range file without a y line.
oracle("svm-scale", "-s", "x.orange", "quakes-200.txt")
writeLines(oracle("svm-scale", "-y", "0", "1", "-r", "x.orange", "quakes-200.txt"), "x.oy")
r <- run("vexsvm-scale", "-q", "-y", "0:1", "-r", "x.range", "quakes-200.txt", "x.y")
ours <- read_data("x.y")
theirs <- read_data("x.oy")
check(r$status == 0L && max(abs(ours$y - theirs$y)) < 1e-5 && max(abs(ours$x - theirs$x)) < 1e-5,
      "-y with an X-scale file scales the labels by their own range, as svm-scale")

# Model and scaling-parameter files with CR LF line ends read as LF ones.
crlf <- function(from, to) writeBin(charToRaw(paste0(readLines(from), "\r\n", collapse = "")), to)
run("vexsvm-train", "-q", "-x", "0:1", iris_file, "lf.model")
crlf("lf.model", "crlf.model")
run("vexsvm-predict", "-q", iris_file, "lf.model", "lf.out")
r <- run("vexsvm-predict", "-q", iris_file, "crlf.model", "crlf.out")
check(r$status == 0L && identical(readLines("crlf.out"), readLines("lf.out")), "CRLF model file predicts as LF")
crlf("q.range", "crlf.range")
r <- run("vexsvm-scale", "-q", "-r", "crlf.range", "quakes-200.txt", "crlf.scaled")
check(r$status == 0L && identical(readLines("crlf.scaled"), readLines("q.scaled")), "CRLF scaling file restores as LF")

# A model scaled over fewer features than the data it predicts: the extra
# features have no bounds and are read unscaled.
writeLines(sub(" 3:.*", "", readLines(iris_file)), "iris-2.txt")
run("vexsvm-train", "-q", "-x", "-1:1", "iris-2.txt", "two.model")
r <- run("vexsvm-predict", "-q", iris_file, "two.model", "two.out")
check(r$status == 0L && length(readLines("two.out")) == 150, "predicts data with more features than the model's bounds")

# A model trained with -x scales every feature its bounds name, also those
# that test rows leave out (their zeros): both spellings of the zeros predict
# alike, and as svm-scale -r, svm-train and svm-predict do.
oracle("svm-scale", "-s", "iris.orange", iris_file)
writeLines(oracle("svm-scale", iris_file), "iris.oscaled")
oracle("svm-train", "-q", "iris.oscaled", "iris-scaled.peer")
writeLines(oracle("svm-scale", "-r", "iris.orange", "iris-short.txt"), "short.oscaled")
oracle("svm-predict", "short.oscaled", "iris-scaled.peer", "short.peer.out")
run("vexsvm-train", "-q", "-x", "-1:1", iris_file, "x.model")
for (dense in c("", "-X")) {
  args <- if (nzchar(dense)) dense else character(0)
  run("vexsvm-predict", "-q", args, "iris-short.txt", "x.model", "short.out")
  r <- run("vexsvm-predict", "-q", args, "iris-explicit.txt", "x.model", "explicit.out")
  ours <- as.numeric(readLines("short.out"))
  check(r$status == 0L && identical(readLines("short.out"), readLines("explicit.out")) &&
          sum(ours != as.numeric(readLines("short.peer.out"))) <= 1,
        paste("a -x model", dense, "predicts rows that leave bounded features out as svm-scale -r and svm-predict"))
}

# vexsvm-test scales as vexsvm-train does: it solves the problem svm-train
# solves on svm-scale's file (the same objectives, to the tolerance).
objectives <- function(lines) as.numeric(sub("^obj = ([^,]+),.*", "\\1", grep("^obj = ", lines, value = TRUE)))
writeLines(oracle("svm-scale", "-y", "0", "1", "quakes-200.txt"), "quakes-xy.oscaled")
for (case in list(list(c("-x", "-1:1"), character(0), iris_file, "iris.oscaled"),
                  list(c("-s", "3", "-x", "-1:1", "-y", "0:1"), c("-s", "3"), "quakes-200.txt", "quakes-xy.oscaled"))) {
  r <- run("vexsvm-test", case[[1]], case[[3]])
  peer <- objectives(oracle("svm-train", case[[2]], case[[4]], "test.peer"))
  ours <- objectives(r$lines)
  check(r$status == 0L && length(ours) == length(peer) && length(peer) > 0 && all(abs(ours / peer - 1) < 1e-3),
        paste("vexsvm-test", paste(case[[1]], collapse = " "), "solves svm-train's problem on svm-scale's file"))
}

# A model whose support vectors end before its bound lines (their last
# feature scaled to 0): new samples are still scaled on every feature the
# lines give. Oracle: the decision values computed in R.
writeLines(c("SvmType: smo-C-classification", "KernelType: radial", "Gamma: 1", "X-scale: 0 1", "  0: 0 1",
             "  1: 0 10", "NrClass: 2", "TotalSV: 2", "Rho: 0.01", "Labels: 1 2", "NrSV: 1 1", "SV:",
             "1 1:0.2", "-1 1:0.8"), "short-sv.model")
samples <- rbind(c(0.45, 10), c(0.45, 0), c(0.55, 10), c(0.4, 5))
write_data("short-sv.txt", rep(1, 4), samples)
scaled_samples <- cbind(samples[, 1], samples[, 2] / 10)
rbf <- function(x, v) exp(-sum((x - v)^2))
decision <- apply(scaled_samples, 1, function(s) rbf(s, c(0.2, 0)) - rbf(s, c(0.8, 0)) - 0.01)
r <- run("vexsvm-predict", "-q", "short-sv.txt", "short-sv.model", "short-sv.out")
check(r$status == 0L && identical(as.numeric(readLines("short-sv.out")), ifelse(decision > 0, 1, 2)),
      "features past the support vectors are scaled by the model's bound lines")

# --- the regression figure of predict is the squared correlation (stats::cor)
run("vexsvm-train", "-q", "-s", "3", "quakes-200.txt", "quakes.model")
r <- run("vexsvm-predict", "quakes-200.txt", "quakes.model", "quakes.out")
figure <- as.numeric(sub(".*= ", "", grep("^Squared correlation coefficient = ", r$lines, value = TRUE)))
predicted <- as.numeric(readLines("quakes.out"))
check(length(figure) == 1 && abs(figure - cor(predicted, raw$y)^2) < 1e-4 && !any(grepl("Pearson", r$lines)),
      "predict prints the squared correlation under its name")
# Constant predictions (a model of one vector of coefficient 0): the squared
# correlation is 0 / 0, printed as the NaN it is (svm-predict prints -nan
# where its sums cancel exactly), not a residue of rounding; the error is
# still the mean squared error.
writeLines(c("SvmType: smo-epsilon-regression", "KernelType: linear", "NrClass: 2", "TotalSV: 1", "Rho: -0.3",
             "SV:", "0 1:1"), "constant.model")
r <- run("vexsvm-predict", "quakes-200.txt", "constant.model", "constant.out")
error <- as.numeric(sub(".*= ", "", grep("^Mean squared error = ", r$lines, value = TRUE)))
check(r$status == 0L && all(as.numeric(readLines("constant.out")) == 0.3) &&
        any(grepl("^Squared correlation coefficient = -?nan$", r$lines)) &&
        isTRUE(abs(error / mean((0.3 - raw$y)^2) - 1) < 1e-5),
      "constant predictions: the squared correlation is NaN, the error the mean squared error")

# --- the test command on its synthetic data
r <- run("vexsvm-test", "-R", "5")
check(r$status == 0L && sum(grepl(solver_line, r$lines)) == 1L, "test command trains once on synthetic data")
nsv <- as.integer(sub(".*nSV = ([0-9]+),.*", "\\1", grep("^nSV = ", r$lines, value = TRUE)))
check(length(nsv) == 1 && nsv >= 1 && nsv <= 12, "the synthetic problem has at most 12 support vectors")
check_equal(run("vexsvm-test", "-R", "5", "-M", "10", "-N", "100", "-T")$text, r$text,
            "-T restores 5 features and 12 samples")
big <- run("vexsvm-test", "-R", "5", "-M", "3", "-N", "60")
check(!identical(big$text, r$text) && big$status == 0L, "-M and -N size the synthetic data")
r <- run("vexsvm-test", "-R", "5", "-v", "3")
check(r$status == 0L && sum(grepl(solver_line, r$lines)) == 3L, "test command cross-validates with -v 3")
r <- run("vexsvm-test", "-s", "3", iris_file)
check(r$status == 0L && sum(grepl(solver_line, r$lines)) == 1L, "test command reads a data file densely")

finish()
