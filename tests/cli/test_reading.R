# Files the program reads: each is opened once and every pass reads that
# opening, so a file replaced while it is read gives one whole file's
# result; what is not a regular file, or not a model, is refused and named;
# a model's header holds the lines of its type and kernel only.
source(file.path(Sys.getenv("VEX_CLI_TESTS"), "cli.R"))

for_both <- list(character(0), "-X")  # sparse and dense reading

# Model B is model A with rho and every coefficient negated: the same counts,
# and other predictions (each vote goes the other way).
negated <- function(model) {
  sv <- which(model == "SV:")
  flip <- function(tokens) {
    lead <- !grepl(":", tokens, fixed = TRUE)
    tokens[lead] <- sprintf("%.17g", -as.numeric(tokens[lead]))
    paste(c(tokens, ""), collapse = " ")
  }
  rho <- grep("^Rho:", model)
  model[rho] <- paste("Rho:", paste(sprintf("%.17g", -scan(text = sub("^Rho:", "", model[rho]), quiet = TRUE)),
                                    collapse = " "))
  model[(sv + 1):length(model)] <- vapply(strsplit(model[(sv + 1):length(model)], " +"), flip, "")
  model
}

# Runs vexsvm-predict with the arguments (the file live among them) runs
# times while a loop renames the prepared files a and b over live in turn,
# as a staged output replaces its target. Every run must succeed and write
# the predictions of a or of b, whole.
while_replaced <- function(a, b, live, args, label) {
  expected <- lapply(c(a, b), function(f) {
    run("vexsvm-predict", "-q", sub(live, f, args, fixed = TRUE), "expected.out")
    readLines("expected.out")
  })
  check(!identical(expected[[1]], expected[[2]]), paste(label, "of either file differ"))
  writeLines(c("import os, sys",
               "a, b, live = sys.argv[1:4]",
               "parent = os.getppid()",
               "while os.getppid() == parent and not os.path.exists('stop'):",
               "    for src in (a, b):",
               "        tmp = live + '.next'",
               "        if os.path.lexists(tmp): os.unlink(tmp)",
               "        os.link(src, tmp)",
               "        os.replace(tmp, live)"), "replace.py")
  unlink(c("stop", "status"))
  invisible(file.copy(a, live, overwrite = TRUE))
  script <- paste(sep = "\n",
    sprintf("python3 replace.py %s %s %s & loop=$!", shQuote(a), shQuote(b), shQuote(live)),
    sprintf("for i in $(seq %d); do %s -q %s out.$i > /dev/null; echo $? >> status; done", runs,
            shQuote(file.path(bin, "vexsvm-predict")), paste(shQuote(args), collapse = " ")),
    "touch stop; wait $loop")
  system2("sh", c("-c", shQuote(script)))
  status <- as.integer(readLines("status"))
  whole <- vapply(seq_len(runs), function(i) {
    out <- readLines(sprintf("out.%d", i))
    identical(out, expected[[1]]) || identical(out, expected[[2]])
  }, TRUE)
  check(all(status == 0L) && all(whole), sprintf("%s while replaced: %d of %d runs failed, %d predicted neither file",
                                                 label, sum(status != 0L), runs, sum(!whole)))
}

runs <- 50
run("vexsvm-train", "-q", iris_file, "a.model")
writeLines(negated(readLines("a.model")), "b.model")
invisible(file.copy(iris_file, "long.txt", overwrite = TRUE))
writeLines(readLines(iris_file)[1:100], "short.txt")
for (dense in for_both) {
  # A model's header and its support vectors were read by two openings,
  # and joined the two models: 89 of 200 runs predicted what neither does.
  while_replaced("a.model", "b.model", "live.model", c(dense, iris_file, "live.model"),
                 paste(c("predictions", dense, "with a model"), collapse = " "))
  # Data counted in one file and filled from the other failed as changed,
  # or read rows of zeros at their end.
  while_replaced("long.txt", "short.txt", "live.txt", c(dense, "live.txt", "a.model"),
                 paste(c("predictions", dense, "of data"), collapse = " "))
}

# --- a data file rewritten in place between the scan and the second pass
# (preloaded change_at_rewind.c rewrites it as the reader seeks back to its
# start), its size and pair counts kept: an index beyond the features the
# scan counted, a huge one, or an index given twice is refused by every
# command and layout, with either index base. The sparse pass stored the
# index unchecked (SIGSEGV under -x, -t 0, -s 3 and in vexsvm-scale), and a
# repeated one trained a model that its own predictor refused.
cc <- Sys.which("cc")
preload <- file.path(work, "change_at_rewind.so")
if (nzchar(cc) && system2(cc, c("-shared", "-fPIC", "-o", preload,
                                file.path(Sys.getenv("VEX_CLI_TESTS"), "change_at_rewind.c"), "-ldl")) == 0L) {
  # Indexes from 1; from 0 under -I 0.
  lines_of <- function(first, base) {
    text <- c(first, "-1 2:0.25 3:1", "1 1:1 3:2", "-1 2:1 8:3")
    vapply(strsplit(text, " "), function(t) {
      pair <- grepl(":", t, fixed = TRUE)
      index <- as.numeric(sub(":.*", "", t[pair]))
      t[pair] <- paste0(sprintf("%.0f", index - 1 + base), ":", sub(".*:", "", t[pair]))
      paste(t, collapse = " ")
    }, "")
  }
  beyond <- "The data file live.txt does not match its scan at line 1: it changed since, or the counts given do not fit it."
  twice <- function(index) sprintf("Error in loading SVM numeric values in live.txt at line 1: the feature index %d appears twice.", index)
  # One value fewer was read by the dense layout (train, test) as the new file.
  fewer <- "The data file live.txt does not match its scan: it holds 7 values, not 8; it changed since, or the counts given do not fit it."
  changes <- list(list("1 1:0.5 9:1", beyond), list("1 1:0.5 2000000000:1", beyond), list("1 1:0.5 1:1", NULL),
                  list("1 8:1", fewer))
  commands <- list(c("vexsvm-train"), c("vexsvm-train", "-X"), c("vexsvm-train", "-x", "-1:1"),
                   c("vexsvm-train", "-t", "0"), c("vexsvm-train", "-s", "3"), c("vexsvm-train", "-I", "0"),
                   c("vexsvm-predict"), c("vexsvm-predict", "-X"), c("vexsvm-scale"), c("vexsvm-scale", "-I", "0"),
                   c("vexsvm-test", "-v", "2"))
  writeLines(lines_of("1 1:0.5 8:1", 1), "scanned.txt")
  run("vexsvm-train", "-q", "scanned.txt", "live.model")
  asan <- Sys.getenv("ASAN_OPTIONS")
  Sys.setenv(ASAN_OPTIONS = paste(c(if (nzchar(asan)) asan, "verify_asan_link_order=0"), collapse = ":"))
  for (command in commands) {
    base <- if ("-I" %in% command) 0 else 1
    for (change in changes) {
      writeLines(lines_of("1 1:0.5 8:1", base), "live.txt")
      writeLines(lines_of(change[[1]], base), "changed.txt")
      message <- if (is.null(change[[2]])) twice(base) else change[[2]]
      files <- switch(command[1], "vexsvm-train" = c("live.txt", "x.model"),
                      "vexsvm-predict" = c("live.txt", "live.model", "x.out"), "vexsvm-scale" = c("live.txt", "x.out"),
                      "vexsvm-test" = "live.txt")
      Sys.setenv(LD_PRELOAD = preload, CHANGE_PATH = "live.txt", CHANGE_WITH = "changed.txt")
      r <- run(command[1], "-q", command[-1], files)
      Sys.unsetenv(c("LD_PRELOAD", "CHANGE_PATH", "CHANGE_WITH"))
      check_failure(r, message, paste(paste(command, collapse = " "), "of a file changed to", lines_of(change[[1]], base)[1]))
    }
  }
  # A model whose support-vector lines gained a leading value: the second
  # pass read it with the class count scanned and named a stray token.
  sv <- readLines("live.model")
  first_sv <- which(sv == "SV:") + 1
  sv[first_sv:length(sv)] <- paste("0.5", sv[first_sv:length(sv)])
  writeLines(sv, "changed.model")
  for (dense in for_both) {
    run("vexsvm-train", "-q", "scanned.txt", "live.model")
    Sys.setenv(LD_PRELOAD = preload, CHANGE_PATH = "live.model", CHANGE_WITH = "changed.model")
    r <- run("vexsvm-predict", "-q", dense, "scanned.txt", "live.model", "x.out")
    Sys.unsetenv(c("LD_PRELOAD", "CHANGE_PATH", "CHANGE_WITH"))
    check_failure(r, sprintf("The model file live.model does not match its scan at line %d: it changed since, or the counts given do not fit it.", first_sv),
                  paste("predict", dense, "with a model whose lines gained a leading value"))
  }
  if (nzchar(asan)) Sys.setenv(ASAN_OPTIONS = asan) else Sys.unsetenv("ASAN_OPTIONS")
} else {
  cat("SKIP: a data file changed between the passes (no C compiler to build change_at_rewind.c)\n")
}

# --- what cannot be read twice is refused at once: a pipe (whose open also
# waited for a writer) and a device; a directory is no file
system2("mkfifo", "pipe")
for (dense in for_both) {
  check_failure(run("vexsvm-predict", "-q", dense, "pipe", "a.model", "x.out"), "pipe is not a regular file",
                paste("predict", dense, "data from a named pipe"))
  check_failure(run("vexsvm-predict", "-q", dense, iris_file, "pipe", "x.out"), "pipe is not a regular file",
                paste("predict", dense, "with a model from a named pipe"))
}
check_failure(run("vexsvm-train", "-q", "pipe", "x.model"), "pipe is not a regular file", "train on a named pipe")
check_failure(run("vexsvm-scale", "-q", "pipe", "x.out"), "pipe is not a regular file", "scale a named pipe")
check_failure(run("vexsvm-predict", "-q", iris_file, "/dev/null", "x.out"), "/dev/null is not a regular file",
              "predict with /dev/null as model")
dir.create("folder")
check_failure(run("vexsvm-train", "-q", "folder", "x.model"), "folder is a directory, not a file",
              "train on a directory")

# --- a file given as a model that is none says so, and why: it was read as
# data ("'radial' is not an index:value pair.") or as a model of no vectors
# ("No proper data is found in input file")
svc <- readLines("a.model")
not_model <- function(why) paste0("The file given.model is not a model file: ", why, ".")
given <- list(
  list(readLines(iris_file), not_model("its first line (line 1) starts with '1', not with the key SvmType:")),
  list(c("svm_type c_svc", "kernel_type rbf"),
       not_model("its first line (line 1) starts with 'svm_type', not with the key SvmType:")),
  list(c(paste0("\ufeff", svc[1]), svc[-1]), not_model("it starts with a UTF-8 byte-order mark at line 1")),
  list(character(0), not_model("it is empty")),
  list(svc[seq_len(which(svc == "SV:") - 1)], not_model("its header does not end with the line SV:")),
  list(svc[seq_len(which(svc == "SV:"))],
       sprintf("The model file given.model states TotalSV %s at line %d but holds 0 support vectors.",
               sub("^TotalSV: ", "", grep("^TotalSV:", svc, value = TRUE)), grep("^TotalSV:", svc))))
for (g in given) {
  writeLines(g[[1]], "given.model", useBytes = TRUE)
  for (dense in for_both) {
    check_failure(run("vexsvm-predict", "-q", dense, iris_file, "given.model", "x.out"), g[[2]],
                  paste("predict", dense, "with", g[[2]]))
  }
}
# A data file that starts with the mark is named as such, not as a number.
writeLines(c(paste0("\ufeff", readLines(iris_file)[1]), readLines(iris_file)[-1]), "bom.txt", useBytes = TRUE)
check_failure(run("vexsvm-train", "-q", "bom.txt", "x.model"),
              "Error in loading SVM numeric values in bom.txt at line 1: the file starts with a UTF-8 byte-order mark.",
              "train on a data file that starts with a byte-order mark")
# So is a compressed data or model file, rather than by its first binary byte.
compressed <- "looks gzip-compressed (it starts with the bytes 1f 8b): decompress it first, e.g. with gunzip."
writeLines(readLines(iris_file), gzfile("iris.txt.gz"))
writeLines(svc, gzfile("a.model.gz"))
check_failure(run("vexsvm-train", "-q", "iris.txt.gz", "x.model"),
              paste("Error in loading SVM numeric values in iris.txt.gz at line 1: the file", compressed),
              "train on a gzip-compressed data file")
check_failure(run("vexsvm-predict", "-q", iris_file, "a.model.gz", "x.out"),
              paste("The file a.model.gz is not a model file: it", compressed), "predict with a gzip-compressed model")

# --- a header line that the model's type or kernel does not use: iris's
# model with a label scaling predicted 3, 5 and 7, none of its labels; the
# others were ignored without a word. The trainer writes none of them.
run("vexsvm-train", "-q", "-s", "2", iris_file, "one.model")
run("vexsvm-train", "-q", "-s", "3", "-b", "1", quakes_file, "svr.model")
run("vexsvm-train", "-q", "-t", "0", iris_file, "linear.model")
one <- readLines("one.model")
svr <- readLines("svr.model")
linear <- readLines("linear.model")
# The model with the lines added after its TotalSV line.
with_lines <- function(m, ...) append(m, c(...), grep("^TotalSV:", m))
type_lines <- list(
  list(svc, c("Y-scale: 0 1", "   1 3"), "Y-scale:", "smo-C-classification"),
  list(svc, "Sigma: 0.5", "Sigma:", "smo-C-classification"),
  list(one, c("Y-scale: 0 1", "   1 3"), "Y-scale:", "smo-one-class"),
  list(one, "Labels: 1 -1", "Labels:", "smo-one-class"),
  list(one, "Probability_A: 1", "Probability_A:", "smo-one-class"),
  list(one, "Sigma: 0.5", "Sigma:", "smo-one-class"),
  list(svr, "Labels: 1 2", "Labels:", "smo-epsilon-regression"),
  list(svr, paste("NrSV:", sub("^TotalSV: ", "", grep("^TotalSV:", svr, value = TRUE)), 0), "NrSV:",
       "smo-epsilon-regression"),
  list(svr, "Probability_A: 1", "Probability_A:", "smo-epsilon-regression"),
  list(svr, "Probability_B: 1", "Probability_B:", "smo-epsilon-regression"))
for (t in type_lines) {
  m <- with_lines(t[[1]], t[[2]])
  writeLines(m, "edited.model")
  message <- sprintf("The model file edited.model has a %s line (line %d), which a %s model does not have.",
                     t[[3]], grep(paste0("^", t[[3]]), m)[1], t[[4]])
  check_failure(run("vexsvm-predict", "-q", iris_file, "edited.model", "x.out"), message, message)
}
kernel_lines <- list(list(svc, "Degree: 3", "radial"), list(svc, "Coef0: 0", "radial"),
                     list(linear, "Gamma: 0.25", "linear"), list(linear, "Coef0: 1", "linear"))
for (k in kernel_lines) {
  m <- with_lines(k[[1]], k[[2]])
  writeLines(m, "edited.model")
  key <- sub(" .*", "", k[[2]])
  message <- sprintf("The model file edited.model has a %s line (line %d), which its %s kernel does not use.",
                     key, grep(paste0("^", key), m)[1], k[[3]])
  check_failure(run("vexsvm-predict", "-q", iris_file, "edited.model", "x.out"), message, message)
}

# A header value that the parameters refuse, or a model without what -b 1
# needs, is refused naming the file and the line (the parameters' own
# messages named neither), the quoted text first.
run("vexsvm-train", "-q", "-b", "1", iris_file, "prob.model")
prob <- readLines("prob.model")
line_of <- function(m, key) grep(paste0("^", key), m)[1]
set_line <- function(m, key, text) sub(paste0("^", key, " .*"), paste(key, text), m)
in_model <- function(m, key) sprintf("in the model file edited.model at line %d.", line_of(m, key))
no_probability <- "The model does not contain probability parameters. The model file edited.model"
valued <- list(
  list(prob[!grepl("^KernelType:", prob)], character(0),
       "Unsupported kernel type: the model file edited.model has no KernelType: line."),
  list(set_line(prob, "KernelType:", "garbage"), character(0),
       paste("Unsupported kernel type 'garbage'", in_model(prob, "KernelType:"))),
  list(set_line(prob, "KernelType:", "inf"), character(0), paste("Unsupported kernel type 'inf'", in_model(prob, "KernelType:"))),
  list(set_line(prob, "KernelType:", "nan"), character(0), paste("Unsupported kernel type 'nan'", in_model(prob, "KernelType:"))),
  list(set_line(prob, "SvmType:", "garbage"), character(0), paste("Unsupported SVM type 'garbage'", in_model(prob, "SvmType:"))),
  # A carriage return would send the terminal back over the message.
  list(set_line(prob, "KernelType:", "rad\rial"), character(0),
       paste("Unsupported kernel type 'rad\\rial'", in_model(prob, "KernelType:"))),
  list(set_line(prob, "Gamma:", "-0.5"), character(0),
       sprintf("Invalid gamma or degree parameters in the model file edited.model at line %d: Gamma: -0.5 is negative.",
               line_of(prob, "Gamma:"))),
  list(prob[!grepl("^Probability_B:", prob)], c("-b", "1"), paste(no_probability, "has no Probability_B: line.")),
  list(one, c("-b", "1"), paste(no_probability, "holds a smo-one-class model (line 1), which has none.")),
  list(svr[!grepl("^Sigma:", svr)], c("-b", "1"), paste(no_probability, "has no Sigma: line.")))
for (v in valued) {
  writeLines(v[[1]], "edited.model")
  check_failure(run("vexsvm-predict", "-q", v[[2]], iris_file, "edited.model", "x.out"), v[[3]], v[[3]])
}

# Every model the trainer writes reads back: each type with each kernel,
# scaled features, scaled labels for regression, probabilities where the
# type has them.
for (s in 0:4) {
  for (t in 0:3) {
    args <- c("-s", s, "-t", t, "-x", "-1:1", if (s >= 3) c("-y", "0:1"), if (s != 2) c("-b", "1"), "-R", "1")
    data <- if (s >= 3) quakes_file else iris_file
    trained <- run("vexsvm-train", "-q", args, data, "grid.model")
    r <- run("vexsvm-predict", "-q", if (s != 2) c("-b", "1"), data, "grid.model", "grid.out")
    check(trained$status == 0L && r$status == 0L && length(readLines("grid.out")) > 0,
          paste("a model trained with", paste(args, collapse = " "), "predicts:", r$lines[length(r$lines)]))
  }
}

finish()
