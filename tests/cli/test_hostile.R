# Hostile input to the program: kernels that overflow, malformed data lines,
# a huge feature index, model headers in another order, and error paths.
# Each must end with a clear message (or a sound result), never a crash, a
# hang or a leak (the sanitized test tree runs this script too).
source(file.path(Sys.getenv("VEX_CLI_TESTS"), "cli.R"))

# --- infinite kernel values: the solver stops with its error
overflows <- list(c("-t", "1", "-d", "400"), c("-t", "1", "-g", "1e200"),
                  c("-s", "3", "-t", "1", "-d", "400"), c("-t", "1", "-d", "400", "-v", "5"),
                  c("-t", "1", "-d", "400", "-X"))
for (a in overflows) {
  check_failure(run("vexsvm-train", "-q", a, iris_file, "overflow.model"), "Failed to optimize the svm.",
                paste("train", paste(a, collapse = " ")))
}
# The nu and one-class solvers print their gradient dots first.
for (s in c("1", "2", "4")) {
  r <- run("vexsvm-train", "-q", "-s", s, "-t", "1", "-d", "400", iris_file, "overflow.model")
  check(r$status == 1L && endsWith(r$text, "Failed to optimize the svm.\n"),
        paste("train -s", s, "with an overflowing kernel"))
}
check(!file.exists("overflow.model"), "no model after a failed training")

# --- a feature index repeated or decreasing within a line
writeLines(c("1 1:5.1 1:9.9 2:3.5", "-1 2:1"), "repeated.txt")
writeLines(c("1 1:5.1 3:1", "-1 3:1 2:3.5"), "decreasing.txt")
for (f in c("repeated.txt", "decreasing.txt")) {
  for (dense in list(character(0), "-X")) {
    check_failure(run("vexsvm-train", "-q", dense, f, "bad.model"), "Error in loading SVM numeric values",
                  paste("train", dense, f))
  }
}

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
              "Error in loading SVM numeric values", "fewer labels than the later NrClass")

# --- error paths of the test command
check_failure(run("vexsvm-test", "-q", "-M", "0"), "Invalid zero data dimensions.", "test -M 0")
check_failure(run("vexsvm-test", "-q", "-N", "0"), "Invalid zero data dimensions.", "test -N 0")

finish()
