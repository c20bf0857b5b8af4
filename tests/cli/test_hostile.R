# Hostile input to the program: kernels that overflow, malformed data lines,
# a huge feature index, model headers in another order, and error paths.
# Each must end with a clear message (or a sound result), never a crash, a
# hang or a leak (the sanitized test tree runs this script too).
source(file.path(Sys.getenv("VEX_CLI_TESTS"), "cli.R"))

# --- infinite kernel values: the solver stops with its error, naming the
# first training row whose kernel value with itself overflows (a row of the
# first fold's training part under -v)
overflowed <- function(row) {
  sprintf(paste("Failed to optimize the svm: the kernel value of row %d of the training data with itself",
                "overflows double precision; gamma, coef0 or degree is too large for these data."), row)
}
overflows <- list(c("-t", "1", "-d", "400"), c("-t", "1", "-g", "1e200"), c("-t", "1", "-r", "1e300"),
                  c("-s", "3", "-t", "1", "-d", "400"), c("-t", "1", "-d", "400", "-X"))
for (a in overflows) {
  check_failure(run("vexsvm-train", "-q", a, iris_file, "overflow.model"), overflowed(1),
                paste("train", paste(a, collapse = " ")))
}
r <- run("vexsvm-train", "-q", "-t", "1", "-d", "400", "-v", "5", iris_file)
check(r$status == 1L && grepl("^Failed to optimize the svm: the kernel value of row [0-9]+ of the training data",
                              r$lines[length(r$lines)]), "cross-validation with an overflowing kernel")
# The nu and one-class solvers print their gradient dots first.
for (s in c("1", "2", "4")) {
  r <- run("vexsvm-train", "-q", "-s", s, "-t", "1", "-d", "400", iris_file, "overflow.model")
  check(r$status == 1L && endsWith(r$text, paste0(overflowed(1), "\n")),
        paste("train -s", s, "with an overflowing kernel"))
}
# A value too large to square is named by its row, with every kernel.
writeLines(c("1 1:2 2:1", "1 1:1e300 2:1", "2 1:3 2:0", "2 1:4 2:1"), "huge.txt")
for (t in c("0", "1", "2")) {
  check_failure(run("vexsvm-train", "-q", "-t", t, "huge.txt", "overflow.model"),
                paste("Failed to optimize the svm: row 2 of the training data holds a value that is not a number",
                      "or too large to square in double precision (above about 1e154); scale the data."),
                paste("a value of 1e300 with kernel", t))
}
# Regression labels too large for the solver's arithmetic are named by the
# label and its row (svm-train trains on them into a model of rho -inf).
writeLines(c("1.7e308 1:0.1 2:0.5", "1.7e308 1:0.3 2:0.2", "-1.7e308 1:0.9 2:0.7", "0 1:0.5 2:0.4"), "huge-y.txt")
writeLines(c("5 1:0.1 2:0.5", "1.7e308 1:0.3 2:0.2", "1e308 1:0.9 2:0.7", "0 1:0.5 2:0.4"), "huge-y2.txt")
for (a in list(c("-s", "3", "huge-y.txt"), c("-s", "4", "huge-y.txt"), c("-s", "3", "huge-y2.txt"),
               c("-s", "4", "-X", "huge-y2.txt"))) {
  row <- if (a[length(a)] == "huge-y.txt") 1 else 2
  check_failure(run("vexsvm-train", "-q", a, "overflow.model"),
                sprintf(paste("Failed to optimize the svm: the regression label 1.7e+308 of row %d is too large for",
                              "double precision arithmetic; scale the labels."), row),
                paste("train", paste(a, collapse = " ")))
}
r <- run("vexsvm-train", "-q", "-s", "3", "-v", "2", "-R", "1", "huge-y2.txt")
check(r$status == 1L && grepl("^Failed to optimize the svm: the regression label 1(e\\+308|.7e\\+308) of row [0-9]",
                              r$lines[length(r$lines)]), "cross-validation with labels too large")
check(!file.exists("overflow.model"), "no model after a failed training")
# Cross-validation checks the labels as training does: fractional
# classification labels once gave an accuracy of 0%.
writeLines(c("1.5 1:0.1", "2 1:0.3", "1.5 1:0.9", "2 1:0.5"), "fractional.txt")
check_failure(run("vexsvm-train", "-q", "-v", "2", "fractional.txt"),
              "Only integer values are supported for classification.", "cross-validation of fractional labels")

# --- a feature index repeated within a line is refused, and so is a value
# with more than a number (a decimal comma was read as the part before it);
# indexes out of order are read as the sorted line
writeLines(c("1 1:5.1 1:9.9 2:3.5", "-1 2:1"), "repeated.txt")
writeLines(c("1 1:5.1 3:1", "-1 3:1 2:3.5 3:2"), "repeated-unsorted.txt")
writeLines(c("1 1:5,1 2:3.5", "-1 2:1"), "comma.txt")
writeLines(c("1 1:5.1 2:3.5.2", "-1 2:1"), "two-points.txt")
bad_lines <- list(list("repeated.txt", 1, "the feature index 1 appears twice"),
                  list("repeated-unsorted.txt", 2, "the feature index 3 appears twice"),
                  list("comma.txt", 1, "'5,1' is not a number"), list("two-points.txt", 1, "'3.5.2' is not a number"))
for (b in bad_lines) {
  for (dense in list(character(0), "-X")) {
    check_failure(run("vexsvm-train", "-q", dense, b[[1]], "bad.model"),
                  sprintf("Error in loading SVM numeric values in %s at line %d: %s.", b[[1]], b[[2]], b[[3]]),
                  paste("train", dense, b[[1]]))
  }
}
iris_lines <- readLines(iris_file)
reversed <- vapply(strsplit(iris_lines, " "), function(t) paste(c(t[1], rev(t[-1])), collapse = " "), "")
writeLines(reversed, "iris-reversed.txt")
for (dense in list(character(0), "-X")) {
  run("vexsvm-train", "-q", dense, iris_file, "sorted.model")
  r <- run("vexsvm-train", "-q", dense, "iris-reversed.txt", "reversed.model")
  check(r$status == 0L && identical(readLines("reversed.model"), readLines("sorted.model")),
        paste("train", dense, "on features in reverse order: the sorted file's model"))
  run("vexsvm-predict", "-q", dense, iris_file, "sorted.model", "sorted.out")
  run("vexsvm-predict", "-q", dense, "iris-reversed.txt", "sorted.model", "reversed.out")
  check_equal(readLines("reversed.out"), readLines("sorted.out"), paste("predict", dense, "features in reverse order"))
}
run("vexsvm-scale", "-q", iris_file, "sorted.scaled")
run("vexsvm-scale", "-q", "iris-reversed.txt", "reversed.scaled")
check_equal(readLines("reversed.scaled"), readLines("sorted.scaled"), "scale features in reverse order")

# --- scaled data that store no value (constant features, one row, restored
# bounds under which every value is 0) are written, not a crash
writeLines(c("1 1:1 2:1", "2 1:1 2:1"), "constant.txt")
writeLines("1 1:1 2:3", "one-row.txt")
writeLines(c("X-scale: 0 1", "  0: 1 1", "  1: 1 1"), "flat.range")
empty_cases <- list(list("constant.txt", character(0)), list("one-row.txt", character(0)),
                    list("constant.txt", c("-r", "flat.range")))
for (e in empty_cases) {
  r <- run("vexsvm-scale", "-q", "-x", "0:1", e[[2]], e[[1]], "empty.scaled")
  check(r$status == 0L && identical(readLines("empty.scaled"), paste0(read_labels(e[[1]]), " ")),
        paste("scale -x 0:1", paste(e[[2]], collapse = " "), e[[1]], "writes labels only"))
}
# Their models have support vectors without values, and predict as
# svm-train's models of the data svm-scale scales alike.
for (f in c("constant.txt", "one-row.txt")) {
  r <- run("vexsvm-train", "-q", "-x", "0:1", f, "empty.model")
  model <- readLines("empty.model")
  check(r$status == 0L && all(grepl("^[-0-9.e]+ $", model[(which(model == "SV:") + 1):length(model)])),
        paste("train -x 0:1", f, "writes support vectors without values"))
  writeLines(oracle("svm-scale", "-l", "0", "-u", "1", f), "oracle.scaled")
  oracle("svm-train", "-q", "oracle.scaled", "oracle.model")
  oracle("svm-predict", "oracle.scaled", "oracle.model", "oracle.out")
  for (dense in list(character(0), "-X")) {
    r <- run("vexsvm-predict", "-q", dense, f, "empty.model", "empty.out")
    check(r$status == 0L && identical(as.numeric(readLines("empty.out")), as.numeric(readLines("oracle.out"))),
          paste("predict", dense, "with the model of", f, "as svm-predict"))
  }
}

# --- a data file of labels alone (what svm-scale writes of constant
# features) trains on zero vectors, as svm-train does, and every type
# predicts those rows and rows with values as svm-predict does; svm-train's
# nu-classification model of such data is NaN (rho -nan), ours finite, so
# there only the rows of the training file are compared
writeLines(c("1", "2", "1", "2", "2"), "labels-only.txt")
writeLines(c("1 1:0.5", "2 2:1 3:-2"), "with-values.txt")
for (s in c("0", "1", "2", "3", "4")) {
  oracle("svm-train", "-q", "-s", s, "labels-only.txt", "labels-only.peer")
  for (dense in list(character(0), "-X")) {
    r <- run("vexsvm-train", "-q", "-s", s, dense, "labels-only.txt", "labels-only.model")
    for (f in if (s == "1") "labels-only.txt" else c("labels-only.txt", "with-values.txt")) {
      oracle("svm-predict", "-q", f, "labels-only.peer", "peer.out")
      p <- run("vexsvm-predict", "-q", dense, f, "labels-only.model", "labels-only.out")
      check(r$status == 0L && p$status == 0L &&
              isTRUE(all.equal(as.numeric(readLines("labels-only.out")), as.numeric(readLines("peer.out")))),
            paste("train -s", s, dense, "on labels only, predict", f, "as svm-predict"))
    }
  }
}

# --- finite values near the largest double scale without overflow: the
# differences overflow where their ratio does not (closed forms)
writeLines(c("1 1:1e308 2:-1e308 3:5", "-1 1:-1e308 2:1e308 3:0", "1 1:0 2:0 3:2.5"), "huge.txt")
for (restore in list(character(0), c("-r", "huge.range"))) {
  r <- run("vexsvm-scale", "-q", restore, "-s", "huge.range", "huge.txt", "huge.scaled")
  check(r$status == 0L && identical(readLines("huge.scaled"), c("1 1:1 2:-1 3:1 ", "-1 1:-1 2:1 3:-1 ", "1 ")),
        paste("scale", restore, "values of +-1e308 onto -1:1"))
}
r <- run("vexsvm-scale", "-q", "-x", "-1e308:1e308", "huge.txt", "wide.scaled")
check(r$status == 0L && identical(read_data("wide.scaled")$x, rbind(c(1e308, -1e308, 1e308), c(-1e308, 1e308, -1e308), 0)),
      "scale onto the range -1e308:1e308")
# Subnormal bounds (whose halves are 0) and a range ending at the largest
# double (which rounding must not pass) map every value to a finite one:
# option, the data's values (as labels for -y), expected (closed forms).
top <- 1.7976931348623157e308
edges <- list(
  list("-x", "-1e308:1e308", c(4.9e-324, -4.9e-324, 0), c(1e308, -1e308, 0)),
  list("-x", "1e308:1.7976931348623157e308", c(1e308, -1e308, 0), c(top, 1e308, 1e308 + (top - 1e308) / 2)),
  list("-y", "-1e308:1e308", c(4.9e-324, -4.9e-324, 0), c(1e308, -1e308, 0)),
  list("-y", "1e308:1.7976931348623157e308", c(1e308, -1e308, 0), c(top, 1e308, 1e308 + (top - 1e308) / 2)))
for (e in edges) {
  y <- if (e[[1]] == "-y") e[[3]] else c(1, 2, 3)
  x <- if (e[[1]] == "-x") e[[3]] else c(1, 2, 3)
  writeLines(sprintf("%.17g 1:%.17g", y, x), "edge.txt")
  r <- run("vexsvm-scale", "-q", e[[1]], e[[2]], "edge.txt", "edge.scaled")
  scaled <- if (file.exists("edge.scaled")) read_data("edge.scaled") else NULL
  got <- if (is.null(scaled)) NULL else if (e[[1]] == "-y") scaled$y else c(scaled$x, 0, 0)[1:3]
  check(r$status == 0L && !grepl("nan|inf", r$text) && isTRUE(all.equal(got, e[[4]], tolerance = 1e-15)),
        paste("scale", e[[1]], e[[2]], "gives finite values"))
  unlink("edge.scaled")
}
# A value far outside restored bounds maps beyond the largest double: refused,
# naming the range; so is a model's scale on such a sample.
writeLines(c("1 1:0", "2 1:1e-300"), "narrow.txt")
writeLines(c("1e10 1:1e10"), "far.txt")
run("vexsvm-scale", "-q", "-s", "narrow.range", "narrow.txt", "narrow.scaled")
check_failure(run("vexsvm-scale", "-q", "-r", "narrow.range", "far.txt", "far.scaled"),
              "The x scale -1:1 maps the value 10000000000 (feature bounds 0:1e-300) to no finite number.",
              "restored x bounds that map a value beyond the largest double")
writeLines(c("Y-scale: 0 1", "  0 1e-300"), "narrow-y.range")
check_failure(run("vexsvm-scale", "-q", "-r", "narrow-y.range", "far.txt", "far.scaled"),
              "The y scale 0:1 maps the label 10000000000 (label bounds 0:1e-300) to no finite number.",
              "restored y bounds that map a label beyond the largest double")
check(!file.exists("far.scaled"), "no scaled file after a refusal")
run("vexsvm-train", "-q", "-x", "-1:1", "narrow.txt", "narrow.model")
check_failure(run("vexsvm-predict", "-q", "far.txt", "narrow.model", "far.out"),
              "The x scale -1:1 maps the value 10000000000 (feature bounds 0:1e-300) to no finite number.",
              "a model's x scale that maps a sample beyond the largest double")

writeLines(c("1e308 1:3", "-1e308 1:1", "0 1:2"), "huge-labels.txt")
r <- run("vexsvm-scale", "-q", "-y", "0:1", "huge-labels.txt", "huge-labels.scaled")
check(r$status == 0L && identical(read_labels("huge-labels.scaled"), c(1, 0, 0.5)), "labels of +-1e308 onto 0:1")
r <- run("vexsvm-train", "-q", "-x", "-1:1", "-s", "3", "-y", "0:1", "-t", "0", "-c", "10", "-p", "0.01",
         "huge-labels.txt", "huge.model")
run("vexsvm-predict", "-q", "huge-labels.txt", "huge.model", "huge.out")
predicted <- as.numeric(readLines("huge.out"))
check(r$status == 0L && all(is.finite(predicted)) && all(abs(predicted - read_labels("huge-labels.txt")) < 0.05 * 1e308),
      "regression on labels of +-1e308 scales and maps back")

# --- infinite and NaN numbers: options, model files and data to predict are
# refused with the option, or the file and line
for (o in list(c("-g", "inf"), c("-c", "nan"), c("-r", "-inf"), c("-p", "1e999"))) {
  check_failure(run("vexsvm-train", "-q", o, iris_file, "inf.model"),
                sprintf("The value %s of option %s is not a finite number.", o[2], o[1]), paste("train", o[1], o[2]))
}
run("vexsvm-train", "-q", "-t", "1", iris_file, "poly.model")
poly <- readLines("poly.model")
first_sv <- which(poly == "SV:") + 1
edit_model <- function(pattern, replacement, line) {
  poly[line] <- sub(pattern, replacement, poly[line])
  writeLines(poly, "edited.model")
  line
}
model_cases <- list(
  list("^Gamma: .*", "Gamma: inf", grep("^Gamma:", poly), "inf"),
  list("^Coef0: .*", "Coef0: -inf", grep("^Coef0:", poly), "-inf"),
  list("^Rho: [^ ]+", "Rho: nan", grep("^Rho:", poly), "nan"),
  list("^[^ ]+", "inf", first_sv, "inf"),
  list(" 1:[^ ]+", " 1:NaN", first_sv + 1, "NaN"))
for (c in model_cases) {
  line <- edit_model(c[[1]], c[[2]], c[[3]])
  for (dense in list(character(0), "-X")) {
    check_failure(run("vexsvm-predict", "-q", dense, iris_file, "edited.model", "edited.out"),
                  sprintf("The value %s in edited.model at line %d is not a finite number.", c[[4]], line),
                  paste("predict", dense, "with", c[[2]], "in the model"))
  }
}
writeLines(c(iris_lines[1:2], "1 1:5 2:inf 3:1 4:0.2"), "inf.txt")
for (dense in list(character(0), "-X")) {
  check_failure(run("vexsvm-predict", "-q", dense, "inf.txt", "poly.model", "inf.out"),
                "The value inf in inf.txt at line 3 is not a finite number.", paste("predict", dense, "inf feature"))
}

# --- fold counts beyond the rows
for (v in c("151", "100000000000")) {
  check_failure(run("vexsvm-train", "-q", "-v", v, iris_file),
                sprintf("The number of folds (%s) must not exceed the number of rows (150).", v), paste("train -v", v))
}
check_failure(run("vexsvm-test", "-q", "-v", "13"), "The number of folds (13) must not exceed the number of rows (12).",
              "test -v 13 on 12 synthetic rows")

# --- a huge feature index: memory follows the stored values
writeLines(c("1 1:1 100000000:1", "-1 2:1", "1 1:1 3:1"), "far.txt")
r <- run("vexsvm-train", "-q", "far.txt", "far.model")
check(r$status == 0L && any(grepl("100000000:1 $", readLines("far.model"))),
      "sparse training with a feature index of 100,000,000")
run("vexsvm-train", "-q", "-g", "1", "far.txt", "far1.model")
r <- run("vexsvm-predict", "-q", "far.txt", "far1.model", "far.out")
check(r$status == 0L && identical(as.numeric(readLines("far.out")), c(1, -1, 1)),
      "sparse prediction with a feature index of 100,000,000")

# --- model header in another order: read as the whole header says
run("vexsvm-train", "-q", iris_file, "iris.model")
model <- readLines("iris.model")
sv <- which(model == "SV:")
header <- model[seq_len(sv - 1)]
late <- grepl("^NrClass:", header)
writeLines(c(header[!late], header[late], model[sv:length(model)]), "late.model")
run("vexsvm-predict", "-q", iris_file, "iris.model", "iris.out")
r <- run("vexsvm-predict", "-q", iris_file, "late.model", "late.out")
check(r$status == 0L && identical(readLines("late.out"), readLines("iris.out")),
      "NrClass after Rho, Labels and NrSV predicts the same")
short <- header
short[grepl("^Labels:", short)] <- "Labels: 1 2"
writeLines(c(short[!late], short[late], model[sv:length(model)]), "short.model")
check_failure(run("vexsvm-predict", "-q", iris_file, "short.model", "short.out"),
              sprintf("Error in loading SVM numeric values in short.model at line %d: Labels: holds 2 values, not 3 (NrClass 3).",
                      which(grepl("^Labels:", short[!late]))),
              "fewer labels than the later NrClass")

# --- error paths of the test command
check_failure(run("vexsvm-test", "-q", "-M", "0"), "Invalid zero data dimensions.", "test -M 0")
check_failure(run("vexsvm-test", "-q", "-N", "0"), "Invalid zero data dimensions.", "test -N 0")

# --- an eps below what rounding can reach: the solve stops once a step moves
# nothing (svm-train runs on to its iteration cap) and keeps its model
writeLines(c("1 1:0.266 2:0.945", "-1 1:0.372 2:0.661", "1 1:0.573 2:0.629", "-1 1:0.908 2:0.062",
             "1 1:0.202 2:0.206", "-1 1:0.898 2:0.177"), "stall.txt")
r <- run("vexsvm-train", "-q", "-c", "100", "-e", "1e-30", "stall.txt", "stall.model")
check(r$status == 0L && any(grepl("^Warning: the solver stopped making progress", r$lines)) &&
      any(grepl("^Failed to reach optimization in [0-9]+ iterations$", r$lines)), "train -e 1e-30 ends with a warning")
oracle("svm-train", "-q", "-c", "100", "-e", "1e-30", "stall.txt", "stall.peer")
oracle("svm-predict", "-q", "stall.txt", "stall.peer", "stall.peer.out")
run("vexsvm-predict", "-q", "stall.txt", "stall.model", "stall.out")
check_equal(as.numeric(readLines("stall.out")), as.numeric(readLines("stall.peer.out")),
            "the stalled solve predicts as svm-train's capped one")
# The dual objective 1/2 c'Kc - sum |c| of a two-class model's coefficients c
# and support vectors (either program's file), with the radial kernel of
# gamma 1/2 (two features).
dual_objective <- function(path) {
  l <- readLines(path)
  sv <- strsplit(trimws(l[(which(l %in% c("SV", "SV:")) + 1):length(l)]), " +")
  coef <- as.numeric(vapply(sv, `[`, "", 1))
  x <- t(vapply(sv, function(p) as.numeric(sub(".*:", "", p[-1])), numeric(2)))
  K <- exp(-0.5 * as.matrix(dist(x))^2)
  0.5 * sum(coef * (K %*% coef)) - sum(abs(coef))
}
ours <- dual_objective("stall.model")
peer <- dual_objective("stall.peer")
check(ours <= peer + 1e-12 * abs(peer),
      sprintf("the stalled solve ends as low as svm-train's capped one (%.15g, %.15g)", ours, peer))

# --- probability outputs of fewer than five rows: each row is left out on its
# own and a training part of one class answers +1 or -1, so the sigmoids and
# the Laplace scale are svm-train's (same seed, labels in the same order)
tiny <- list(list(c("1 1:0.12 2:0.50", "2 1:0.91 2:0.22"), c("0", "3")),
             list(c("1 1:0.12 2:0.50", "2 1:0.91 2:0.22", "1 1:0.35 2:0.61"), c("0", "3")),
             list(c("1 1:0.12 2:0.50", "2 1:0.91 2:0.22", "1 1:0.35 2:0.61", "2 1:0.70 2:0.05"), c("0", "3")),
             list(c("1 1:0.12 2:0.50", "2 1:0.91 2:0.22", "3 1:0.35 2:0.61"), c("0", "3")))
for (t in tiny) {
  rows <- t[[1]]
  writeLines(rows, "tiny.txt")
  for (s in t[[2]]) {
    label <- sprintf("train -s %s -b 1 on %d rows", s, length(rows))
    r <- run("vexsvm-train", "-q", "-R", "1", "-s", s, "-b", "1", "tiny.txt", "tiny.model")
    oracle("svm-train", "-q", "-s", s, "-b", "1", "tiny.txt", "tiny.peer")
    ours <- readLines("tiny.model")
    peer <- readLines("tiny.peer")
    figures <- function(lines, key) as.numeric(strsplit(sub("^[^ ]+ ?", "", grep(key, lines, value = TRUE)), " ")[[1]])
    if (s == "0") {
      check(r$status == 0L && isTRUE(all.equal(c(figures(ours, "^Probability_A:"), figures(ours, "^Probability_B:")),
                                               c(figures(peer, "^probA"), figures(peer, "^probB")), tolerance = 1e-5)),
            paste(label, "fits svm-train's sigmoids"))
    } else {
      check(r$status == 0L && isTRUE(all.equal(figures(ours, "^Sigma:"), figures(peer, "^probA"), tolerance = 1e-5)),
            paste(label, "finds svm-train's Laplace scale"))
    }
  }
}

# Regression of constant labels, and of one row: the model predicts the
# label as svm-train's (which has no support vector); one row has no
# residual for a Laplace scale.
writeLines(c("2.5 1:0.1 2:0.5", "2.5 1:0.9 2:0.2", "2.5 1:0.4 2:0.3"), "flat.txt")
writeLines("1.5 1:0.1 2:0.5", "row.txt")
for (f in c("flat.txt", "row.txt")) {
  r <- run("vexsvm-train", "-q", "-s", "3", "-b", "1", f, "flat.model")
  run("vexsvm-predict", "-q", f, "flat.model", "flat.out")
  check(r$status == 0L && identical(as.numeric(readLines("flat.out")), read_labels(f)),
        paste("train -s 3 -b 1 on", f, "predicts its labels"))
}
check("Sigma: -1" %in% readLines("flat.model"), "one row has no Laplace scale")

# A one-label model with probability outputs predicts its label (its second
# label, the negated first, had a sigmoid of zeros and won every tie).
writeLines(c("3 1:0.1", "3 1:0.4"), "one-label.txt")
run("vexsvm-train", "-q", "-b", "1", "one-label.txt", "one-label.model")
r <- run("vexsvm-predict", "-q", "-b", "1", "one-label.txt", "one-label.model", "one-label.out")
check(r$status == 0L && identical(read_predictions("one-label.out")$values[, 1], c(3, 3)),
      "predict -b 1 with a one-label model gives its label")

finish()
