# Prediction of the 10,000 Fashion-MNIST test images through vexdlPredict, as
# a user calls it from R (bytes in, class probabilities out), against torch
# predicting the same images from their bytes (conversion, mean, net,
# softmax) at its best setting: torch.set_num_threads(N) with its BLAS
# (OpenBLAS) at one thread, with or without subnormal floats flushed
# (torch.set_flush_denormal(True), as vexdplus's deep-learning calls flush
# them), the whole set in one call or in calls of 1,000, whichever is
# faster. Two nets: the demonstration's convolutional net and an
# MLP 784-256-10, both trained briefly first (the time of a prediction does
# not depend on the values of the parameters).
#
#   Rscript bench/bench_dnx_predict.R build/lib/vexdplus.so data/fashion-mnist [rounds]
#
# Each round runs, at 2 and at 4 CPUs (taskset, the first CPUs this process
# may use), one R session that predicts three times and two torch processes
# (subnormals kept and flushed) that predict three times in each way,
# alternating which goes first. The
# machine may be shared: the figures are medians over all calls of all
# rounds, and the ratio is vexdplus / torch (goal: at most 1). The CPU
# seconds of each side (all its threads, also those that wait by spinning)
# are printed beside them: on a loaded machine they show the work that the
# elapsed times hide.
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
calls <- 3L
shape <- c(28L, 28L)

# One R session at the CPUs it was started on: the seconds of each call.
predict_calls <- function(lib, dir, store) {
  dyn.load(lib)
  invisible(capture.output(.C("onLoadEx", "")))
  s <- readRDS(store)
  images <- readBin(file.path(dir, "t10k-images-idx3-ubyte"), "raw", 16 + 784 * 10000)[-(1:16)]
  for (i in seq_len(calls)) {
    t <- system.time(.C("vexdlPredict", s$model, shape, 1L, s$params, length(s$params), s$mean, 784L, 10L, 10000L,
                        images, out = single(1e5), 0L))
    cat(t[["elapsed"]], t[["user.self"]] + t[["sys.self"]], "\n")
  }
}
if (length(args) >= 1 && args[[1]] == "--child") {
  predict_calls(args[[2]], args[[3]], args[[4]])
  quit(save = "no")
}

lib <- normalizePath(if (length(args) >= 1) args[[1]] else "build/lib/vexdplus.so")
fashion <- normalizePath(if (length(args) >= 2) args[[2]] else "data/fashion-mnist")
rounds <- if (length(args) >= 3) as.integer(args[[3]]) else 5L
work <- file.path(tempdir(), "predict")
dir.create(work, showWarnings = FALSE)
python <- "/usr/bin/python3"
cpus <- parallel::mcaffinity()
dyn.load(lib)
invisible(capture.output(.C("onLoadEx", "")))

demo <- paste(readLines(file.path(here, "..", "scripts", "fashion-net.prototxt")), collapse = "\n")
mlp <- paste(readLines(file.path(here, "fashion-mlp.prototxt")), collapse = "\n")
cases <- list(
  list(title = "Fashion-MNIST demonstration net", model = demo,
       torch = 'demo_net()'),
  list(title = "MLP 784-256-10", model = mlp, torch = 'F.Sequential(F.Flatten(), F.Linear(784, 256), F.ReLU(), F.Linear(256, 10))'))

invisible(.C("vexdlTrainDataMean", "mnist", fashion, shape, 1L, "", "", file.path(work, "fashion-mean.bin"), 0L))
for (k in seq_along(cases)) {
  model <- cases[[k]]$model
  m <- .C("vexdlCreateModel", model, "mnist", work, shape, 1L, len = 0L, classes = 0L, mean = single(784), 0L)
  r <- .C("vexdlTrainModel", model, "mnist", fashion, shape, 1L, "", "", params = single(m$len), m$len, m$mean, 784L,
          0L, 200L, 0L, 64L, as.single(0.001), 1L, costs = single(200), result = single(1), 42L, 0L)
  cases[[k]]$store <- file.path(work, sprintf("case%d.rds", k))
  saveRDS(list(model = model, params = r$params, mean = m$mean), cases[[k]]$store)
}
invisible(.C("onUnload"))

torch_script <- function(case) {
  script <- tempfile("predict", work, ".py")
  writeLines(sprintf('
import sys
sys.path.insert(0, "%s")
from torch_peer import *
flush_subnormals(sys.argv[1] == "1")
X, y, images, yt = fashion("%s")
m = %s
for chunk, seconds, cpu in predict_times(m, images, X.mean(0), %d):
    print(chunk, seconds, cpu)
', here, fashion, case$torch, calls), script)
  script
}

taskset <- function(n) c("-c", paste(cpus[seq_len(n)] - 1L, collapse = ","))
ours <- function(case, n) {
  out <- system2("taskset", c(taskset(n), file.path(R.home("bin"), "Rscript"), file.path(here, "bench_dnx_predict.R"),
                              "--child", lib, fashion, case$store), stdout = TRUE)
  read.table(text = out)
}
# Torch's calls, by way: "10000" and "1000", flushed "10000f" and "1000f".
theirs <- function(script, n) {
  runs <- lapply(0:1, function(flush) {
    out <- read.table(text = system2("taskset", c(taskset(n), python, script, flush), stdout = TRUE))
    out[[1]] <- paste0(out[[1]], if (flush == 1) "f" else "")
    out
  })
  out <- do.call(rbind, runs)
  split(out[-1], out[[1]])
}

for (case in cases) {
  script <- torch_script(case)
  times <- list()
  for (round in seq_len(rounds)) {
    for (n in c(2L, 4L)) {
      key <- as.character(n)
      first <- round %% 2 == 1
      if (first) a <- ours(case, n)
      b <- theirs(script, n)
      if (!first) a <- ours(case, n)
      times[[key]]$ours <- rbind(times[[key]]$ours, as.matrix(a))
      for (way in names(b)) times[[key]][[way]] <- rbind(times[[key]][[way]], as.matrix(b[[way]]))
    }
  }
  cat(sprintf("%s: prediction of the 10,000 test images, medians of %d calls each\n", case$title, rounds * calls))
  for (n in c(2L, 4L)) {
    t <- lapply(times[[as.character(n)]], function(m) apply(m, 2, median))
    ways <- c("10000", "1000", "10000f", "1000f")
    peer <- t[[ways[which.min(sapply(ways, function(w) t[[w]][1]))]]]
    ratio <- t$ours[1] / peer[1]
    cat(sprintf(paste0("  %d CPUs: vexdplus %6.3f s (CPU %.2f s), torch %6.3f s (CPU %.2f s; whole set %.3f s, by 1,000 ",
                       "%.3f s; flushed %.3f s and %.3f s), ratio %.2fx%s\n"), n, t$ours[1], t$ours[2], peer[1],
                peer[2], t[["10000"]][1], t[["1000"]][1], t[["10000f"]][1], t[["1000f"]][1], ratio,
                if (ratio > 1) "  MISSED" else ""))
  }
}
