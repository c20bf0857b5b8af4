# SVM training and prediction of the vexsvm programs against LIBSVM's
# svm-train and svm-predict (libsvm-tools) on the same files and parameters,
# in one run, pinned to two and to four CPUs (taskset):
#
#   Rscript bench/bench_svm.R [--cpus LIST] build/bin [scale] [cases] [repeats]
#
# --cpus LIST: the CPUs to pin to, e.g. 4-7 or 2,3,6,7 (default: the last
# four this process may use); a run at N CPUs takes the first N of them (a
# case that runs at more CPUs than the list names skips those counts).
# scale < 1 takes that fraction of every data set for a quick run; cases is a
# comma-separated subset of the case names below; every timing is repeated
# (default 3 times, the two sides taking turns; 41 times for runs under a
# tenth of a second) and the medians are
# compared. Data: r-cran-mlbench (LetterRecognition, Satellite, twonorm,
# friedman1), a generated sparse text-like set and generated grids of many
# small classes (the classes* cases, trained on every row, with their peak
# memory against twice the peer's). Each line gives the
# seconds of both sides, the ratio (vexsvm / LIBSVM: above 1 means vexsvm is
# slower) against its goal, and the CPU-seconds of both sides with their
# ratio (vexsvm / LIBSVM); "MISSED" marks a ratio above its goal. Accuracy
# (or mean squared error) and support vectors of both models follow, so that
# a faster but different model does not pass unnoticed. Other work on the
# machine makes single timings noisy: compare ratios of one run.
#
# The R entry point (cases r-classes2000 and r-letters): vexSvmTrain through
# .C in Rscript against vexsvm-train on the same rows and options, both
# pinned alike and taking turns. The R side's seconds are those of the .C
# call (R's start and the conversion of the data are left out; the
# program's include reading its file); above 1 means R is slower. The
# program's file holds the very values R passes (17 digits). Both models are
# written by the same writer (vexSvmSave for R's) and compared byte for byte.
#
# Dense data through every door (run only when named; "doors" names them
# all): the same rows as a data file for svm-train (its non-zero values) and
# for vexsvm-train read as the program chooses and with -X, and as R's dense
# matrix through vexSvmTrain, all with a 1 MB kernel cache (-m 1), where the
# data's own memory shows. Each side's seconds and peak resident megabytes,
# its ratio to svm-train's beside them (goal: time and memory at most
# svm-train's; R's time alone). R's seconds are those of the .C call and its
# megabytes the whole R process (R itself, its matrix, the transposed copy
# the pages pass and .C's copy of it included). Cases: a 4,000 x 1,000 file with every value stored
# and with 45% and 55% of them (the layout changes near two thirds),
# Fashion-MNIST (3,000 rows, data/fashion-mnist as scripts/fashion-mnist.sh
# unpacks it) and DNA (polynomial). For example:
#
#   Rscript bench/bench_svm.R --cpus 4-7 build/bin 1 doors
#
# Streaming (run only when named, "stream"): a file of 400,000 rows (about
# 30 of 60 values each, 170 MB at scale 1) scaled by vexsvm-scale beside
# svm-scale (both writing a file) and predicted by vexsvm-predict with a
# model of 3,000 rows beside svm-predict with svm-train's: each side's
# seconds and peak resident megabytes (goal: time at most the peer's and a
# peak of at most 64 MB, whatever the file's length). For example:
#
#   Rscript bench/bench_svm.R --cpus 4-7 build/bin 1 stream
#
# Prediction of dense test files (run only when named; "predict-doors" names
# them all): 2,000 rows of 1,000 features against a radial model of about
# 2,500 support vectors trained on rows of the same shape, every value
# stored (predict-dense) or a half (predict-50) or a tenth (predict-10) of
# them. svm-predict with the same support vectors (the model file in its
# format) beside vexsvm-predict, which holds the model and the test rows
# as it chooses, and with -X (both dense): each side's seconds and peak
# resident megabytes, vexsvm's ratios to svm-predict's (goal: at most 1),
# and whether the two vexsvm outputs are the same bytes. For example:
#
#   Rscript bench/bench_svm.R --cpus 4-7 build/bin 1 predict-doors
#
# Long solves (run only when named; "long" names them all): data left
# unscaled, on which the SMO solver takes hundreds of thousands to millions
# of steps (up to the cap of 10,000,000 both sides stop at), and radial
# regressions of 100 to 500 rows, whose few hundred steps cost less than
# the start of their solve, and one of 6,400 rows (Shuttle, a few thousand
# steps, a quarter of its rows starting at the bound). Each line gives both sides' seconds, steps and
# time per step; the goal is svm-train's time where both converge and its
# time per step where svm-train stops at its cap. Training accuracy (or
# mean squared error) of both models follows. For example:
#
#   Rscript bench/bench_svm.R --cpus 4-7 build/bin 1 long
#
# Adding "steps" to the cases times nothing: for each long solve named, the
# steps vexsvm-train takes with shrinking (-k 1) and without (-k 0), on the
# rows in their order and in four shuffled orders, one run each at one CPU
# (step counts do not depend on the CPUs). Shuffling the rows changes which
# of equal candidates a step picks and the order of the sums: how far the
# steps move then tells how far shrinking's own change of the path can be
# told from chance. For example:
#
#   Rscript bench/bench_svm.R --cpus 6 build/bin 1 quakes-c01,sat2k-lin,steps
#
# Kernel cache and memory (run only when named; "cache" names them all):
# 3,000 rows of 4 features (seed 20240; a radial regression's target, its
# sign as two classes), trained by both sides at the same -m on one CPU:
# each side's seconds and peak resident megabytes, vexsvm's ratios to
# svm-train's, and the goal of a peak of at most -m + 11 MB (the cache,
# the data and a few MB beside them), for every type. For example:
#
#   Rscript bench/bench_svm.R --cpus 6 build/bin 1 cache
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(dirname(script), "bench_cpus.R"))
cpus <- bench_cpus(commandArgs(trailingOnly = TRUE))
args <- cpus$args
bin <- if (length(args) >= 1) args[[1]] else "build/bin"
scale <- if (length(args) >= 2) as.numeric(args[[2]]) else 1
only <- if (length(args) >= 3 && nzchar(args[[3]])) strsplit(args[[3]], ",")[[1]] else NULL
long_cases <- c("quakes-c01", "quakes200-e01", "quakes-lin", "quakes200-svr", "quakes200-nusvr", "quakes-poly",
                "quakes200-polysvr", "quakes200-polynusvr", "sat2k-lin", "boston-poly", "scales5k-lin",
                "boston-nusvr", "boston100-nusvr", "airquality-svr", "shuttle-nusvr")
if ("long" %in% only) only <- union(setdiff(only, "long"), long_cases)
door_cases <- c("doors-dense4k", "doors-45", "doors-55", "doors-fashion", "doors-dna")
if ("doors" %in% only) only <- union(setdiff(only, "doors"), door_cases)
predict_cases <- c("predict-dense", "predict-50", "predict-10")
if ("predict-doors" %in% only) only <- union(setdiff(only, "predict-doors"), predict_cases)
cache_cases <- c("cache-svr", "cache-nusvr", "cache-svc", "cache-oneclass")
if ("cache" %in% only) only <- union(setdiff(only, "cache"), cache_cases)
steps_only <- "steps" %in% only
repeats <- if (length(args) >= 4) as.integer(args[[4]]) else 3L
suppressPackageStartupMessages(library(mlbench))
for (tool in c("svm-train", "svm-predict", "taskset"))
  if (!nzchar(Sys.which(tool))) stop(tool, " is not installed")
if (!file.exists("/usr/bin/time")) stop("/usr/bin/time (package time) is not installed")
ours_train <- file.path(bin, "vexsvm-train")
library_path <- file.path(dirname(bin), "lib", "vexdplus.so")
ours_predict <- file.path(bin, "vexsvm-predict")
dir <- tempfile("bench_svm")
dir.create(dir)

# digits: significant digits of the values (17 keep every double as it is).
write_libsvm <- function(x, y, path, digits = 8) {
  lines <- vapply(seq_len(nrow(x)), function(i) {
    nz <- which(x[i, ] != 0)
    paste(c(format(y[i]), sprintf("%d:%.*g", nz, digits, x[i, nz])), collapse = " ")
  }, character(1))
  writeLines(lines, path)
}

# Elapsed and CPU seconds and peak resident megabytes of one program run
# pinned to the first `cores` of the pinned CPUs. The elapsed time is taken
# here, to the millisecond (time's own is to 10 ms, which cannot tell runs of
# a few hundredths apart); it includes starting the shell, time and taskset,
# the same few milliseconds for both sides.
# printed: where the program's output goes (none by default).
timed_once <- function(program, arguments, cores, printed = FALSE) {
  out <- file.path(dir, "time")
  command <- c("-f", "%e %U %S %M", "-o", out, "taskset", taskset_cpus(cpus$pinned, cores), program, arguments)
  start <- proc.time()[["elapsed"]]
  status <- system2("/usr/bin/time", shQuote(command), stdout = printed, stderr = FALSE)
  elapsed <- proc.time()[["elapsed"]] - start
  if (status != 0) stop(program, " failed: ", paste(arguments, collapse = " "))
  v <- as.numeric(strsplit(tail(readLines(out), 1), " ")[[1]])
  c(elapsed = elapsed, cpu = v[[2]] + v[[3]], mb = v[[4]] / 1024)
}

# Both sides, taking turns, repeats times each: their median seconds. Runs
# of a few hundredths of a second take turns at least QUICK_REPEATS times:
# five medians of such runs moved by a tenth from one bench run to the next.
QUICK_SECONDS <- 0.1
QUICK_REPEATS <- 41L
# printed: files for the output of both sides' runs (of the last run).
compare <- function(peer_program, peer_arguments, our_program, our_arguments, cores,
                    printed = c(peer = FALSE, ours = FALSE)) {
  alternate(function() timed_once(peer_program, peer_arguments, cores, printed[["peer"]]),
            function() timed_once(our_program, our_arguments, cores, printed[["ours"]]))
}

# The medians of two timed sides taking turns (each a function returning
# elapsed, cpu and mb).
alternate <- function(time_peer, time_ours) {
  peer <- ours <- NULL
  r <- 0L
  while (r == 0L || r < repeats || (r < QUICK_REPEATS && max(peer[, "elapsed"], ours[, "elapsed"]) < QUICK_SECONDS)) {
    peer <- rbind(peer, time_peer())
    ours <- rbind(ours, time_ours())
    r <- r + 1L
  }
  list(peer = apply(peer, 2, median), ours = apply(ours, 2, median))
}

verdict <- function(ok) if (ok) "" else "  MISSED"

# sides: the names of the peer and of ours.
line <- function(what, cores, times, goal, cpu_goal = NULL, mem_goal = NULL, sides = c("LIBSVM", "vexsvm")) {
  peer <- times$peer
  ours <- times$ours
  ratio <- ours[["elapsed"]] / peer[["elapsed"]]
  cpu <- ours[["cpu"]] / peer[["cpu"]]
  cat(sprintf("  %-9s %d cores %s %7.3f s  %s %7.3f s  ratio %5.2f (goal <= %g)%s", what, cores, sides[1],
              peer[["elapsed"]], sides[2], ours[["elapsed"]], ratio, goal, verdict(ratio <= goal)))
  cat(sprintf(" | CPU-s %6.2f / %6.2f = %5.2f", peer[["cpu"]], ours[["cpu"]], cpu))
  if (!is.null(cpu_goal)) cat(sprintf(" (goal <= %g)%s", cpu_goal, verdict(cpu <= cpu_goal)))
  cat(sprintf(" | peak MB %.0f / %.0f", peer[["mb"]], ours[["mb"]]))
  if (!is.null(mem_goal)) {
    mem <- ours[["mb"]] / peer[["mb"]]
    cat(sprintf(" = %.2f (goal <= %g)%s", mem, mem_goal, verdict(mem <= mem_goal)))
  }
  cat("\n")
}

quality <- function(predicted, truth, regression) {
  if (regression) sprintf("MSE %.4g", mean((predicted - truth)^2)) else sprintf("accuracy %.2f%%", 100 * mean(predicted == truth))
}

total_sv <- function(path, key) {
  l <- grep(key, readLines(path), value = TRUE)[1]
  as.integer(sub(".*[ :]", "", l))
}

# options: training options shared by both sides; train_goal: the largest
# ratio of training seconds that meets the goal; predict: whether to time
# prediction of the held-out rows too; whole: train on every row (and
# predict them all) instead of holding a fifth out, for shapes whose classes
# have a row or two; cores_list: the CPU counts to pin to; mem_goal: the
# largest ratio of peak memory that meets the goal.
run <- function(name, x, y, options, train_goal = 1, predict = FALSE, regression = FALSE, whole = FALSE,
                cores_list = c(2L, 4L), mem_goal = NULL) {
  if (!is.null(only) && !(name %in% only)) return(invisible())
  set.seed(1)
  test <- if (whole) seq_len(nrow(x)) else sample(nrow(x), round(nrow(x) / 5))
  train <- if (whole) seq_len(nrow(x)) else -test
  train_file <- file.path(dir, "train")
  test_file <- file.path(dir, "test")
  write_libsvm(x[train, , drop = FALSE], y[train], train_file)
  write_libsvm(x[test, , drop = FALSE], y[test], test_file)
  peer_model <- file.path(dir, "peer.model")
  our_model <- file.path(dir, "our.model")
  cat(sprintf("%s: %d training rows, %d features, options %s\n", name, length(y[train]), ncol(x),
              paste(options, collapse = " ")))
  for (cores in cores_list) {
    if (cores > length(cpus$pinned)) {
      cat(sprintf("  %d CPUs: skipped, --cpus names %d\n", cores, length(cpus$pinned)))
      next
    }
    times <- compare("svm-train", c(options, "-m", "100", train_file, peer_model), ours_train,
                     c(options, "-m", "100", train_file, our_model), cores)
    line("training", cores, times, train_goal, 2, mem_goal)
    if (predict) {
      probability <- if ("-b" %in% options) c("-b", "1")
      times <- compare("svm-predict", c(probability, test_file, peer_model, file.path(dir, "peer.out")),
                       ours_predict, c(probability, test_file, our_model, file.path(dir, "our.out")), cores)
      line("predict", cores, times, 1, NULL, mem_goal)
    }
  }
  if (predict) {
    read_out <- function(path) {
      l <- readLines(path)
      if (grepl("^labels", l[1])) l <- l[-1]
      as.numeric(sub(" .*", "", l))
    }
    cat(sprintf("  LIBSVM %s, %d SVs | vexsvm %s, %d SVs\n",
                quality(read_out(file.path(dir, "peer.out")), y[test], regression), total_sv(peer_model, "^total_sv"),
                quality(read_out(file.path(dir, "our.out")), y[test], regression), total_sv(our_model, "^TotalSV")))
  }
}

rows <- function(n) max(50, round(n * scale))

# The steps a training run printed (summed over its solves), found by a
# pattern whose one group is the count.
printed_steps <- function(path, pattern) sum(as.numeric(sub(pattern, "\\1", grep(pattern, readLines(path), value = TRUE))))
OUR_STEPS <- ".*optimization in ([0-9]+) iterations.*"

# A long solve on all of x (unscaled), at 2 and 4 CPUs against svm-train on
# one: seconds, steps and time per step of both, and both models' training
# accuracy or mean squared error.
run_long <- function(name, x, y, options, regression = FALSE) {
  if (is.null(only) || !(name %in% only)) return(invisible())
  if (steps_only) return(run_steps(name, x, y, options))
  train_file <- file.path(dir, "train")
  write_libsvm(x, y, train_file)
  peer_model <- file.path(dir, "peer.model")
  our_model <- file.path(dir, "our.model")
  printed <- c(peer = file.path(dir, "peer.printed"), ours = file.path(dir, "our.printed"))
  cat(sprintf("%s: %d rows, %d features (unscaled), options %s\n", name, nrow(x), ncol(x),
              paste(options, collapse = " ")))
  for (cores in c(2L, 4L)) {
    if (cores > length(cpus$pinned)) next
    times <- compare("svm-train", c(options, "-m", "100", train_file, peer_model), ours_train,
                     c(options, "-m", "100", train_file, our_model), cores, printed)
    peer_steps <- printed_steps(printed[["peer"]], ".*#iter = ([0-9]+).*")
    our_steps <- printed_steps(printed[["ours"]], OUR_STEPS)
    capped <- peer_steps >= 10000000  # svm-train's cap (its warning goes to standard error)
    peer_s <- times$peer[["elapsed"]]
    our_s <- times$ours[["elapsed"]]
    per_step <- (our_s / our_steps) / (peer_s / peer_steps)
    ratio <- if (capped) per_step else our_s / peer_s
    cat(sprintf(paste("  long      %d cores LIBSVM %7.3f s %11.0f steps%s %6.3f us/step | vexsvm %7.3f s %11.0f steps",
                      "%6.3f us/step | %s ratio %5.2f (goal <= 1)%s\n"),
                cores, peer_s, peer_steps, if (capped) " (cap)" else "      ", 1e6 * peer_s / peer_steps, our_s,
                our_steps, 1e6 * our_s / our_steps, if (capped) "per-step" else "time", ratio, verdict(ratio <= 1)))
  }
  system2("svm-predict", c(train_file, peer_model, file.path(dir, "peer.out")), stdout = FALSE)
  system2(ours_predict, c(train_file, our_model, file.path(dir, "our.out")), stdout = FALSE)
  predicted <- function(path) as.numeric(sub(" .*", "", readLines(path)))
  cat(sprintf("  LIBSVM %s, %d SVs | vexsvm %s, %d SVs\n",
              quality(predicted(file.path(dir, "peer.out")), y, regression), total_sv(peer_model, "^total_sv"),
              quality(predicted(file.path(dir, "our.out")), y, regression), total_sv(our_model, "^TotalSV")))
}

# A long solve's steps with and without shrinking, on the rows in their order
# and in four shuffled orders.
run_steps <- function(name, x, y, options) {
  train_file <- file.path(dir, "train")
  printed <- file.path(dir, "our.printed")
  cat(sprintf("%s: %d rows (unscaled), options %s\n", name, nrow(x), paste(options, collapse = " ")))
  steps <- function(shrinking) {
    status <- system2("taskset", c(taskset_cpus(cpus$pinned, 1), ours_train, options, "-k", shrinking, "-m", "100",
                                   train_file, file.path(dir, "our.model")), stdout = printed, stderr = FALSE)
    if (status != 0) stop(ours_train, " failed: ", paste(options, collapse = " "))
    printed_steps(printed, OUR_STEPS)
  }
  set.seed(2)
  change <- numeric(0)
  for (k in 0:4) {
    order <- if (k == 0) seq_len(nrow(x)) else sample(nrow(x))
    write_libsvm(x[order, , drop = FALSE], y[order], train_file)
    with_shrinking <- steps("1")
    without <- steps("0")
    change <- c(change, 100 * (with_shrinking / without - 1))
    cat(sprintf("  %-9s steps -k 1 %11.0f  -k 0 %11.0f  shrinking %+6.1f%%\n",
                if (k == 0) "as given" else sprintf("order %d", k), with_shrinking, without, tail(change, 1)))
  }
  cat(sprintf("  shrinking's change of the steps over the 5 orders: mean %+.1f%%, sd %.1f%%, %+.1f%% to %+.1f%%\n",
              mean(change), sd(change), min(change), max(change)))
}

# vexSvmTrain of R's dense x in a pinned Rscript, C-SVC with the kernel,
# cost and cache the data file (an .rds) holds: the seconds and CPU-seconds
# of the .C call, and the whole process's peak MB (from time). With a third
# path, the model goes there (vexSvmSave).
r_child <- file.path(dir, "r_train.R")
writeLines(c(
  'a <- commandArgs(TRUE)',
  'dyn.load(a[1]); invisible(capture.output(.C("onLoadEx", "")))',
  'd <- readRDS(a[2]); x <- d$x; n <- nrow(x); p <- ncol(x); k <- length(unique(d$y))',
  'values <- as.double(t(x))',
  'start <- proc.time()',
  'r <- .C("vexSvmTrain", values, as.double(d$y), p, n, 0L, integer(1), integer(1), 0L, d$kernel, d$degree,',
  '        d$gamma, d$coef0, d$cost, 0.5, integer(0), double(0), 0L, 1e-3, 0.1, 1L, 0L, d$cache, 1L, 0L, 0L,',
  '        totalSV = integer(1), svIndex = integer(n), nrClass = integer(1), nSV = integer(k),',
  '        labels = integer(k), rho = double(k * (k - 1) / 2), coefs = double(n * (k - 1)), sigma = double(1),',
  '        probA = double(k * (k - 1) / 2), probB = double(k * (k - 1) / 2), double(1), double(1), double(1))',
  'used <- proc.time() - start',
  'm <- r$totalSV',
  'if (length(a) >= 3) {',
  '  invisible(.C("vexSvmSave", as.double(t(x[r$svIndex[seq_len(m)] + 1L, , drop = FALSE])), p, m, 0L, 0L, 0L,',
  '               r$nrClass, r$nSV, r$labels, r$rho, r$coefs[seq_len(m * (k - 1))], 0L, r$sigma, double(1),',
  '               double(1), c(0, 0), c(0, 0), double(2 * p), c(0, 0), 0L, d$kernel, d$degree, d$gamma, d$coef0,',
  '               a[3]))',
  '}',
  'cat(used[["elapsed"]], used[["user.self"]] + used[["sys.self"]], "\\n")'), r_child)
# The training data of r_child: x, y and the training options.
save_r_data <- function(x, y, cost = 1, gamma = 1 / ncol(x), kernel = 2L, degree = 3L, coef0 = 0, cache = 100L) {
  data_file <- file.path(dir, "train.rds")
  saveRDS(list(x = x, y = y, cost = cost, gamma = gamma, kernel = kernel, degree = degree, coef0 = coef0,
               cache = cache), data_file)
  data_file
}
# r_child's run at cores CPUs: elapsed, cpu and mb as timed_once gives them.
# child: another such script.
timed_r <- function(cores, data_file, model = NULL, child = r_child) {
  out <- file.path(dir, "r.time")
  printed <- file.path(dir, "r.printed")
  command <- c("-f", "%M", "-o", out, "taskset", taskset_cpus(cpus$pinned, cores),
               file.path(R.home("bin"), "Rscript"), "--vanilla", child, library_path, data_file, model)
  if (system2("/usr/bin/time", shQuote(command), stdout = printed, stderr = FALSE) != 0) stop("the R run failed")
  v <- as.numeric(strsplit(trimws(tail(readLines(printed), 1)), " ")[[1]])
  c(elapsed = v[[1]], cpu = v[[2]], mb = as.numeric(tail(readLines(out), 1)) / 1024)
}
run_r <- function(name, x, y, cost, gamma) {
  if (is.null(only) || !(name %in% only)) return(invisible())
  train_file <- file.path(dir, "train")
  write_libsvm(x, y, train_file, digits = 17)  # the program reads the very values R passes
  data_file <- save_r_data(x, y, cost, gamma)
  our_model <- file.path(dir, "our.model")
  r_model <- file.path(dir, "r.model")
  options <- c("-c", format(cost), "-g", format(gamma))
  cat(sprintf("%s: %d rows, %d features, %d classes, options %s\n", name, nrow(x), ncol(x), length(unique(y)),
              paste(options, collapse = " ")))
  for (cores in c(2L, 4L)) {
    if (cores > length(cpus$pinned)) next
    times <- alternate(function() timed_once(ours_train, c(options, "-m", "100", train_file, our_model), cores),
                       function() timed_r(cores, data_file, r_model))
    line("R train", cores, times, 1, sides = c("vexsvm", "R"))
  }
  if (identical(readLines(our_model), readLines(r_model))) {
    cat("  models equal\n")
  } else {
    numbers <- function(path) suppressWarnings(as.numeric(unlist(strsplit(readLines(path), "[ :]+"))))
    a <- numbers(our_model)
    b <- numbers(r_model)
    gap <- if (length(a) == length(b)) max(abs(a - b) / pmax(1, abs(a)), na.rm = TRUE) else Inf
    cat(sprintf("  models DIFFER (largest relative difference %.3g)\n", gap))
  }
}
# Each of the sides (functions of the cores) timed repeats times at cores
# CPUs, the sides taking turns: their runs and their medians.
time_sides <- function(sides, cores) {
  runs <- lapply(sides, function(side) NULL)
  for (r in seq_len(repeats)) for (side in names(sides)) runs[[side]] <- rbind(runs[[side]], sides[[side]](cores))
  list(runs = runs, med = lapply(runs, function(m) apply(m, 2, median)))
}

# kernel: 2 radial (gamma 1 / features) or 1 polynomial (gamma, coef0 and
# degree as given).
run_doors <- function(name, x, y, kernel = 2L, degree = 3L, gamma = 1 / ncol(x), coef0 = 0) {
  if (is.null(only) || !(name %in% only)) return(invisible())
  train_file <- file.path(dir, "train")
  write_libsvm(x, y, train_file, digits = 17)
  data_file <- save_r_data(x, y, gamma = gamma, kernel = kernel, degree = degree, coef0 = coef0, cache = 1L)
  options <- c("-t", kernel, "-d", degree, "-g", format(gamma, digits = 17), "-r", coef0, "-m", "1")
  cat(sprintf("%s: %d rows, %d features, %.0f%% of the values stored, %d classes, options %s\n", name, nrow(x),
              ncol(x), 100 * mean(x != 0), length(unique(y)), paste(options, collapse = " ")))
  model <- file.path(dir, "doors.model")
  sides <- list(`svm-train` = function(cores) timed_once("svm-train", c(options, train_file, model), cores),
                file = function(cores) timed_once(ours_train, c(options, train_file, model), cores),
                `-X` = function(cores) timed_once(ours_train, c("-X", options, train_file, model), cores),
                R = function(cores) timed_r(cores, data_file))
  for (cores in c(2L, 4L)) {
    if (cores > length(cpus$pinned)) next
    med <- time_sides(sides, cores)$med
    peer <- med[["svm-train"]]
    cat(sprintf("  %d cores  svm-train %7.3f s %6.0f MB", cores, peer[["elapsed"]], peer[["mb"]]))
    for (side in names(sides)[-1]) {
      t <- med[[side]][["elapsed"]] / peer[["elapsed"]]
      m <- med[[side]][["mb"]] / peer[["mb"]]
      if (side == "R") {
        cat(sprintf(" | R %7.3f s = %4.2f%s, R process %4.0f MB", med$R[["elapsed"]], t, verdict(t <= 1), med$R[["mb"]]))
      } else {
        cat(sprintf(" | %s %7.3f s %6.0f MB = %4.2f / %4.2f%s", side, med[[side]][["elapsed"]], med[[side]][["mb"]],
                    t, m, verdict(t <= 1 && m <= 1)))
      }
    }
    cat("\n")
  }
}
if (any(door_cases %in% only)) {
  set.seed(9)
  n <- rows(4000)
  dense_x <- matrix(runif(n * 1000, 0.001, 1), n, 1000)
  rule <- rnorm(1000)
  dense_y <- ifelse((dense_x - 0.5) %*% rule > 0, 1L, -1L)
  run_doors("doors-dense4k", dense_x, dense_y)
  for (share in c(45, 55)) {
    kept <- dense_x * (matrix(runif(n * 1000), n, 1000) < share / 100)
    run_doors(sprintf("doors-%d", share), kept, ifelse((kept - share / 200) %*% rule > 0, 1L, -1L))
  }
  rm(dense_x, kept)
  fashion <- file.path(dirname(script), "..", "data", "fashion-mnist")
  if ("doors-fashion" %in% only && !file.exists(file.path(fashion, "train-images-idx3-ubyte"))) {
    cat("doors-fashion: skipped, no", fashion, "(scripts/fashion-mnist.sh unpacks it)\n")
  } else if ("doors-fashion" %in% only) {
    m <- rows(3000)
    con <- file(file.path(fashion, "train-images-idx3-ubyte"), "rb")
    invisible(readBin(con, "raw", 16))
    pixels <- readBin(con, "raw", 784 * m)
    close(con)
    con <- file(file.path(fashion, "train-labels-idx1-ubyte"), "rb")
    invisible(readBin(con, "raw", 8))
    labels <- as.integer(readBin(con, "raw", m))
    close(con)
    run_doors("doors-fashion", matrix(as.integer(pixels), m, 784, byrow = TRUE) / 255, labels)
  }
  data(DNA)
  run_doors("doors-dna", sapply(DNA[, -181], function(f) as.numeric(as.character(f))), as.integer(DNA$Class),
            kernel = 1L, gamma = 1 / 180)
}

# Our two-class model file (labels, then rho and its vectors) in LIBSVM's
# format: the same vectors, decision values and labels.
libsvm_model <- function(ours, path) {
  lines <- readLines(ours)
  value <- function(key) sub(paste0("^", key, " "), "", grep(paste0("^", key), lines, value = TRUE))
  sv <- lines[-seq_len(match("SV:", lines))]
  writeLines(c("svm_type c_svc", "kernel_type rbf", paste("gamma", value("Gamma:")), "nr_class 2",
               paste("total_sv", length(sv)), paste("rho", value("Rho:")), paste("label", value("Labels:")),
               paste("nr_sv", value("NrSV:")), "SV", sv), path)
}
run_predict_doors <- function(name, share) {
  if (is.null(only) || !(name %in% only)) return(invisible())
  set.seed(21)
  features <- 1000
  n <- rows(2700) + rows(2000)
  x <- matrix(rnorm(n * features), n) * (matrix(runif(n * features), n) < share)
  y <- ifelse(runif(n) < 0.5, 1L, -1L)
  train <- seq_len(rows(2700))
  train_file <- file.path(dir, "predict-train")
  test_file <- file.path(dir, "predict-test")
  write_libsvm(x[train, , drop = FALSE], y[train], train_file, digits = 6)
  write_libsvm(x[-train, , drop = FALSE], y[-train], test_file, digits = 6)
  model <- file.path(dir, "predict.model")
  peer_model <- file.path(dir, "predict.peer")
  system2(ours_train, c("-q", "-c", "10", train_file, model), stdout = FALSE)
  libsvm_model(model, peer_model)
  outs <- file.path(dir, c("predict.auto", "predict.dense"))
  cat(sprintf("%s: %d test rows of %d features, %.0f%% of the values stored, a model of %d support vectors\n",
              name, n - length(train), features, 100 * share, total_sv(model, "^TotalSV")))
  sides <- list(`svm-predict` = function(cores) timed_once("svm-predict", c(test_file, peer_model,
                                                                             file.path(dir, "predict.out")), cores),
                vexsvm = function(cores) timed_once(ours_predict, c("-q", test_file, model, outs[1]), cores),
                `-X` = function(cores) timed_once(ours_predict, c("-q", "-X", test_file, model, outs[2]), cores))
  for (cores in c(2L, 4L)) {
    if (cores > length(cpus$pinned)) next
    timed <- time_sides(sides, cores)
    runs <- timed$runs
    med <- timed$med
    peer <- med[["svm-predict"]]
    cat(sprintf("  %d cores  svm-predict %7.3f s %6.0f MB", cores, peer[["elapsed"]], peer[["mb"]]))
    for (side in names(sides)[-1]) {
      t <- med[[side]][["elapsed"]] / peer[["elapsed"]]
      m <- med[[side]][["mb"]] / peer[["mb"]]
      cat(sprintf(" | %s %7.3f s (%.3f to %.3f) %6.0f MB = %4.2f / %4.2f%s", side, med[[side]][["elapsed"]],
                  min(runs[[side]][, "elapsed"]), max(runs[[side]][, "elapsed"]), med[[side]][["mb"]], t, m,
                  verdict(t <= 1 && m <= 1)))
    }
    cat("\n")
  }
  same <- identical(readLines(outs[1]), readLines(outs[2]))
  cat(sprintf("  outputs with and without -X: %s; agreement with svm-predict %.2f%%\n", if (same) "the same" else "DIFFER",
              100 * mean(as.numeric(readLines(outs[1])) == as.numeric(readLines(file.path(dir, "predict.out"))))))
  unlink(c(train_file, test_file, outs))
}
run_predict_doors("predict-dense", 1)
run_predict_doors("predict-50", 0.5)
run_predict_doors("predict-10", 0.1)

# Common data (run only when named; "common" names them all), at one CPU:
# counts and 0/1 indicators, whose kernel products are exact as the rows
# stand, so that nothing is centred for them (svm.md, Data far from the
# origin). common-counts: counts 98 to 102, a fifth of them 0, 5,000
# training rows of 20, default gamma, -c 10; common-indicators: 2,000
# training rows of 300 indicators, 60% to 99% of each column 1, -g 10
# -c 10; both beside svm-train and svm-predict (a fifth more rows
# predicted). r-common-indicators: those rows' 5-fold cross-validation by
# vexSvmTrain beside vexsvm-train -v 5 (R's seconds those of the .C call).
# common-linear: one step (-L 1, -m 1) of the linear kernel on 10,000 rows
# of 500 indicators, 51% to 75% of each column 1 (read as compressed rows),
# beside the radial kernel's on the same rows, which centres nothing: the
# peak of the linear side at most 1.05 times the radial side's (a filled
# copy of the rows, made and dropped, took 2.3 times the memory), its time
# at most twice (the same at full scale, 1.5 times at a tenth in every
# build). For example:
#
#   Rscript bench/bench_svm.R --cpus 6 build/bin 1 common
common_cases <- c("common-counts", "common-indicators", "r-common-indicators", "common-linear")
if ("common" %in% only) only <- union(setdiff(only, "common"), common_cases)
indicators <- function(n, p, low, high, seed) {
  set.seed(seed)
  share <- runif(p, low, high)
  x <- (matrix(runif(n * p), n) < rep(share, each = n)) * 1
  list(x = x, y = ifelse((x - rep(share, each = n)) %*% rnorm(p) + rnorm(n) > 0, 1L, -1L))
}
if ("common-counts" %in% only) {
  set.seed(41)
  n <- rows(6250)
  x <- matrix(sample(98:102, n * 20, TRUE), n) * (matrix(runif(n * 20), n) >= 0.2)
  run("common-counts", x, ifelse(rowSums(x - 100 * (x != 0)) + rnorm(n) > 0, 1L, -1L), c("-c", "10"),
      predict = TRUE, cores_list = 1L)
}
if (any(c("common-indicators", "r-common-indicators") %in% only)) {
  d <- indicators(rows(2500), 300, 0.6, 0.99, 42)
  run("common-indicators", d$x, d$y, c("-g", "10", "-c", "10"), predict = TRUE, cores_list = 1L)
}
r_cross <- file.path(dir, "r_cross.R")
writeLines(c(
  'a <- commandArgs(TRUE)',
  'dyn.load(a[1]); invisible(capture.output(.C("onLoadEx", "")))',
  'd <- readRDS(a[2]); n <- nrow(d$x); p <- ncol(d$x)',
  'values <- as.double(t(d$x))',
  'set.seed(1)',
  'start <- proc.time()',
  'r <- .C("vexSvmTrain", values, as.double(d$y), p, n, 0L, integer(1), integer(1), 0L, d$kernel, d$degree,',
  '        d$gamma, d$coef0, d$cost, 0.5, integer(0), double(0), 0L, 1e-3, 0.1, 1L, 0L, d$cache, 1L, 5L, 0L,',
  '        integer(1), integer(n), integer(1), integer(2), integer(2), double(1), double(n), double(1),',
  '        double(1), double(1), double(5), double(1), double(1))',
  'used <- proc.time() - start',
  'cat(used[["elapsed"]], used[["user.self"]] + used[["sys.self"]], "\\n")'), r_cross)
if ("r-common-indicators" %in% only) {
  train_file <- file.path(dir, "train")
  write_libsvm(d$x, d$y, train_file, digits = 17)
  data_file <- save_r_data(d$x, d$y, cost = 10, gamma = 10)
  cat(sprintf("r-common-indicators: %d rows, %d features, 5-fold cross-validation, options -g 10 -c 10\n",
              nrow(d$x), ncol(d$x)))
  times <- alternate(function() timed_once(ours_train, c("-g", "10", "-c", "10", "-v", "5", "-m", "100", train_file,
                                                         file.path(dir, "our.model")), 1L),
                     function() timed_r(1L, data_file, child = r_cross))
  line("R 5-fold", 1L, times, 1, sides = c("vexsvm", "R"))
}
if ("common-linear" %in% only) {
  d <- indicators(rows(10000), 500, 0.51, 0.75, 43)
  train_file <- file.path(dir, "train")
  write_libsvm(d$x, d$y, train_file)
  cat(sprintf("common-linear: %d rows, %d features, %.0f%% of the values stored, options -L 1 -m 1\n", nrow(d$x),
              ncol(d$x), 100 * mean(d$x != 0)))
  step <- function(kernel) timed_once(ours_train, c("-t", kernel, "-L", "1", "-m", "1", train_file,
                                                    file.path(dir, "our.model")), 1L)
  line("linear", 1L, alternate(function() step("2"), function() step("0")), 2, mem_goal = 1.05,
       sides = c("radial", "linear"))
}

if (any(long_cases %in% only)) {
  qx <- as.matrix(datasets::quakes[, c("lat", "long", "depth", "stations")])
  qmag <- datasets::quakes$mag
  qy <- ifelse(qmag > 4.6, 1L, -1L)
  first <- seq_len(200)
  run_long("quakes-c01", qx, qy, c("-t", "0", "-c", "0.1"))
  run_long("quakes200-e01", qx[first, ], qy[first], c("-t", "0", "-e", "0.01"))
  run_long("quakes-lin", qx, qy, c("-t", "0"))
  run_long("quakes200-svr", qx[first, ], qmag[first], c("-s", "3", "-t", "0"), regression = TRUE)
  run_long("quakes200-nusvr", qx[first, ], qmag[first], c("-s", "4", "-t", "0"), regression = TRUE)
  run_long("quakes-poly", qx, qy, c("-t", "1", "-d", "2", "-g", "0.001", "-c", "0.1"))
  poly <- c("-t", "1", "-d", "2", "-g", "0.001", "-r", "1")
  run_long("quakes200-polysvr", qx[first, ], qmag[first], c("-s", "3", poly), regression = TRUE)
  run_long("quakes200-polynusvr", qx[first, ], qmag[first], c("-s", "4", poly), regression = TRUE)
  data(Satellite)
  set.seed(1)
  pick <- sample(nrow(Satellite), 2000)
  run_long("sat2k-lin", as.matrix(Satellite[pick, -37]),
           ifelse(as.integer(Satellite$classes[pick]) %in% c(1, 5, 7), 1L, -1L), c("-t", "0", "-c", "0.01"))
  # Boston housing as recorded (a tax rate of hundreds beside ratios):
  # both sides stop at the cap.
  boston <- MASS::Boston
  bx <- as.matrix(boston[, -14])
  run_long("boston-poly", bx, boston$medv, c("-s", "3", "-t", "1", "-d", "2"), regression = TRUE)
  # Ten features at scales 1e-3 to 1e5: an active set of thousands of
  # variables, both sides at the cap.
  set.seed(5)
  z <- matrix(rnorm(5000 * 10), 5000)
  run_long("scales5k-lin", z * rep(10^seq(-3, 5, length.out = 10), each = 5000),
           ifelse(rowSums(z) + rnorm(5000) > 0, 1L, -1L), c("-t", "0"))
  run_long("boston-nusvr", bx, boston$medv, c("-s", "4", "-t", "2"), regression = TRUE)
  run_long("boston100-nusvr", bx[1:100, ], boston$medv[1:100], c("-s", "4", "-t", "2"), regression = TRUE)
  aq <- na.omit(datasets::airquality)
  run_long("airquality-svr", as.matrix(aq[, -1]), aq$Ozone, c("-s", "3", "-t", "2"), regression = TRUE)
  # Shuttle's first 6,400 rows, unscaled, V1 as the target of the other
  # eight numeric columns: nu regression starts with a quarter of the rows'
  # multipliers at C (both of each such row).
  data(Shuttle)
  sx <- as.matrix(Shuttle[1:6400, 1:9])
  run_long("shuttle-nusvr", sx[, -1], sx[, 1], c("-s", "4", "-t", "2"), regression = TRUE)
}

# n rows of about 30 of 60 values (8 digits), two classes by a linear rule,
# written in blocks: the file may be larger than R would hold as text.
write_stream_rows <- function(n, path, seed) {
  set.seed(11)
  w <- rnorm(60)  # one rule for every file
  set.seed(seed)
  con <- file(path, "w")
  for (first in seq(1, n, by = 20000)) {
    m <- min(20000, n - first + 1)
    x <- matrix(runif(m * 60), m) * (matrix(runif(m * 60), m) < 0.5)
    y <- ifelse((x - 0.25) %*% w > 0, 1L, 2L)
    cells <- matrix(ifelse(x != 0, sprintf("%d:%.8g", col(x), x), ""), m)
    writeLines(gsub(" +", " ", trimws(do.call(paste, c(list(y), as.data.frame(cells))))), con)
  }
  close(con)
}

# Both sides at each cache size in megabytes, one CPU: -s type, radial.
run_cache <- function(name, x, y, type, megabytes) {
  if (is.null(only) || !(name %in% only)) return(invisible())
  train_file <- file.path(dir, "train")
  write_libsvm(x, y, train_file)
  cat(sprintf("%s: %d rows, %d features, options -s %d (radial), 1 CPU\n", name, nrow(x), ncol(x), type))
  for (m in megabytes) {
    options <- c("-s", type, "-m", m, train_file)
    times <- compare("svm-train", c(options, file.path(dir, "peer.model")), ours_train,
                     c(options, file.path(dir, "our.model")), 1L)
    peer <- times$peer
    ours <- times$ours
    cat(sprintf("  -m %-3d  svm-train %6.3f s %6.1f MB | vexsvm %6.3f s %6.1f MB = %4.2f / %4.2f | goal <= %d MB%s\n",
                m, peer[["elapsed"]], peer[["mb"]], ours[["elapsed"]], ours[["mb"]],
                ours[["elapsed"]] / peer[["elapsed"]], ours[["mb"]] / peer[["mb"]], m + 11,
                verdict(ours[["mb"]] <= m + 11)))
  }
}
if (any(cache_cases %in% only)) {
  set.seed(20240)
  cx <- matrix(rnorm(3000 * 4), 3000, 4)
  cy <- sin(cx[, 1]) + 0.5 * cx[, 2]^2 - cx[, 3] * cx[, 4] + rnorm(3000, sd = 0.2)
  run_cache("cache-svr", cx, cy, 3, c(5, 20, 40, 100))
  run_cache("cache-nusvr", cx, cy, 4, c(5, 20))
  run_cache("cache-svc", cx, ifelse(cy > median(cy), 1L, -1L), 0, c(5, 20))
  run_cache("cache-oneclass", cx, ifelse(cy > median(cy), 1L, -1L), 2, c(5, 20))
}

if ("stream" %in% only) {
  stream_file <- file.path(dir, "stream.txt")
  train_file <- file.path(dir, "stream-train.txt")
  write_stream_rows(rows(400000), stream_file, 12)
  write_stream_rows(3000, train_file, 13)
  peer_model <- file.path(dir, "peer.model")
  our_model <- file.path(dir, "our.model")
  system2("svm-train", c("-q", train_file, peer_model), stdout = FALSE)
  system2(ours_train, c("-q", train_file, our_model), stdout = FALSE)
  cat(sprintf("stream: %d rows, %.0f MB; models of %d (LIBSVM) and %d (vexsvm) support vectors\n",
              rows(400000), file.size(stream_file) / 2^20, total_sv(peer_model, "^total_sv"),
              total_sv(our_model, "^TotalSV")))
  peak_line <- function(times) {
    cat(sprintf("            peak %.0f MB (goal <= 64)%s\n", times$ours[["mb"]], verdict(times$ours[["mb"]] <= 64)))
  }
  for (cores in c(2L, 4L)) {
    if (cores > length(cpus$pinned)) next
    times <- compare("svm-scale", stream_file, file.path(bin, "vexsvm-scale"),
                     c("-q", stream_file, file.path(dir, "our.scaled")), cores,
                     printed = c(peer = file.path(dir, "peer.scaled"), ours = FALSE))
    line("scale", cores, times, 1)
    peak_line(times)
    times <- compare("svm-predict", c(stream_file, peer_model, file.path(dir, "peer.out")), ours_predict,
                     c("-q", stream_file, our_model, file.path(dir, "our.out")), cores)
    line("predict", cores, times, 1)
    peak_line(times)
  }
  truth <- as.numeric(sub(" .*", "", readLines(stream_file)))
  cat(sprintf("  LIBSVM %s | vexsvm %s\n", quality(as.numeric(readLines(file.path(dir, "peer.out"))), truth, FALSE),
              quality(as.numeric(readLines(file.path(dir, "our.out"))), truth, FALSE)))
  unlink(c(stream_file, file.path(dir, c("our.scaled", "peer.scaled", "our.out", "peer.out"))))
}

# Sparse text-like: 5% non-zeros, labels from a sparse linear rule with noise.
set.seed(4)
n <- rows(20000)
sparse_x <- matrix(0, n, 300)
hits <- sample(length(sparse_x), round(0.05 * length(sparse_x)))
sparse_x[hits] <- runif(length(hits))
w <- rnorm(300)
sparse_y <- ifelse(sparse_x %*% w + rnorm(n, sd = 0.3) > 0, 1L, -1L)
run("sparse", sparse_x, sparse_y, c("-c", "1", "-g", "0.01"))
rm(sparse_x)

set.seed(2)
two <- mlbench.twonorm(rows(125000), d = 20)
run("twonorm", two$x, as.integer(two$classes), c("-c", "1", "-g", "0.05"), train_goal = 0.5, predict = TRUE)
for (size in c(10000, 20000, 40000, 80000)) {
  keep <- seq_len(rows(size / 0.8))
  run(sprintf("twonorm%dk", size / 1000), two$x[keep, ], as.integer(two$classes[keep]), c("-c", "1", "-g", "0.05"))
}
rm(two)

set.seed(3)
fr <- mlbench.friedman1(rows(25000))
run("friedman1", fr$x, fr$y, c("-s", "3", "-c", "1", "-g", "0.1"), regression = TRUE, predict = TRUE)

data(Satellite)
sat_x <- as.matrix(Satellite[, -37]) / 255
sat_y <- as.integer(Satellite$classes)
keep <- seq_len(min(nrow(sat_x), rows(nrow(sat_x))))
run("satellite", sat_x[keep, ], sat_y[keep], c("-c", "10", "-g", "0.1"), predict = TRUE)
run("sat-prob", sat_x[keep, ], sat_y[keep], c("-c", "10", "-g", "0.1", "-b", "1"), predict = TRUE)

# 26 classes: 325 small pair problems (8000 training rows at full scale).
data(LetterRecognition)
letters_x <- as.matrix(LetterRecognition[, -1]) / 15
letters_y <- as.integer(LetterRecognition$lettr)
keep <- seq_len(rows(10000))
run("letters", letters_x[keep, ], letters_y[keep], c("-c", "10", "-g", "2"), predict = TRUE)

# Many small classes: k classes of r rows on a grid, k (k - 1) / 2 pair
# problems of a few variables each; memory must follow the data and the
# model, not the number of pairs. The goal is svm-train's time and at most
# twice its peak memory, with probabilities and cross-validation too, and
# never slower with more CPUs (400 classes run on 1 to 8).
classes <- function(k, r) {
  set.seed(6)
  cls <- rep(seq_len(k), each = r)
  side <- ceiling(sqrt(k))
  list(x = cbind((cls - 1) %% side, (cls - 1) %/% side) / side + matrix(runif(2 * k * r, 0, 0.01), ncol = 2),
       y = cls)
}
shape <- function(name, k, r, options, ...) {
  if (!is.null(only) && !(name %in% only)) return(invisible())
  d <- classes(k, r)
  run(name, d$x, d$y, c("-g", "200", options), whole = TRUE, mem_goal = 2, ...)
}
shape("classes400", 400, 2, NULL, predict = TRUE, cores_list = c(1L, 2L, 4L, 8L))
shape("classes400-prob", 400, 2, c("-b", "1"), predict = TRUE)
shape("classes500x3-prob", 500, 3, c("-b", "1"))
shape("classes500x3-cv", 500, 3, c("-v", "3"))
shape("classes2000", 2000, 1, NULL)
shape("classes5000", 5000, 1, NULL, predict = TRUE)
shape("classes50x10", 50, 10, NULL, predict = TRUE)
shape("classes200x100", 200, 100, NULL)
shape("classes100x30-prob", 100, 30, c("-b", "1"), predict = TRUE)

if (any(c("r-classes2000", "r-letters") %in% only)) {
  d <- classes(2000, 1)
  run_r("r-classes2000", d$x, d$y, 1, 200)
  data(LetterRecognition)
  run_r("r-letters", as.matrix(LetterRecognition[seq_len(rows(10000)), -1]) / 15,
        as.integer(LetterRecognition$lettr[seq_len(rows(10000))]), 10, 2)
}

unlink(dir, recursive = TRUE)
