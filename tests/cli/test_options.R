# Command dispatch by invoked name, option parsing, usage texts, exit statuses
# and the failure report (message and newline on standard output, status 1).
source(file.path(Sys.getenv("VEX_CLI_TESTS"), "cli.R"))

usage_train <- c(
  "Usage: vexsvm-train [options] training_data [model_file]",
  "options:",
  "-s svm type : type of SVM (default 0)",
  "    0 -- C-classification",
  "    1 -- nu-classification",
  "    2 -- one-class",
  "    3 -- epsilon regression",
  "    4 -- nu-regression",
  "-t kernel type : type of SVM kernel (default 2)",
  "    0 -- linear: u'*v",
  "    1 -- polynomial: (gamma*u'*v + coef0)^degree",
  "    2 -- radial basis function: exp(-gamma*|u-v|^2)",
  "    3 -- sigmoid: tanh(gamma*u'*v + coef0)",
  "-c cost : C parameter of C-classification, epsilon and nu-regressions",
  "          (default 1)",
  "-n nu : nu parameter in nu-classification, one-class and nu-regression",
  "        (default 0.5)",
  "-w weight : weight scales of the C parameter for C-classification in the form of",
  "            \"label1:w1 label2:w2 ...\"",
  "-x xscale : x scale parameter for training data in the form of \"x1:x2\"",
  "-y yscale : y scale parameter for training data in the form of \"y1:y2\"",
  "-p epsilon : epsilon parameter in epsilon regression (default 0.1)",
  "-r coef0 : coef0 in polynomial and sigmoid kernels (default 0)",
  "-d degree : integer degree in polynomial kernel (default 3)",
  "-g gamma : gamma coefficient in polynomial, radial basis and sigmoid kernels",
  "           (default 1/num_features)",
  "-v n-fold : cross validation fold count, at least 2",
  "-b probability : probability estimates in classification and regression SVM,",
  "                 must be 0 or 1 (default 0)",
  "-e eps : tolerance parameter for achieving optimal condition (default 0.001)",
  "-m cache : amount of graphical memory cache in MB (default 100)",
  "-k shrinking : shrinking the training data set, must be 0 or 1 (default 1)",
  "-G GPU device : the index of the GPU device to be used (default 0)",
  "-I index base : base array index of input data, must be 0 or 1 (default 1)",
  "-X : load input data as a dense matrix (takes no value; default sparse)",
  "-R seed : seed of the random generator, 0 to take the time (default 0)",
  "-L iterations : solver iteration limit, 0 for the larger of 10000000 and",
  "                100 per variable (default 0)",
  "-q quiet mode",
  "-h : print this usage")
usage_predict <- c(
  "Usage: vexsvm-predict [options] test_data model_file output_file",
  "options:",
  "-b probability : probability prediction, must be 0 or 1 (default 0)",
  "-G GPU device : the index of the GPU device to be used (default 0)",
  "-I index base : base array index of input data, must be 0 or 1 (default 1)",
  "-X : load input data as a dense matrix (takes no value; default sparse)",
  "-q quiet mode",
  "-h : print this usage")
usage_scale <- c(
  "Usage: vexsvm-scale [options] input_file output_file",
  "options:",
  "-x xscale : x scale parameter for training data in the form of \"x1:x2\"",
  "        (default \"-1:1\")",
  "-y yscale : y scale parameter for training data in the form of \"y1:y2\"",
  "-s save : file name for saving scaling parameters of input data",
  "-r restore : file name for restoring scaling parameters of input data",
  "-I index base : base array index of input data, must be 0 or 1 (default 1)",
  "-q quiet mode",
  "-h : print this usage")
usage_test <- c(
  "Usage: vexsvm-test [options] [data_file]",
  "trains and predicts on data_file, or on random data of -M features and -N samples",
  "options: those of vexsvm-train (-X changes nothing: the data are always read dense), and",
  "-M features : number of features of the random data (default 5)",
  "-N samples : number of samples of the random data (default 12)",
  "-T : random data of 5 features and 12 samples, whatever -M and -N say (takes no value)",
  "-S name, -K name : accepted and not used",
  "-h : print this usage")
text_of <- function(lines) paste0(paste(lines, collapse = "\n"), "\n")

# Usage texts, byte for byte after the banner: a missing file argument is a
# failure (status 1), the same text asked for with -h is an answer (status 0).
usage_cases <- list(
  list("vexsvm-train", character(0), usage_train),
  list("vexsvm-predict", c(iris_file, "model"), usage_predict),
  list("vexsvm-scale", character(0), usage_scale),
  list("vexsvm-scale", c("-s", "out.range"), usage_scale))
for (u in usage_cases) {
  label <- paste(u[[1]], paste(u[[2]], collapse = " "))
  r <- run(u[[1]], "-q", u[[2]])
  check_equal(r$text, paste0(banner(u[[1]]), text_of(u[[3]])), paste("usage text of", label))
  check_equal(r$status, 1L, paste("missing file argument fails:", label))
  check_equal(run(u[[1]], "-q", "-h", u[[2]])$status, 0L, paste("-h exits 0:", label))
}

# An option that the command does not take, or one without its value, ends
# the command with its usage and status 1, and -h with its usage and status
# 0 wherever it stands: before any file is read or written, for either may
# have shifted the file arguments. svm-train's "-h 0" (shrinking off) once
# trained on the file 0 and wrote the model over data.txt, and svm-scale's
# "-l 0 -u 1" read 0 as the input and wrote 1. Here the file 0 is data that
# a shifted argument would train on; nothing but the banner and the usage
# may be printed, and the folder must stay as it was.
dir.create("shifted")
owd <- setwd("shifted")
writeLines(readLines(iris_file)[c(1:5, 51:55)], "0")
writeLines(readLines(iris_file)[c(1:5, 51:55)], "data.txt")
folder <- function() vapply(list.files(all.files = TRUE, no.. = TRUE), function(f) paste(readLines(f), collapse = "\n"), "")
shifted <- list(
  list("vexsvm-train", c("-h", "0", "data.txt"), usage_train, 0L),
  list("vexsvm-train", c("0", "data.txt", "-h"), usage_train, 0L),
  list("vexsvm-train", c("-c", "abc", "-h", "0"), usage_train, 0L),
  list("vexsvm-train", c("-l", "0", "data.txt"), usage_train, 1L),
  list("vexsvm-train", c("0", "data.txt", "-c"), usage_train, 1L),
  list("vexsvm-train", c("-c", "abc", "-Z", "0"), usage_train, 1L),
  list("vexsvm-scale", c("-l", "0", "-u", "1", "data.txt", "out"), usage_scale, 1L),
  list("vexsvm-scale", c("-X", "0", "data.txt"), usage_scale, 1L),
  list("vexsvm-scale", c("-G", "0", "data.txt", "out"), usage_scale, 1L),
  list("vexsvm-scale", c("-h", "0", "data.txt"), usage_scale, 0L),
  list("vexsvm-predict", c("-v", "5", "0", "data.txt", "out"), usage_predict, 1L),
  list("vexsvm-predict", c("-h", "0", "m", "data.txt"), usage_predict, 0L),
  list("vexsvm-test", c("-Z", "0"), usage_test, 1L),
  list("vexsvm-test", c("-h", "0"), usage_test, 0L))
for (u in shifted) {
  label <- paste(u[[1]], paste(u[[2]], collapse = " "))
  before <- folder()
  r <- run(u[[1]], "-q", u[[2]])
  check(identical(r$status, u[[4]]) && identical(r$text, paste0(banner(u[[1]]), text_of(u[[3]]))),
        paste(label, "prints the usage only, status", u[[4]]))
  check(identical(folder(), before), paste(label, "writes no file"))
}
# -h needs no device: it answers whatever -G says.
check_equal(run("vexsvm-train", "-q", "-G", "9", "-h")$status, 0L, "-h with a device that does not exist")
# svm-scale's "-y 0 1": the range is refused before 1 is read as the input.
before <- folder()
r <- run("vexsvm-scale", "-q", "-y", "0", "1", "data.txt", "out")
check_failure(r, "The scale parameter is of incorrect format.", "svm-scale's -y lower upper")
check(identical(folder(), before), "svm-scale's -y lower upper writes no file")
# The test command takes -X, as training does; its data are dense anyway.
check(identical(run("vexsvm-test", "-q", "-X", "-R", "5", "0"), run("vexsvm-test", "-q", "-R", "5", "0")),
      "test -X tests as without it")
setwd(owd)

# Verbose mode adds the device line after the banner; -q removes it.
r <- run("vexsvm-train")
check(startsWith(r$text, "vexsvm-train 0.7.2\n\n") && grepl("^.+ GPU$", r$lines[3]) && r$lines[4] == "",
      "verbose banner names the device")

# Any other name: banner only, every option refused by getopt, no command.
invisible(file.symlink(file.path(bin, "vexsvm"), "other-name"))
r <- list(status = system2("./other-name", c("-q", "-s", "3", iris_file), stdout = "other.out", stderr = FALSE))
check_equal(r$status, 0L, "unknown command name exits 0")
check_equal(readLines("other.out"), c("vexsvm 0.7.2", "", readLines("other.out")[3], ""),
            "unknown command name prints the banner (q is refused too)")
check(grepl(" GPU$", readLines("other.out")[3]), "unknown command name keeps verbose mode")
check(!file.exists("iris.txt.model"), "unknown command name runs no command")

# -X takes no value: "-X 1 data" makes 1 the training file and data the model.
writeLines(readLines(iris_file)[c(1:5, 51:55)], "1")
r <- run("vexsvm-train", "-q", "-X", "1", "data-model")
check_equal(r$status, 0L, "-X followed by a file trains it")
check(file.exists("data-model") && readLines("data-model")[1] == "SvmType: smo-C-classification",
      "-X 1 data writes the model to data")

# -s is the SVM type for train and the save file for scale.
r <- run("vexsvm-train", "-q", "-s", "3", "1", "reg-model")
check(r$status == 0L && readLines("reg-model")[1] == "SvmType: smo-epsilon-regression", "train -s 3 is epsilon regression")
r <- run("vexsvm-scale", "-q", "-s", "3", "1", "scaled")
check(r$status == 0L && file.exists("3") && readLines("3")[1] == "X-scale: -1 1", "scale -s 3 saves parameters to file 3")

# Failures: the message and a newline end standard output, status 1.
model <- "reg-model"
file.create("empty")
failures <- list(
  list(c("-c", "abc", "1"), "The value abc of option -c is not a number."),
  list(c("-c", "0", "1"), "Invalid C or eps parameters"),
  list(c("-s", "7", "1"), "Unsupported SVM type"),
  list(c("-t", "9", "1"), "Unsupported kernel type"),
  list(c("-x", "1:1", "1"), "The lower bound of the scale parameter exceeds its upper bound."),
  list(c("-x", "2:1", "1"), "The lower bound of the scale parameter exceeds its upper bound."),
  list(c("-x", "5", "1"), "The scale parameter is of incorrect format."),
  list(c("-x", "0:1junk", "1"), "The scale parameter is of incorrect format."),
  list(c("-x", "nan:1", "1"), "The bounds of the scale parameter are not finite numbers."),
  list(c("-s", "3", "-y", "0:1e999", "1"), "The bounds of the scale parameter are not finite numbers."),
  list(c("-w", "1:2 2:0", "1"),
       "Invalid classification weight. The weight 0 of label 2 in option -w is not a finite number above 0."),
  list(c("-w", "1:2 -3:-0.5", "1"),
       "Invalid classification weight. The weight -0.5 of label -3 in option -w is not a finite number above 0."),
  list(c("-w", "1:inf", "1"),
       "Invalid classification weight. The weight inf of label 1 in option -w is not a finite number above 0."),
  list(c("-v", "-1", "1"), "Invalid non-negative integral fold count parameter"),
  list(c("-m", "-1", "1"), "Invalid non-negative integral cache size parameter"),
  list(c("-L", " -5", "1"), "Invalid non-negative integral iteration limit parameter"),
  list(c("-I", "2", "1"), "The base index of a data matrix must be 0 or 1 only"),
  list(c("-s", "2", "-b", "1", "1"), "Probability output for one-class SVM is not supported."),
  list(c("no-such-file"), "failed to open no-such-file: No such file or directory."),
  list(c("empty"), "No proper data is found in input file empty (no line with a label)."),
  list(c("-X", "empty"), "No proper data is found in input file empty (no line with a label)."),
  list(c(model), "Unexpected model content in input data file reg-model at line 1."),
  list(c(quakes_file), "Only integer values are supported for classification."))
for (f in failures) {
  check_failure(run("vexsvm-train", "-q", f[[1]]), f[[2]], paste("train", paste(f[[1]], collapse = " ")))
}
check_failure(run("vexsvm-test", "-q", "-M", "-1"), "Invalid non-negative integral test feature count parameter",
              "test -M -1")
check_failure(run("vexsvm-test", "-q", "-N", "-3"), "Invalid non-negative integral test sample count parameter",
              "test -N -3")
check_failure(run("vexsvm-test", "-q", "-M", "4294967296", "-N", "4294967296"),
              "The value 4294967296 of option -M is not a whole number from 0 to 2147483647.",
              "test with a synthetic size beyond the engine's indexes")
check_failure(run("vexsvm-predict", "-q", "1", "1", "out"),
              "The file 1 is not a model file: its first line (line 1) starts with '1', not with the key SvmType:.",
              "predict with a data file as model")
check_failure(run("vexsvm-predict", "-q", "-b", "1", "1", "data-model", "out"),
              "The model does not contain probability parameters. The model file data-model has no Probability_A: line.",
              "predict -b 1 without probability model")
model_lines <- readLines("data-model")
writeLines(sub("^KernelType: .*", "KernelType: spline", model_lines), "spline-model")
check_failure(run("vexsvm-predict", "-q", "1", "spline-model", "out"),
              "Unsupported kernel type 'spline' in the model file spline-model at line 2.",
              "predict with a model of an unknown kernel")
check_failure(run("vexsvm-scale", "-q", "-r", "no.range", "1", "out"), "failed to open no.range: No such file or directory.", "scale with missing restore file")
writeLines(c("X-scale: -1 1", "  99999999999: 0 1"), "huge.range")
check_failure(run("vexsvm-scale", "-q", "-r", "huge.range", "1", "out"),
              "The feature index 99999999999 in the scaling parameter file huge.range is too large.",
              "restore file with an absurd feature index")

# Option values are read whole: a number that is not whole or out of the
# option's range (a cast would wrap it), a flag other than 0 or 1, text that
# is not a number, and malformed scale ranges or class weights are refused
# with the option or the entry named, and nothing is trained.
whole <- function(v, o, lo, hi) sprintf("The value %s of option %s is not a whole number from %s to %s.", v, o, lo, hi)
not_number <- function(v, o) sprintf("The value %s of option %s is not a number.", v, o)
bad_weight <- function(e) sprintf("Invalid class weight \"%s\" of option -w: each entry is label:weight, the label a whole number.", e)
few_folds <- function(v) sprintf("The fold count %s of option -v is below 2: cross-validation needs 2 folds or more.", v)
refusals <- list(
  list(c("-d", "4294967297"), whole("4294967297", "-d", 0, 2147483647)),
  list(c("-d", "2147483648"), whole("2147483648", "-d", 0, 2147483647)),
  list(c("-d", "2.5"), whole("2.5", "-d", 0, 2147483647)),
  list(c("-d", "-1"), whole("-1", "-d", 0, 2147483647)),
  list(c("-s", "1.5"), whole("1.5", "-s", -2147483648, 2147483647)),
  list(c("-s", "4294967296"), whole("4294967296", "-s", -2147483648, 2147483647)),
  list(c("-t", "x"), not_number("x", "-t")),
  list(c("-b", "2"), whole("2", "-b", 0, 1)),
  list(c("-k", "2"), whole("2", "-k", 0, 1)),
  list(c("-k", "-1"), whole("-1", "-k", 0, 1)),
  list(c("-m", "1.5"), whole("1.5", "-m", 0, "17592186044415")),
  list(c("-m", "17592186044416"), whole("17592186044416", "-m", 0, "17592186044415")),
  list(c("-G", "2147483648"), whole("2147483648", "-G", 0, 2147483647)),
  list(c("-R", "4294967296"), whole("4294967296", "-R", 0, "4294967295")),
  list(c("-L", "1e20"), whole("1e20", "-L", 0, "18446744073709551615")),
  list(c("-I", "0.5"), whole("0.5", "-I", 0, "18446744073709551615")),
  list(c("-v", "1"), few_folds("1")),
  list(c("-v", "0"), few_folds("0")),
  list(c("-v", "2.5"), whole("2.5", "-v", 0, "18446744073709551615")),
  list(c("-g", "abc"), not_number("abc", "-g")),
  list(c("-c", "4x"), not_number("4x", "-c")),
  list(c("-e", ""), not_number("", "-e")),
  list(c("-x", "1:2:3"), "The scale parameter is of incorrect format."),
  list(c("-x", ":"), "The scale parameter is of incorrect format."),
  list(c("-x", "1:"), "The scale parameter is of incorrect format."),
  list(c("-y", ":1"), "The scale parameter is of incorrect format."),
  list(c("-w", ""), bad_weight("")),
  list(c("-w", "1:"), bad_weight("1:")),
  list(c("-w", "1"), bad_weight("1")),
  list(c("-w", "abc"), bad_weight("abc")),
  list(c("-w", ":2"), bad_weight(":2")),
  list(c("-w", "1.5:2"), bad_weight("1.5:2")),
  list(c("-w", "4294967297:2"), bad_weight("4294967297:2")),
  list(c("-w", "1:2,3:4"), bad_weight("1:2,3:4")),
  list(c("-w", "1:2 3:x"), bad_weight("3:x")))
for (f in refusals) {
  label <- paste("train", paste(f[[1]], collapse = " "))
  check_failure(run("vexsvm-train", "-q", f[[1]], "1", "refused.model"), f[[2]], label)
  check(!file.exists("refused.model"), paste(label, "trains nothing"))
}
# A device that does not exist is named with the devices there are (the cpu
# backend has one), never with a source file and line; every command that
# takes -G selects it before it reads a file.
for (command in list(c("vexsvm-train", "1"), c("vexsvm-predict", "1", "2", "3"), "vexsvm-test")) {
  r <- run(command[1], "-q", "-G", "2", command[-1])
  check_failure(r, "The GPU device 2 of option -G does not exist: the only device is 0.", paste(command[1], "-G 2"))
  check(!grepl("\\.cpp|\\(179\\)", r$text), paste(command[1], "-G 2 names no source place"))
}
check_failure(run("vexsvm-test", "-q", "-M", "2147483648"), whole("2147483648", "-M", 0, 2147483647), "test -M 2^31")
check_failure(run("vexsvm-test", "-q", "-M", "2147483647", "-N", "2147483647"),
              "Unable to allocate memory for 2147483647 x 2147483647 synthetic test values (options -M and -N).",
              "test with more synthetic values than memory holds")

# Whole numbers in other spellings, and a quoted weight list, are accepted:
# the same model as the plain spelling.
run("vexsvm-train", "-q", "-t", "1", "-d", "2", "-w", "1:2 2:0.5", "1", "plain.model")
r <- run("vexsvm-train", "-q", "-t", "1", "-d", "2.0", "-k", "1e0", "-w", "'1:2 2:0.5'", "1", "spelled.model")
check(r$status == 0L && "Degree: 2" %in% readLines("spelled.model") &&
        identical(readLines("spelled.model"), readLines("plain.model")), "whole numbers spelled otherwise train alike")

# A weight for a label the data lack is applied to nothing: a warning, in
# quiet mode too, as svm-train gives one; the model is the unweighted one.
r <- run("vexsvm-train", "-q", "-w", "5:2 1:1", "1", "absent.model")
run("vexsvm-train", "-q", "1", "unweighted.model")
check(r$status == 0L && identical(r$text, paste0(banner("vexsvm-train"), "Warning: class label 5 of option -w is not in the data.\n")) &&
        identical(readLines("absent.model"), readLines("unweighted.model")), "weight for an absent label warns")

# Several -w options join, as svm-train's one -wLABEL per class: no weight
# is dropped, and a label in two options takes the later option's weight.
# Every spelling trains the model of the one joined option, which is
# svm-train's (versicolor -1 against virginica 1, linear: the same support
# vectors per class and the same weight vector to the solver's tolerance).
writeLines(sub("^3 ", "1 ", sub("^2 ", "-1 ", readLines(iris_file)[51:150])), "two-species.txt")
spellings <- list(c("-w", "-1:0.5 1:2"), c("-w", "-1:0.5", "-w", "1:2"), c("-w", "1:2", "-w", "'-1:0.5'"),
                  c("-w", "1:5 -1:3", "-w", "1:2 -1:0.5"))
for (w in spellings) {
  r <- run("vexsvm-train", "-q", "-t", "0", w, "two-species.txt", "joined.model")
  if (identical(w, spellings[[1]])) file.copy("joined.model", "one-option.model")
  check(r$status == 0L && identical(readLines("joined.model"), readLines("one-option.model")),
        paste("weights", paste(w, collapse = " "), "train the model of one -w"))
}
oracle("svm-train", "-q", "-t", "0", "-w-1", "0.5", "-w1", "2", "two-species.txt", "peer.model")
key <- function(path, name) scan(text = sub(paste0("^", name, ":? "), "", grep(paste0("^", name, "[: ]"), readLines(path), value = TRUE)), quiet = TRUE)
ours <- read_data("one-option.model")
theirs <- read_data("peer.model")
ours_w <- colSums(ours$y * ours$x)
theirs_w <- colSums(theirs$y * theirs$x)
# svm-train takes the file's first label as the positive class, this program
# the smaller: the same function with the other sign.
check(identical(key("one-option.model", "NrSV")[order(key("one-option.model", "Labels"))],
                key("peer.model", "nr_sv")[order(key("peer.model", "label"))]) &&
        max(abs(ours_w + theirs_w)) < 1e-3 * max(abs(theirs_w)),
      "joined -w options train svm-train's model of -w-1 0.5 -w1 2")

# A text that is not a number is refused, naming the option.
r <- run("vexsvm-train", "-q", "-v", "abc", "1", "abc-model")
check_failure(r, "The value abc of option -v is not a number.", "non-numeric fold count")
check(!file.exists("abc-model"), "non-numeric fold count trains nothing")

finish()
