# Files the program writes and reads: numbers that must read back exactly
# (labels of 7 or more digits, regression predictions near 1e6, scaling
# bounds), against svm-train/svm-predict; and hostile data and model files,
# each refused with what is wrong and where.
source(file.path(Sys.getenv("VEX_CLI_TESTS"), "cli.R"))

for_both <- list(character(0), "-X")  # sparse and dense reading

# --- labels of 7 or more digits: 1234567 and 1234568 were both written as
# 1.23457e+06, so the model answered labels that are not in the data
iris <- read_data(iris_file)
big <- c(1234567, 1234568, 2000000)[match(iris$y, sort(unique(iris$y)))]
write_data("big.txt", big, iris$x)
run("vexsvm-train", "-q", "big.txt", "big.model")
check("Labels: 1234567 1234568 2000000" %in% readLines("big.model"), "model file labels of 7 digits")
oracle("svm-train", "-q", "big.txt", "big.peer")
oracle("svm-predict", "big.txt", "big.peer", "big.peer.out")
peer <- as.numeric(readLines("big.peer.out"))
for (dense in for_both) {
  r <- run("vexsvm-predict", "-q", dense, "big.txt", "big.model", "big.out")
  ours <- as.numeric(readLines("big.out"))
  check(r$status == 0L && all(ours %in% big) && abs(sum(ours == big) - sum(peer == big)) <= 1,
        paste("predict", dense, "big labels: svm-predict's accuracy"))
}
run("vexsvm-train", "-q", "-b", "1", "big.txt", "big.model")
r <- run("vexsvm-predict", "-q", "-b", "1", "big.txt", "big.model", "big.out")
p <- read_predictions("big.out")
check(r$status == 0L && identical(p$labels, c(1234567, 1234568, 2000000)) && all(p$values[, 1] %in% big),
      "probability output: the labels line and predictions keep 7 digits")

# --- the ends of the label range: the program's labels are doubles that
# hold every 32-bit integer; beyond it a label is refused with its row
ends <- c(-2147483648, 2147483647)[match(iris$y, sort(unique(iris$y))) %% 2 + 1]
write_data("ends.txt", ends, iris$x)
run("vexsvm-train", "-q", "ends.txt", "ends.model")
r <- run("vexsvm-predict", "-q", "ends.txt", "ends.model", "ends.out")
check(r$status == 0L && "Labels: -2147483648 2147483647" %in% readLines("ends.model") &&
        all(as.numeric(readLines("ends.out")) %in% ends), "labels -2^31 and 2^31 - 1 come back as themselves")
write_data("beyond.txt", replace(ends, 3, 2147483648), iris$x)
check_failure(run("vexsvm-train", "-q", "beyond.txt", "beyond.model"),
              "The classification label 2147483648 of row 3 is outside the range of 32-bit integers (-2147483648 to 2147483647).",
              "train: label 2^31 refused")

# --- regression near 1e6: predictions were written with six digits (1e+06)
quakes <- read_data(quakes_file)
rows <- 1:300
y <- 1000000 + quakes$x[rows, 4] / 10
write_data("million.txt", y, quakes$x[rows, 1:3])
writeLines(oracle("svm-scale", "million.txt"), "million.scaled")
run("vexsvm-train", "-q", "-s", "3", "-p", "0.01", "million.scaled", "million.model")
oracle("svm-train", "-q", "-s", "3", "-p", "0.01", "million.scaled", "million.peer")
oracle("svm-predict", "million.scaled", "million.peer", "million.peer.out")
peer <- as.numeric(readLines("million.peer.out"))
for (dense in for_both) {
  r <- run("vexsvm-predict", "-q", dense, "million.scaled", "million.model", "million.out")
  ours <- as.numeric(readLines("million.out"))
  check(r$status == 0L && max(abs(ours - peer)) < 1e-3 && length(unique(ours)) > 100,
        paste("predict", dense, "regression near 1e6 as svm-predict"))
}
model <- readLines("million.model")
rho <- as.numeric(sub("^Rho: ", "", grep("^Rho:", model, value = TRUE)))
peer_rho <- as.numeric(sub("^rho ", "", grep("^rho", readLines("million.peer"), value = TRUE)))
check(abs(rho - peer_rho) < 1e-6 * abs(peer_rho), "regression rho as svm-train's, beyond six digits")

# --- scaling parameters keep every digit: restoring them scales as measuring does
write_data("thirds.txt", c(1, -1, 1), cbind(c(1, 2, 4) / 3, c(1e-7, 2e-7, 1e-7 / 3)))
run("vexsvm-scale", "-q", "-s", "thirds.range", "thirds.txt", "thirds.scaled")
run("vexsvm-scale", "-q", "-r", "thirds.range", "thirds.txt", "thirds.restored")
bound <- as.numeric(strsplit(grep("^  1:", readLines("thirds.range"), value = TRUE), " ")[[1]][4:5])
check(identical(readLines("thirds.restored"), readLines("thirds.scaled")) &&
        isTRUE(all.equal(bound, c(1e-7 / 3, 2e-7), tolerance = 1e-15)),
      "scaling bounds read back exactly")

# --- label -0 is written as 0 in models and predictions
writeLines(c("-0 1:1 2:0.5", "1 1:-1 2:0.2", "-0 1:0.9 2:0.4", "1 1:-0.8 2:0.1"), "zero.txt")
run("vexsvm-train", "-q", "zero.txt", "zero.model")
r <- run("vexsvm-predict", "-q", "zero.txt", "zero.model", "zero.out")
check(r$status == 0L && "Labels: 0 1" %in% readLines("zero.model") &&
        identical(readLines("zero.out"), c("0 ", "1 ", "0 ", "1 ")), "label -0 written as 0")

# --- hostile data files: what is wrong and where
long <- strrep("7", 9000)
data_cases <- list(
  list("1 1:0.5 2:1\n2 1:0.3 5:\n", "line 2: the feature index '5' has no value"),
  list("1 1:0.5 2:1 7\n2 1:0.3\n", "line 1: '7' is not an index:value pair"),
  list(c(charToRaw("1 1:0.5"), as.raw(0), charToRaw("2:1\n2 1:0.3\n")), "line 1: a NUL byte at column 8"),
  list(paste0("1 1:0.5\n\n2 1:", long, "x\n"), paste0("line 3: '", substr(long, 1, 60), "...' is not a number")),
  list("1 1:0.5\n1:0.3 2:1\n", "line 2: the line does not start with a label"),
  list("1 1:0.5 1:0.7\n", "line 1: the feature index 1 appears twice"))
for (d in data_cases) {
  writeBin(if (is.raw(d[[1]])) d[[1]] else charToRaw(d[[1]]), "hostile.txt")
  message <- paste0("Error in loading SVM numeric values in hostile.txt at ", d[[2]], ".")
  for (dense in for_both) {
    check_failure(run("vexsvm-train", "-q", dense, "hostile.txt", "hostile.model"), message,
                  paste("train", dense, "on", d[[2]]))
  }
}
writeBin(charToRaw("1 1:0.5\n2 0:1\n"), "base.txt")
check_failure(run("vexsvm-train", "-q", "base.txt"),
              paste("Base index underflow detected in sparse data: the feature index 0 in base.txt at line 2 is below",
                    "1 (number the features from 1; vexsvm reads a file that numbers them from 0 with the option -I 0)."),
              "train: index 0 with base 1")
writeLines(c("", " \t"), "nothing.txt")
for (dense in for_both) {
  check_failure(run("vexsvm-predict", "-q", dense, "nothing.txt", "big.model", "x.out"),
                "No proper data is found in input file nothing.txt (no line with a label).",
                paste("predict", dense, "a file without samples"))
}

# --- model files whose TotalSV or NrSV do not match their support vectors,
# for every type: a lost or repeated line changed the predictions silently
run("vexsvm-train", "-q", "-s", "3", iris_file, "svr.model")
run("vexsvm-train", "-q", "-s", "2", iris_file, "one.model")
run("vexsvm-train", "-q", iris_file, "svc.model")
oracle("svm-train", "-q", iris_file, "svc.peer")
svr <- readLines("svr.model")
one <- readLines("one.model")
svc <- readLines("svc.model")
total <- function(m) as.integer(sub("^TotalSV: ", "", grep("^TotalSV:", m, value = TRUE)))
first_sv <- function(m) which(m == "SV:") + 1
nr_sv <- as.integer(strsplit(sub("^NrSV: ", "", grep("^NrSV:", svc, value = TRUE)), " ")[[1]])
set_total <- function(m, value) sub("^TotalSV: .*", paste("TotalSV:", value), m)
# The message names the TotalSV line of model m, in the file path.
states <- function(m, stated, held, path = "edited.model") {
  sprintf("The model file %s states TotalSV %s at line %d but holds %d support vectors.", path, stated,
          grep("^TotalSV:", m), held)
}
model_cases <- list(
  list(svr[-(first_sv(svr) + 2)], states(svr, total(svr), total(svr) - 1)),
  list(c(one, one[first_sv(one):length(one)]), states(one, total(one), 2 * total(one))),
  list(set_total(svc, 5), states(svc, 5, total(svc))),
  list(set_total(svc, "1000000000"), states(svc, "1000000000", total(svc))),
  list(set_total(one, -1), sprintf("Error in loading SVM numeric values in edited.model at line %d: %s.",
                                   grep("^TotalSV:", one), "TotalSV: '-1' is not a whole number from 0 to 2147483647")),
  list(set_total(svr, "abc"), sprintf("Error in loading SVM numeric values in edited.model at line %d: %s.",
                                      grep("^TotalSV:", svr), "TotalSV: 'abc' is not a whole number from 0 to 2147483647")),
  list(svr[!grepl("^TotalSV:", svr)], "The model file edited.model has no TotalSV line."),
  list(sub("^NrSV: ([0-9]+)", paste("NrSV:", nr_sv[1] + 1), svc),
       sprintf("The model file edited.model: the class sizes of NrSV at line %d add up to %d, not to TotalSV %d.",
               grep("^NrSV:", svc), total(svc) + 1, total(svc))))
# One-class and regression models have one coefficient per support vector:
# a header of three classes (and lines of two) would shift them silently.
three <- function(m) {
  sv <- first_sv(m)
  m[sv:length(m)] <- sub("^([^ ]+) ", "\\1 0 ", m[sv:length(m)])
  m <- sub("^NrClass: 2$", "NrClass: 3", m)
  sub("^(Rho: .*)$", "\\1 0 0", m)
}
for (m in list(svr, one)) {
  writeLines(three(m), "three.model")
  check_failure(run("vexsvm-predict", "-q", iris_file, "three.model", "three.out"),
                "The model file three.model: a one-class or regression model has NrClass 2, not 3.",
                paste("predict with", m[1], "of NrClass 3"))
}

# A model written before, with six-digit numbers, still reads and predicts.
six <- vapply(strsplit(svc, " "), function(t) {
  numeric <- grepl("^-?[0-9.]+(e[-+][0-9]+)?$", t)
  t[numeric] <- sprintf("%g", as.numeric(t[numeric]))
  pairs <- grepl("^[0-9]+:", t)
  t[pairs] <- sprintf("%s:%g", sub(":.*", "", t[pairs]), as.numeric(sub(".*:", "", t[pairs])))
  paste(t, collapse = " ")
}, "")
writeLines(six, "six.model")
run("vexsvm-predict", "-q", iris_file, "svc.model", "svc.out")
r <- run("vexsvm-predict", "-q", iris_file, "six.model", "six.out")
check(r$status == 0L && !identical(six, svc) && sum(readLines("six.out") != readLines("svc.out")) <= 1,
      "a model of six-digit numbers still predicts")
# Header lines lost or garbled: a kernel parameter, the scaling block. Each
# was read as 0 (or as no scaling) and changed the predictions silently.
run("vexsvm-train", "-q", "-t", "1", "-d", "2", "-x", "-1:1", iris_file, "poly.model")
poly <- readLines("poly.model")
run("vexsvm-train", "-q", "-s", "3", "-y", "0:1", quakes_file, "yq.model")
yq <- readLines("yq.model")
at <- function(m, pattern) grep(pattern, m)[1]
line_error <- function(m, pattern, what) {
  sprintf("Error in loading SVM numeric values in edited.model at line %d: %s.", at(m, pattern), what)
}
model_cases <- c(model_cases, list(
  list(poly[-at(poly, "^Degree:")], "The model file edited.model has no Degree: line for its polynomial kernel."),
  list(poly[-at(poly, "^Coef0:")], "The model file edited.model has no Coef0: line for its polynomial kernel."),
  list(svc[-at(svc, "^Gamma:")], "The model file edited.model has no Gamma: line for its radial kernel."),
  list(svc[-at(svc, "^Rho:")], "The model file edited.model has no Rho: line."),
  list(svc[-at(svc, "^Labels:")], "The model file edited.model has no Labels: line."),
  list(svc[-at(svc, "^NrSV:")], "The model file edited.model has no NrSV: line."),
  list(one[-at(one, "^Rho:")], "The model file edited.model has no Rho: line."),
  list(sub("^Degree: .*", "Degree: abc", poly),
       line_error(poly, "^Degree:", "Degree: 'abc' is not a whole number from 0 to 2147483647")),
  list(sub("^Coef0: .*", "Coef0: 1x", poly), line_error(poly, "^Coef0:", "'1x' is not a number")),
  list(sub("^X-scale: .*", "X-scale: -1 abc", poly), line_error(poly, "^X-scale:", "'abc' is not a number")),
  list(sub("^  0: ([^ ]+) .*", "  0: \\1", poly), line_error(poly, "^  0:", "the bound line of feature 0 holds 1 value, not 2")),
  list(sub("^  1:", "  x:", poly), line_error(poly, "^  1:", "'x' is not a feature number")),
  list(poly[-at(poly, "^X-scale:")], line_error(poly[-at(poly, "^X-scale:")], "^  0:",
       "a scaling bound line without an X-scale or Y-scale line before it")),
  list(poly[-at(poly, "^  1:")], line_error(poly[-at(poly, "^  1:")], "^  2:",
       "the bound line of feature 2 follows the lines of 1 features (one line per feature from 0 up)")),
  list(yq[-(at(yq, "^Y-scale:") + 1)],
       line_error(yq[-(at(yq, "^Y-scale:") + 1)], "^NrClass:", "the Y-scale line before has no bound line")),
  list(append(yq, yq[at(yq, "^Y-scale:") + 1], at(yq, "^Y-scale:") + 1), line_error(yq, "^NrClass:",
       "a scaling bound line without an X-scale or Y-scale line before it")),
  list(poly[-at(poly, "^  3:")],
       "The model file edited.model has scaling bound lines for 3 features, but its support vectors have 4.")))

# Header lines read without the strictness of option values: each was
# accepted and predicted wrongly (an X-scale without bound lines, or with
# a reversed range, a label that training refuses, a second or longer line
# whose extra values were dropped). Each header line holds exactly its
# values, each key once, labels are whole 32-bit numbers, bounds ordered.
no_bounds <- poly[!grepl("^  [0-9]+:", poly)]
label_error <- function(token) sprintf("the label '%s' is not a whole number from -2147483648 to 2147483647", token)
model_cases <- c(model_cases, list(
  list(no_bounds, line_error(no_bounds, "^X-scale:", "the X-scale line has no bound lines after it")),
  list(sub("^X-scale: .*", "X-scale: 1 -1", poly),
       line_error(poly, "^X-scale:", "the lower bound of the X-scale range is not below its upper bound")),
  list(sub("^X-scale: .*", "X-scale: 1 1", poly),
       line_error(poly, "^X-scale:", "the lower bound of the X-scale range is not below its upper bound")),
  list(sub("^Y-scale: .*", "Y-scale: 1 0", yq),
       line_error(yq, "^Y-scale:", "the lower bound of the Y-scale range is not below its upper bound")),
  list(sub("^  0: ([^ ]+) ([^ ]+)$", "  0: \\2 \\1", poly),
       line_error(poly, "^  0:", "the bounds of feature 0 have their minimum above their maximum")),
  list(replace(yq, at(yq, "^Y-scale:") + 1, "   6.4 4"),
       sprintf("Error in loading SVM numeric values in edited.model at line %d: %s.", at(yq, "^Y-scale:") + 1,
               "the label bounds have their minimum above their maximum")),
  list(sub("^  0: (.*)$", "  0: \\1 1", poly), line_error(poly, "^  0:", "the bound line of feature 0 holds 3 values, not 2")),
  list(sub("^Labels: .*", "Labels: 1 2.5 3", svc), line_error(svc, "^Labels:", label_error("2.5"))),
  list(sub("^Labels: .*", "Labels: 1 2 3000000000", svc), line_error(svc, "^Labels:", label_error("3000000000"))),
  list(sub("^Labels: .*", "Labels: 1 2 1e300", svc), line_error(svc, "^Labels:", label_error("1e300"))),
  list(sub("^Labels: .*", "Labels: 3 1 2", svc),
       line_error(svc, "^Labels:", "the labels of NrClass 3 are not in ascending order")),
  list(sub("^Labels: .*", "Labels: 1 2 3 4", svc), line_error(svc, "^Labels:", "Labels: holds 4 values, not 3 (NrClass 3)")),
  list(sub("^(Rho: .*)$", "\\1 0.5", svc), line_error(svc, "^Rho:", "Rho: holds 4 values, not 3 (NrClass 3)")),
  list(sub("^(NrSV: .*)$", "\\1 0", svc), line_error(svc, "^NrSV:", "NrSV: holds 4 values, not 3 (NrClass 3)")),
  list(sub("^Gamma: .*", "Gamma: 0.25 0.5", svc), line_error(svc, "^Gamma:", "Gamma: holds 2 values, not 1")),
  list(sub("^Gamma: .*", "Gamma:", svc), line_error(svc, "^Gamma:", "Gamma: has no value")),
  list(append(svc, "Gamma: 0.5", at(svc, "^NrClass:")),
       sprintf("Error in loading SVM numeric values in edited.model at line %d: a second Gamma: line (the first is line %d).",
               at(svc, "^NrClass:") + 1, at(svc, "^Gamma:"))),
  list(sub("^SV:$", "SV: 5", svc), line_error(svc, "^SV:", "SV: takes no value")),
  list(sub("^Rho: ", "Rho:", svc), line_error(svc, "^Rho:", "a blank must follow the key Rho:")),
  list(sub("^Rho: ", "Rh: ", svc), line_error(svc, "^Rho:", "'Rh:' is not a key of the model header"))))
for (m in model_cases) {
  writeLines(m[[1]], "edited.model")
  for (dense in for_both) {
    check_failure(run("vexsvm-predict", "-q", dense, iris_file, "edited.model", "edited.out"), m[[2]],
                  paste("predict", dense, m[[2]]))
  }
}

# Bound lines indented by a tab are bound lines: the model predicts as written.
writeLines(sub("^  ([0-9]+:)", "\t\\1", poly), "tabs.model")
run("vexsvm-predict", "-q", iris_file, "poly.model", "poly.out")
r <- run("vexsvm-predict", "-q", iris_file, "tabs.model", "tabs.out")
check(r$status == 0L && identical(readLines("tabs.out"), readLines("poly.out")), "bound lines indented by a tab")

# --- a model file predicts the same whatever base its test data are read
# with: its support vectors count features from 1, as svm-train writes them,
# and -I applies to data files only. A model trained with -I 0 was written
# from 0 and predicted 1-based data at 35%.
shift_indexes <- function(lines, by) {
  vapply(lines, function(line) {
    t <- strsplit(line, " ", fixed = TRUE)[[1]]
    pairs <- grepl("^[0-9]+:", t)
    t[pairs] <- paste0(as.integer(sub(":.*", "", t[pairs])) + by, ":", sub("^[0-9]+:", "", t[pairs]))
    paste0(paste(t, collapse = " "), if (endsWith(line, " ")) " " else "")
  }, "", USE.NAMES = FALSE)
}
writeLines(shift_indexes(readLines(iris_file), -1), "iris0.txt")
run("vexsvm-train", "-q", "-I", "0", "iris0.txt", "iris0.model")
check(identical(readLines("iris0.model"), svc), "a model trained with -I 0 is the model of the 1-based file")
oracle("svm-predict", iris_file, "svc.peer", "svc.peer.out")
for (dense in for_both) {
  run("vexsvm-predict", "-q", dense, iris_file, "iris0.model", "one.out")
  run("vexsvm-predict", "-q", dense, "-I", "0", "iris0.txt", "iris0.model", "zero.out")
  check(identical(readLines("one.out"), readLines("zero.out")) &&
          sum(as.numeric(readLines("one.out")) != as.numeric(readLines("svc.peer.out"))) <= 1,
        paste("predict", dense, "with either index base: the same labels, svm-predict's"))
}
# A model written from 0 by an earlier version is refused by its index 0,
# and read as written with the line BaseIdx: 0.
sv_at <- which(svc == "SV:")
old <- c(svc[seq_len(sv_at)], shift_indexes(svc[-seq_len(sv_at)], -1))
writeLines(old, "old.model")
check_failure(run("vexsvm-predict", "-q", iris_file, "old.model", "old.out"),
              sprintf(paste("Base index underflow detected in sparse data: the feature index 0 in old.model at line %d",
                            "is below 1 (a model file written with indexes from 0 needs the header line BaseIdx: 0)."),
                      sv_at + 1), "a model written from 0 is refused")
writeLines(append(old, "BaseIdx: 0", 1), "old.model")
r <- run("vexsvm-predict", "-q", iris_file, "old.model", "old.out")
check(r$status == 0L && identical(readLines("old.out"), readLines("svc.out")), "a model written from 0 with BaseIdx: 0")

# --- a model cut inside its last line: most cuts still parsed and changed
# the predictions. Every model file ends with a line end; one whose last
# line has none is refused, wherever the cut falls.
bytes <- readBin("svc.model", "raw", file.size("svc.model"))
ends <- which(bytes == charToRaw("\n"))
last_start <- ends[length(ends) - 1]
cut_at <- last_start + seq_len(length(bytes) - 1 - last_start)
cut_message <- sprintf("The model file cut.model looks cut: its last line, %d, has no line end.", length(ends))
refused_everywhere <- TRUE
for (n in cut_at) {
  writeBin(bytes[seq_len(n)], "cut.model")
  r <- run("vexsvm-predict", "-q", iris_file, "cut.model", "cut.out")
  refused_everywhere <- refused_everywhere && identical(r$status, 1L) && identical(r$lines[length(r$lines)], cut_message)
}
check(refused_everywhere, sprintf("a model cut at each of the %d places inside its last line is refused", length(cut_at)))
writeBin(bytes[seq_len(last_start)], "cut.model")
check_failure(run("vexsvm-predict", "-q", iris_file, "cut.model", "cut.out"),
              states(svc, total(svc), total(svc) - 1, "cut.model"), "a model without its last line")

# --- a test feature that the model's scaling has no bound for (its training
# data never held it) is left out, with a warning, as svm-scale -r leaves it
# out before svm-predict: iris with 5:100 on every row was predicted at 33%
# with the raw 100, and 5:-1 and 5:0 gave yet other predictions.
writeLines(oracle("svm-scale", "-s", "iris.range", iris_file), "iris.scaled")
oracle("svm-train", "-q", "iris.scaled", "scaled.peer")
run("vexsvm-train", "-q", "-x", "-1:1", iris_file, "xs.model")
run("vexsvm-predict", "-q", iris_file, "xs.model", "xs.out")
warning <- "Warning: feature 5 of iris5.txt has no bound in the model file xs.model; it is left out, as the training data never held it."
for (v in c("100", "-1", "0")) {
  writeLines(paste0(readLines(iris_file), " 5:", v), "iris5.txt")
  writeLines(oracle("svm-scale", "-r", "iris.range", "iris5.txt"), "iris5.scaled")
  oracle("svm-predict", "iris5.scaled", "scaled.peer", "iris5.peer.out")
  for (dense in for_both) {
    r <- run("vexsvm-predict", "-q", dense, "iris5.txt", "xs.model", "iris5.out")
    ours <- as.numeric(readLines("iris5.out"))
    check(r$status == 0L && sum(r$lines == warning) == 1 && identical(readLines("iris5.out"), readLines("xs.out")) &&
            sum(ours != as.numeric(readLines("iris5.peer.out"))) <= 1,
          paste("predict", dense, "with 5:", v, "beyond the model's bounds: left out, as svm-scale -r and svm-predict do"))
  }
}
# One warning for each feature the data name, also where the rows are held
# as a dense table (which named the features 6 to 8 between them too).
writeLines("1 1:5 2:3 3:1 4:0.2 5:1 9:2", "named.txt")
run("vexsvm-scale", "-q", "-s", "iris.vrange", iris_file, "iris.vscaled")
unbounded <- function(lines) as.integer(sub("^Warning: feature ([0-9]+) of named.txt .*", "\\1", grep("^Warning", lines, value = TRUE)))
for (args in list(c("vexsvm-scale", "-r", "iris.vrange", "named.txt", "named.out"),
                  c("vexsvm-predict", "named.txt", "xs.model", "named.out"),
                  c("vexsvm-predict", "-X", "named.txt", "xs.model", "named.out"))) {
  r <- run(args[1], "-q", args[-1])
  check(r$status == 0L && identical(unbounded(r$lines), c(5L, 9L)),
        paste(paste(args, collapse = " "), "warns for features 5 and 9 only:", paste(unbounded(r$lines), collapse = " ")))
}


# --- a file name with control bytes is escaped in every message as a token
# is: raw, a newline split the one-line message and an escape sequence
# reached the terminal. The reader, the opening of a file, the check of two
# files and a warning of the program name files each their own way.
odd <- "bad\nname\033[31m.txt"
writeLines("1 1:x", odd)
invisible(file.copy("iris.vrange", "iris\r.range"))
name_cases <- list(
  list(c("vexsvm-train", odd, "x.model"),
       "Error in loading SVM numeric values in bad\\x0aname\\x1b[31m.txt at line 1: 'x' is not a number."),
  list(c("vexsvm-train", "no\tsuch\\file", "x.model"), "failed to open no\\tsuch\\\\file: No such file or directory."),
  list(c("vexsvm-scale", odd, odd),
       "The output file bad\\x0aname\\x1b[31m.txt is the same file as the input file bad\\x0aname\\x1b[31m.txt."),
  list(c("vexsvm-scale", "-r", "iris\r.range", "named.txt", "named.out"),
       "Warning: feature 9 of named.txt has no bound in the scaling parameter file iris\\r.range; it is left out."))
for (c in name_cases) {
  r <- run(c[[1]][1], "-q", c[[1]][-1])
  last <- r$lines[length(r$lines)]
  check(identical(last, c[[2]]), paste(c[[1]][1], "names", deparse(c[[1]][2]), "escaped:", deparse(last)))
}

# --- outputs never replace an input or each other: refused before anything
# is read or written, whatever the spelling (links, ./, hard links)
writeLines(readLines(iris_file), "in.txt")
run("vexsvm-train", "-q", "in.txt", "in.model")
run("vexsvm-scale", "-q", "-s", "in.range", "in.txt", "in.scaled")
invisible(file.symlink("in.txt", "in.link"))
invisible(file.link("in.txt", "in.hard"))
inputs <- c("in.txt", "in.model", "in.range")
before <- tools::md5sum(inputs)
same_cases <- list(
  list(c("vexsvm-scale", "-s", "out", "in.txt", "out"), "The save file (-s) out is the same file as the output file out."),
  list(c("vexsvm-scale", "-s", "in.txt", "in.txt", "f.out"),
       "The save file (-s) in.txt is the same file as the input file in.txt."),
  list(c("vexsvm-scale", "-r", "in.range", "in.txt", "./in.range"),
       "The output file ./in.range is the same file as the restore file (-r) in.range."),
  list(c("vexsvm-scale", "in.txt", "in.hard"), "The output file in.hard is the same file as the input file in.txt."),
  list(c("vexsvm-train", "in.link", "in.txt"), "The model file in.txt is the same file as the training data file in.link."),
  list(c("vexsvm-predict", "in.txt", "in.model", "in.model"),
       "The output file in.model is the same file as the model file in.model."),
  list(c("vexsvm-predict", "in.txt", "in.model", "in.link"),
       "The output file in.link is the same file as the test data file in.txt."))
for (c in same_cases) {
  check_failure(do.call(run, as.list(c(c[[1]][1], "-q", c[[1]][-1]))), c[[2]], paste(c[[1]], collapse = " "))
}
check(identical(tools::md5sum(inputs), before) && !any(file.exists(c("out", "f.out"))) &&
        Sys.readlink("in.link") == "in.txt", "no input replaced, no output written")
# A save file that is the restore file is left as it is, also spelt otherwise.
r <- run("vexsvm-scale", "-q", "-s", "./in.range", "-r", "in.range", "in.txt", "again.scaled")
check(r$status == 0L && identical(readLines("again.scaled"), readLines("in.scaled")) &&
        identical(tools::md5sum("in.range"), before["in.range"]), "-s naming the -r file")

# Devices and pipes are written as they are.
piped <- system2(file.path(bin, "vexsvm-predict"), c("-q", "in.txt", "in.model", "/dev/stdout"), stdout = TRUE)
run("vexsvm-predict", "-q", "in.txt", "in.model", "in.out")
r <- run("vexsvm-predict", "-q", "in.txt", "in.model", "/dev/null")
check(identical(piped, c("vexsvm-predict 0.7.2", "", readLines("in.out"))) && r$status == 0L,
      "predictions to /dev/stdout (a pipe) and /dev/null")
# Written as streams, they are never one file: both outputs of a scale to /dev/null.
r <- run("vexsvm-scale", "-q", "-s", "/dev/null", "in.txt", "/dev/null")
check(r$status == 0L && identical(r$text, banner("vexsvm-scale")), "scale -s /dev/null in.txt /dev/null")
# The file that standard output is redirected to (run() sends it to one):
# replaced, it took the console's lines with the old file.
check_failure(run("vexsvm-predict", "-q", "in.txt", "in.model", "/dev/stdout"),
              "The output file /dev/stdout is where the standard output or error goes.",
              "predictions to /dev/stdout redirected to a file")

# --- a scale of 25,000 rows ended by a signal while it writes: the output
# keeps what it held (here "old"); every signal whose default ends a program
# (those of a terminal, a closed pipe, limits, timers, the user's signals
# that batch schedulers send, power and I/O notices, the real-time signals,
# faults and aborts) leaves nothing else, SIGKILL (which no program can
# catch) may leave its new file, ".big.out.*", which never reads as the
# output.
set.seed(5)
n <- 25000
values <- matrix(sprintf("%d:%.6f", rep(1:20, each = n), runif(n * 20)), n)
writeLines(paste(sample(c(-1, 1), n, replace = TRUE), do.call(paste, as.data.frame(values))), "big.txt")
run("vexsvm-scale", "-q", "big.txt", "big.whole")
leftovers <- function() list.files(".", "^\\.big\\.out\\.", all.files = TRUE)
# Starts the scale and, once its new file holds data, stops it; when the new
# file is still there (the scale is writing it), sends the signal. Returns
# the exit status and whether the signal was sent.
interrupt <- function(signal) {
  unlink("sent")
  script <- paste(
    "ulimit -c 0",
    "watch() {",
    "  while kill -0 $1 2>/dev/null; do",
    "    for f in .big.out.*; do",
    "      if [ -s \"$f\" ]; then",
    "        kill -STOP $1",
    sprintf("        if [ -e \"$f\" ]; then touch sent; kill -%d $1; fi", signal),
    "        kill -CONT $1; return",
    "      fi",
    "    done",
    "  done",
    "}",
    sprintf("watch $$ & exec %s -q big.txt big.out", shQuote(file.path(bin, "vexsvm-scale"))), sep = "\n")
  status <- system2("sh", c("-c", shQuote(script)), stdout = FALSE, stderr = FALSE)
  list(status = status, sent = file.exists("sent"))
}
# The exit status of a program ended by signal: 128 + its number; built with
# the sanitizers (their options in the environment), whose handlers of the
# fault signals end it with status 1 after the program's own handler.
sanitized <- nzchar(Sys.getenv("ASAN_OPTIONS"))
ended_by <- function(signal) c(128L + signal, if (sanitized && signal %in% c(4L, 7L, 8L, 11L)) 1L)
signals <- c(INT = 2L, TERM = 15L, HUP = 1L, QUIT = 3L, PIPE = 13L, XCPU = 24L, ALRM = 14L, USR1 = 10L, USR2 = 12L,
             VTALRM = 26L, PROF = 27L, PWR = 30L, IO = 29L, STKFLT = 16L, RTMIN = 34L, RTMAX = 64L, SEGV = 11L,
             ABRT = 6L, BUS = 7L, FPE = 8L, ILL = 4L, TRAP = 5L, SYS = 31L, KILL = 9L)
for (signal in signals) {
  name <- names(which(signals == signal))
  for (attempt in 1:5) {
    writeLines("old", "big.out")
    r <- interrupt(signal)
    left <- leftovers()
    if (r$sent) break
    check(r$status == 0L && identical(tools::md5sum("big.out")[[1]], tools::md5sum("big.whole")[[1]]) &&
            length(left) == 0, paste("SIGSTOP came after the", name, "scale's output was complete"))
  }
  check(r$sent, paste("the", name, "signal reached the scale while it wrote"))
  check(r$status %in% ended_by(signal) && identical(readLines("big.out"), "old"),
        paste("SIG", name, " while writing: exit ", r$status, ", the output keeps what it held", sep = ""))
  if (name == "KILL") {
    check(length(left) == 1 && grepl("^\\.big\\.out\\.[A-Za-z0-9]{6}$", left), "SIGKILL: one new file left, hidden")
    unlink(left)
  } else {
    check(length(left) == 0, paste("SIG", name, ": no new file left", sep = ""))
  }
}

# A signal that the kernel sends (a CPU timer set before the program starts,
# which it inherits): the training ends by it and leaves nothing behind.
writeLines("old", "timed.model")
timer <- sprintf(paste("import os, signal; signal.setitimer(signal.ITIMER_VIRTUAL, 0.2);",
                       "os.execv('%s', ['vexsvm-train', '-q', '-s', '3', '-c', '100', 'big.txt', 'timed.model'])"),
                 file.path(bin, "vexsvm-train"))
status <- system2("python3", c("-c", shQuote(timer)), stdout = FALSE, stderr = FALSE)
check(status == 128L + 26L && identical(readLines("timed.model"), "old") &&
        length(list.files(".", "^\\.timed", all.files = TRUE)) == 0,
      paste("SIGVTALRM of a CPU timer while training: exit", status, "and nothing left"))

# A file size limit: the scale ends by SIGXFSZ (the default action) and its
# new file is removed; where the signal is ignored, the failure names the
# reason. The output keeps what it held.
for (ignored in c(FALSE, TRUE)) {
  writeLines("old", "big.out")
  script <- sprintf("%sulimit -c 0; ulimit -f 64; exec %s -q big.txt big.out", if (ignored) "trap '' XFSZ; " else "",
                    shQuote(file.path(bin, "vexsvm-scale")))
  out <- suppressWarnings(system2("bash", c("-c", shQuote(script)), stdout = TRUE, stderr = FALSE))
  status <- attr(out, "status")
  ended <- if (ignored) {
    identical(status, 1L) && identical(out[3], "failed writing to file: big.out: File too large")
  } else {
    identical(status, 128L + 25L)
  }
  check(ended && identical(readLines("big.out"), "old") && length(leftovers()) == 0,
        paste("file size limit, SIGXFSZ", if (ignored) "ignored:" else "default:", paste(out, collapse = " | ")))
}

# Console output into a closed pipe: a prediction whose warnings (one for
# each of 3,000 features that the model has no bound for) outgrow the pipe
# while its reader waits, without reading, for the prediction's new file and
# then leaves. The prediction ends by SIGPIPE, its new file removed.
writeLines(c(readLines(iris_file), paste("1", paste0(1:3000, ":1", collapse = " "))), "wide.txt")
writeLines("old", "p.out")
reader <- "i=0; until ls -A | grep -q '^[.]p[.]out[.]' || [ $i -ge 6000 ]; do sleep 0.01; i=$((i+1)); done"
script <- sprintf("{ exec %s -q wide.txt xs.model p.out; } 2>/dev/null | { %s; }; echo \"status ${PIPESTATUS[0]}\"",
                  shQuote(file.path(bin, "vexsvm-predict")), reader)
out <- system2("bash", c("-c", shQuote(script)), stdout = TRUE, stderr = FALSE)
left <- list.files(".", "^\\.p\\.out\\.", all.files = TRUE)
check(identical(out, "status 141") && identical(readLines("p.out"), "old") && length(left) == 0,
      paste("SIGPIPE: the output keeps what it held, no new file left;", out, length(left)))

# Two runs writing one output at once: it ends up as one run's whole output.
script <- sprintf("%s -q -x 0:1 big.txt both.out & %s -q big.txt both.out & wait",
                  shQuote(file.path(bin, "vexsvm-scale")), shQuote(file.path(bin, "vexsvm-scale")))
system2("sh", c("-c", shQuote(script)), stdout = FALSE)
run("vexsvm-scale", "-q", "-x", "0:1", "big.txt", "big.zero")
both <- tools::md5sum("both.out")[[1]]
check(both %in% tools::md5sum(c("big.whole", "big.zero")) && length(list.files(".", "^\\.both", all.files = TRUE)) == 0,
      "two runs on one output: one whole output")

# A full file system and a read-only one, in a tmpfs of 8 KiB mounted in a
# namespace of our own (skipped where namespaces are not allowed).
if (system2("unshare", c("-rm", "true"), stdout = FALSE, stderr = FALSE) == 0L) {
  dir.create("mnt")
  scale <- shQuote(file.path(bin, "vexsvm-scale"))
  script <- paste(sep = "\n",
    "mount -t tmpfs -o size=8k tmpfs mnt && echo old > mnt/out || exit 1",
    sprintf("%s -q in.txt mnt/out; echo \"status $?\"; cat mnt/out; ls -A mnt", scale),
    "mount -o remount,ro mnt || exit 1",
    sprintf("%s -q in.txt mnt/out; %s -q in.txt mnt/new; ls -A mnt", scale, scale))
  out <- system2("unshare", c("-rm", "sh", "-c", shQuote(script)), stdout = TRUE, stderr = FALSE)
  check(identical(out, c("vexsvm-scale 0.7.2", "", "failed writing to file: mnt/out: No space left on device", "status 1", "old", "out",
                         "vexsvm-scale 0.7.2", "", "failed to open mnt/out: Read-only file system.",
                         "vexsvm-scale 0.7.2", "", "failed to open mnt/new: Read-only file system.", "out")),
        paste("full and read-only file systems:", paste(out, collapse = " | ")))
}

finish()
