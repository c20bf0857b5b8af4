# Scaling and prediction read, compute and write a chunk of rows at a time:
# on a file of many chunks the results are those of the file's parts taken
# one by one, and svm-scale's and svm-predict's (oracles); the figures of a
# prediction are those of its whole file; the peak memory stays far below
# the file's size.
source(file.path(Sys.getenv("VEX_CLI_TESTS"), "cli.R"))

# n rows of about half of 96 features (sparse reading), labels 1 to 3 by a
# linear score, or the score itself for regression.
make_rows <- function(n, seed, regression = FALSE) {
  set.seed(seed)
  x <- matrix(round(runif(n * 96, -3, 5), 4), n) * (matrix(runif(n * 96), n) < 0.5)
  score <- drop(x %*% cos(1:96))
  y <- if (regression) round(score, 4) else findInterval(score, quantile(score, c(1, 2) / 3)) + 1
  stored <- which(x != 0)
  cells <- matrix("", n, 96)
  cells[stored] <- sprintf("%d:%g", col(x)[stored], x[stored])
  list(y = y, lines = gsub(" +", " ", trimws(do.call(paste, c(list(y), as.data.frame(cells))))))
}

# The index:value pairs of a data file's lines, in order: indexes and values.
pairs_of <- function(path) {
  numbers <- scan(text = gsub(":", " ", sub("^[^ ]+ ?", "", readLines(path)), fixed = TRUE), quiet = TRUE)
  list(index = as.integer(numbers[c(TRUE, FALSE)]), value = numbers[c(FALSE, TRUE)])
}

# Splits a data file into files of `size` lines and returns their names.
split_file <- function(path, size) {
  lines <- readLines(path)
  parts <- split(lines, ceiling(seq_along(lines) / size))
  vapply(seq_along(parts), function(k) {
    name <- sprintf("%s.part%d", path, k)
    writeLines(parts[[k]], name)
    name
  }, "")
}

# 12,000 rows of about 48 values: 576,000 values, more than one chunk (and
# three when scaled, every feature stored).
train <- make_rows(300, 1)
test <- make_rows(12000, 2)
writeLines(train$lines, "train.txt")
writeLines(test$lines, "test.txt")
parts <- split_file("test.txt", 4000)

# --- scaling: svm-scale's values, and the parts' lines one after another
r <- run("vexsvm-scale", "-q", "-x", "0:1", "-y", "-1:1", "-s", "test.range", "test.txt", "test.scaled")
writeLines(oracle("svm-scale", "-l", "0", "-u", "1", "-y", "-1", "1", "test.txt"), "test.oscaled")
ours <- pairs_of("test.scaled")
theirs <- pairs_of("test.oscaled")
check(r$status == 0L && identical(ours$index, theirs$index) && max(abs(ours$value - theirs$value)) < 1e-5 &&
        max(abs(read_labels("test.scaled") - read_labels("test.oscaled"))) < 1e-5,
      "a file of many chunks scales as svm-scale scales it")
restored <- vapply(parts, function(p) {
  run("vexsvm-scale", "-q", "-r", "test.range", p, paste0(p, ".scaled"))
  paste0(p, ".scaled")
}, "", USE.NAMES = FALSE)
check(identical(unlist(lapply(restored, readLines)), readLines("test.scaled")),
      "its parts restored one by one give the same lines")
r <- run("vexsvm-scale", "-q", "-r", "test.range", "test.txt", "test.restored")
check(r$status == 0L && identical(readLines("test.restored"), readLines("test.scaled")),
      "restoring the whole file gives the same lines")

# --- prediction: the parts' predictions one after another, svm-predict's
# labels, and the figures of the whole file
same_as_parts <- function(options, model, label) {
  r <- run("vexsvm-predict", options, "test.txt", model, "whole.out")
  part_lines <- unlist(lapply(parts, function(p) {
    run("vexsvm-predict", "-q", options, p, model, "part.out")
    lines <- readLines("part.out")
    if (startsWith(lines[1], "labels:")) lines[-1] else lines
  }))
  whole <- readLines("whole.out")
  if (startsWith(whole[1], "labels:")) whole <- whole[-1]
  check(r$status == 0L && identical(whole, part_lines), paste(label, "predicts as its parts predicted one by one"))
  r
}
run("vexsvm-train", "-q", "-x", "-1:1", "-c", "4", "train.txt", "x.model")
r <- same_as_parts(character(0), "x.model", "a -x model")
predicted <- as.numeric(readLines("whole.out"))
accuracy <- as.numeric(sub("Accuracy = (.*)%", "\\1", grep("^Accuracy = ", r$lines, value = TRUE)))
check(isTRUE(abs(accuracy - 100 * mean(predicted == test$y)) < 1e-4), "the accuracy printed is the whole file's")
writeLines(oracle("svm-scale", "-s", "train.orange", "train.txt"), "train.oscaled")
writeLines(oracle("svm-scale", "-r", "train.orange", "test.txt"), "test.oscaled")
oracle("svm-train", "-q", "-c", "4", "train.oscaled", "x.peer")
oracle("svm-predict", "test.oscaled", "x.peer", "x.peer.out")
check(mean(predicted == as.numeric(readLines("x.peer.out"))) > 0.995, "labels as svm-predict's")

run("vexsvm-train", "-q", "-b", "1", "-R", "4", "train.txt", "prob.model")
same_as_parts(c("-b", "1"), "prob.model", "a probability model")
check(startsWith(readLines("whole.out")[1], "labels: 1 2 3 "), "one labels line heads the probabilities")

# Regression with scaled labels: the error and the squared correlation
# printed are those of the whole prediction file (stats::cor).
regression <- make_rows(12000, 3, regression = TRUE)
writeLines(regression$lines, "test.txt")
parts <- split_file("test.txt", 4000)
writeLines(make_rows(300, 4, regression = TRUE)$lines, "train.txt")
run("vexsvm-train", "-q", "-s", "3", "-x", "-1:1", "-y", "0:1", "train.txt", "svr.model")
r <- same_as_parts(character(0), "svr.model", "a regression model")
p <- as.numeric(readLines("whole.out"))
figure <- function(what) as.numeric(sub(".* = ", "", grep(what, r$lines, value = TRUE)))
check(isTRUE(abs(figure("^Mean squared error = ") / mean((p - regression$y)^2) - 1) < 1e-5) &&
        isTRUE(abs(figure("^Squared correlation coefficient = ") - cor(p, regression$y)^2) < 1e-5),
      "the error and squared correlation printed are the whole file's")

# --- memory: a file of about 40 MB is scaled and predicted in less than
# three quarters of its size (it once took 3.7 and 4 times it).
writeLines(head(readLines("train.txt"), 60), "small.txt")
run("vexsvm-train", "-q", "-s", "3", "-x", "-1:1", "small.txt", "small.model")
run("vexsvm-predict", "-q", "test.txt", "small.model", "small.out")
writeLines(rep(readLines("test.txt"), 6), "big.txt")
size_kb <- file.size("big.txt") / 1024
scale_kb <- peak_kb(file.path(bin, "vexsvm-scale"), "-q", "big.txt", "big.scaled")
predict_kb <- peak_kb(file.path(bin, "vexsvm-predict"), "-q", "big.txt", "small.model", "big.out")
check(identical(readLines("big.out"), rep(readLines("small.out"), 6)), "the large file is predicted whole")
if (!nzchar(Sys.getenv("ASAN_OPTIONS"))) {
  check(scale_kb < 0.75 * size_kb && predict_kb < 0.75 * size_kb,
        sprintf("peaks %.0f MB (scale) and %.0f MB (predict) on a file of %.0f MB", scale_kb / 1024,
                predict_kb / 1024, size_kb / 1024))
}

finish()
