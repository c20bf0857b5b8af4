# Shared set-up of the end-to-end tests: the assertion kit of the R tests, the
# program's folder, the shipped data, a scratch working folder, and runners
# for the program and the oracle programs.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))

bin <- Sys.getenv("VEXSVM_BIN")
if (!nzchar(bin) || !file.exists(file.path(bin, "vexsvm"))) stop("VEXSVM_BIN does not name the folder of vexsvm")
data_dir <- file.path(Sys.getenv("VEX_SOURCE_DIR"), "data")
iris_file <- file.path(data_dir, "iris.txt")
quakes_file <- file.path(data_dir, "quakes.txt")

work <- tempfile("vexsvm-cli-")
dir.create(work)
setwd(work)

# Runs bin/command with the arguments; standard output is kept byte for byte
# (standard error, where getopt complains, is dropped).
run <- function(command, ...) {
  out <- tempfile("stdout-", tmpdir = work)
  status <- system2(file.path(bin, command), shQuote(c(...)), stdout = out, stderr = FALSE)
  size <- file.size(out)
  text <- if (is.na(size) || size == 0) "" else readChar(out, size, useBytes = TRUE)
  unlink(out)
  invisible(list(status = status, text = text, lines = strsplit(text, "\n", fixed = TRUE)[[1]]))
}

# Peak resident memory (kB) of a program run, through /usr/bin/time.
peak_kb <- function(program, ...) {
  report <- tempfile("time-", tmpdir = work)
  status <- system2("/usr/bin/time", shQuote(c("-f", "%M", "-o", report, program, ...)), stdout = FALSE,
                    stderr = FALSE)
  if (status != 0) stop(program, " failed with status ", status)
  as.numeric(tail(readLines(report), 1))
}

# Runs an oracle program and returns its standard output lines.
oracle <- function(program, ...) {
  out <- system2(program, shQuote(c(...)), stdout = TRUE, stderr = FALSE)
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) stop(program, " failed with status ", status)
  invisible(out)
}

# The banner of a command in quiet mode: its name and version, then a blank line.
banner <- function(command) paste0(command, " 0.7.2\n\n")

# Labels (first value of every line) of a data file.
read_labels <- function(path) as.numeric(sub(" .*", "", readLines(path)))

# A prediction file: the labels line when present, then one row per sample.
read_predictions <- function(path) {
  lines <- readLines(path)
  labels <- NULL
  if (length(lines) > 0 && startsWith(lines[1], "labels:")) {
    labels <- scan(text = sub("^labels:", "", lines[1]), quiet = TRUE)
    lines <- lines[-1]
  }
  rows <- lapply(strsplit(trimws(lines), " +"), as.numeric)
  list(labels = labels, values = do.call(rbind, rows))
}

# Values of a data file (or the support vectors after a model's "SV:" line,
# or svm-train's "SV") as a dense matrix (features from the largest index);
# y is the first leading value of every line.
read_data <- function(path) {
  lines <- readLines(path)
  sv <- which(lines %in% c("SV:", "SV"))
  if (length(sv) == 1) lines <- lines[-seq_len(sv)]
  tokens <- strsplit(trimws(lines), " +")
  pairs <- lapply(tokens, function(t) {
    kv <- do.call(rbind, strsplit(t[grepl(":", t, fixed = TRUE)], ":", fixed = TRUE))
    list(index = as.integer(kv[, 1]), value = as.numeric(kv[, 2]))
  })
  features <- max(unlist(lapply(pairs, `[[`, "index")))
  x <- matrix(0, length(lines), features)
  for (i in seq_along(pairs)) x[i, pairs[[i]]$index] <- pairs[[i]]$value
  list(y = as.numeric(vapply(tokens, `[`, "", 1)), x = x)
}

# Writes y and the columns of x as a data file.
write_data <- function(path, y, x) {
  x <- as.matrix(x)
  lines <- vapply(seq_len(nrow(x)), function(i) {
    values <- sprintf("%d:%.17g", seq_len(ncol(x)), x[i, ])
    paste(c(sprintf("%.17g", y[i]), values), collapse = " ")
  }, "")
  writeLines(lines, path)
}

# Fails with the last printed line as detail unless the run ended with status
# and printed message as its last line.
check_failure <- function(result, message, label) {
  last <- if (length(result$lines) > 0) result$lines[length(result$lines)] else ""
  ok <- identical(result$status, 1L) && identical(last, message) && endsWith(result$text, "\n")
  .vt_report(ok, label, if (!ok) paste0("status ", result$status, ", last line ", deparse(last)))
}
